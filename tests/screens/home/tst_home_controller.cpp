/*
 * Checks how the home controller turns the lock settings, the parked route and the identity into
 * what the home screen shows. init() builds fresh stores under the one shared context, make()
 * starts a controller over them, and settle() lets its first read finish. Routes the controller
 * wants opened are collected in a list instead of being navigated to. The secure store is wrapped
 * so that reads can be held back or made to fail, which lets a test fix the order in which answers
 * arrive.
 */
#include "features/identity/identity_store.h"
#include "support/lock_test_support.h"
#include "main/app_context.h"
#include "screens/home/home_controller.h"
#include "support/secure_store_fixture.h"
#include "state/pending_deep_link_store.h"
#include "state/security_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

using TestSupport::await;
using TestSupport::drainEvents;

// addColumn and QFETCH need HomeRoute as a meta-type. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(HomeRoute)

// The home screen's reading of the security settings and its parked route,
// over the real security store and credentials.
namespace {

// The screen a card opens, by its class name (none matches: the home screen).
RootRoutes::Screen screenNamed(const char *className)
{
    // The search ends at HelpSupport, so a screen added after it in the enum would not be found
    // and its name would give Home.
    for (int i = 0; i <= int(RootRoutes::Screen::HelpSupport); ++i) {
        if (RootRoutes::screenClassName(RootRoutes::Screen(i)) == QLatin1String(className))
            return RootRoutes::Screen(i);
    }
    return RootRoutes::Screen::Home;
}

} // namespace

class TstHomeController : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    // Wraps the store of m_secure. While holdReads is set, reads wait for releaseAll() or
    // releaseAt(); with failReads they end in an error.
    std::shared_ptr<HeldSecureStore> m_held;
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Routes in the order they were handed to the opener. QtTest uses one object for all tests, so
    // init() has to clear the list.
    QList<HomeRoute> m_opened;

    // Asked for on each call instead of being kept, because init() and cleanup() reset the
    // context.
    static AppContext &context() { return TestSupport::context(); }
    static SecurityStore &security() { return context().securityStore(); }

    // The opener is set before start(), so no route is missed. The first read may still be under
    // way when the controller is returned.
    std::unique_ptr<HomeController> make()
    {
        auto home = std::make_unique<HomeController>(security(), context().identityStore(), context().pendingDeepLinkStore());
        home->setRouteOpener([this](const HomeRoute &route) { m_opened << route; });
        home->start();
        return home;
    }
    // Gives the controller up to 200 rounds of event handling to stop loading. Running out of
    // rounds is no failure here, so a test that depends on the end of the read checks loading()
    // itself.
    void settle(HomeController &home)
    {
        for (int i = 0; i < 200 && home.loading(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        drainEvents();
    }

private slots:
    // Both stores are installed before the context is reset, and identity and security are
    // initialised on the context that the tests then use.
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_held = std::make_shared<HeldSecureStore>(m_secure->store);
        TestSupport::installSecureStore(m_held);
        m_prefs = MemoryPreferencesStore::install();
        TestSupport::resetContext();
        await(context().identityStore().init());
        await(security().init(true));
        m_opened.clear();
    }
    // Held reads are let go first, so that one left waiting by a failed test can end while the
    // context still exists. m_secure goes last because the held store was built over it.
    void cleanup()
    {
        m_held->releaseAll();
        drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    // The digit count is kept between 4 and 6: a stored PIN of 2 digits gives 4, one of 8 gives 6,
    // and 5 stays 5. Without a PIN it is 6.
    void readsSettings_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("hasPin");
        QTest::addColumn<int>("digits");
        QTest::newRow("none") << QString() << false << 6;
        QTest::newRow("2") << "12" << true << 4;
        QTest::newRow("4") << "1234" << true << 4;
        QTest::newRow("5") << "12345" << true << 5;
        QTest::newRow("6") << "123456" << true << 6;
        QTest::newRow("8") << "12345678" << true << 6;
    }
    void readsSettings()
    {
        QFETCH(QString, stored);
        QFETCH(bool, hasPin);
        QFETCH(int, digits);
        if (!stored.isEmpty())
            await(security().setPin(stored));
        await(context().preferences().setBool(SecurityStore::biometricEnabledKey(), true));
        auto home = make();
        // Checked before settle(): the lock must be reported at once, not only when the read is
        // done.
        QVERIFY(home->locked());
        settle(*home);
        QVERIFY(!home->loading());
        QVERIFY(!home->storageError());
        QCOMPARE(home->hasPin(), hasPin);
        QCOMPARE(home->pinDigits(), digits);
        QVERIFY(home->biometricEnabled());
        QVERIFY(!home->authSealEnabled());
    }

    void everyLockChangeReadsAgain()
    {
        auto home = make();
        settle(*home);
        QVERIFY(!home->hasPin());
        await(security().setPin(QStringLiteral("24680")));
        await(context().preferences().setBool(SecurityStore::authSealEnabledKey(), true));
        // Taken after the PIN and the switch are stored, so the count covers only what unlock()
        // and lock() cause, one read each.
        const quint64 before = home->refreshGeneration();
        await(security().unlock());
        QCOMPARE(home->refreshGeneration(), before + 1);
        // The later read keeps the current view until it is done.
        QVERIFY(!home->loading());
        settle(*home);
        // This later read does not set loading(), so settle() does not wait for it; the extra
        // drain gives it time to arrive.
        drainEvents(20);
        QVERIFY(home->hasPin());
        QCOMPARE(home->pinDigits(), 5);
        QVERIFY(home->authSealEnabled());
        await(security().lock());
        QCOMPARE(home->refreshGeneration(), before + 2);
    }

    void newestReadWins()
    {
        auto home = make();
        settle(*home);
        await(security().setPin(QStringLiteral("1234")));
        // A read that fails and a newer one that succeeds, answered in the
        // opposite order.
        m_held->holdReads = true;
        m_held->failReads = true;
        home->retry();
        m_held->failReads = false;
        home->retry();
        // A second retry() neither waits for the first nor replaces it: the older read is held at
        // index 0, the newer at index 1.
        QCOMPARE(m_held->heldCount(), 2);
        m_held->holdReads = false;
        m_held->releaseAt(1);
        drainEvents(20);
        QVERIFY(home->hasPin());
        QCOMPARE(home->pinDigits(), 4);
        // The older, failed read is answered last and must be dropped. If it were taken over, the
        // storage error would replace a good result.
        m_held->releaseAt(0);
        drainEvents(20);
        QVERIFY(!home->storageError());
        QVERIFY(home->hasPin());
    }

    void storageErrorAndTryAgain()
    {
        await(security().setPin(QStringLiteral("1234")));
        m_held->failReads = true;
        auto home = make();
        settle(*home);
        QVERIFY(home->storageError());
        QVERIFY(!home->loading());
        // A failing retry shows the progress indicator, then the error again.
        m_held->holdReads = true;
        home->retry();
        QVERIFY(home->loading());
        // The earlier error stays set until the held read is answered, so both states are true at
        // the same time.
        QVERIFY(home->storageError());
        m_held->releaseAll();
        settle(*home);
        QVERIFY(home->storageError());
        QVERIFY(!home->loading());
        // A successful one gives the PIN screen.
        m_held->failReads = false;
        m_held->holdReads = true;
        home->retry();
        QVERIFY(home->loading());
        m_held->releaseAll();
        settle(*home);
        QVERIFY(!home->storageError());
        QVERIFY(home->hasPin());
    }

    void firstReadShowsProgress()
    {
        // Set before make(), because start() begins the first read.
        m_held->holdReads = true;
        auto home = make();
        QVERIFY(home->loading());
        QVERIFY(!home->storageError());
        m_held->releaseAll();
        settle(*home);
        QVERIFY(!home->loading());
    }

    // Nothing is compared: the test is that an answer arriving after the controller is destroyed
    // does no harm.
    void goneScreenIgnoresRead()
    {
        m_held->holdReads = true;
        auto home = make();
        home.reset();
        m_held->releaseAll();
        drainEvents();
    }

    // The chat list and a blank route open nothing, but they must still be gone from the store
    // afterwards.
    void parkedRouteOpensOnce_data()
    {
        QTest::addColumn<QString>("parked");
        QTest::addColumn<bool>("opens");
        QTest::newRow("contact link") << "/c/ABC" << true;
        QTest::newRow("invite") << "/i/XYZ" << true;
        QTest::newRow("chat list") << "/chats" << false;
        QTest::newRow("blank") << "  " << false;
        QTest::newRow("none") << QString() << false;
    }
    void parkedRouteOpensOnce()
    {
        QFETCH(QString, parked);
        QFETCH(bool, opens);
        auto home = make();
        if (!parked.isNull())
            context().pendingDeepLinkStore().set(parked);
        // Called without settle(), so a parked route must open even while the settings are still
        // being read.
        home->handlePostUnlock();
        QCOMPARE(m_opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(m_opened.first(), (HomeRoute{HomeRoute::Kind::Push, RootRoutes::Screen::Home, 0, parked}));
        QCOMPARE(context().pendingDeepLinkStore().peek(), std::nullopt);
        home->handlePostUnlock();
        QCOMPARE(m_opened.size(), opens ? 1 : 0);
    }

    // Blanks around a route are trimmed, so " /profile " gives "/profile". A link without a card
    // of its own becomes a Push with the screen left at Home and the number at 0, and the chat
    // list and a blank route give a default HomeRoute.
    void routeTable_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<HomeRoute>("expected");
        using K = HomeRoute::Kind;
        QTest::newRow("chats") << "/chats" << HomeRoute{};
        QTest::newRow("blank") << " " << HomeRoute{};
        QTest::newRow("profile") << " /profile " << HomeRoute{K::Card, screenNamed("ProfileScreen"), 560, "/profile"};
        QTest::newRow("contacts") << "/contacts" << HomeRoute{K::Card, screenNamed("ContactsScreen"), 620, "/contacts"};
        QTest::newRow("join") << "/join" << HomeRoute{K::Card, screenNamed("JoinChatScreen"), 620, "/join"};
        QTest::newRow("start") << "/start" << HomeRoute{K::Card, screenNamed("StartChatScreen"), 620, "/start"};
        QTest::newRow("privacy") << "/privacy" << HomeRoute{K::Card, screenNamed("PrivacySettingsScreen"), 620, "/privacy"};
        QTest::newRow("notifications") << "/notifications" << HomeRoute{K::Card, screenNamed("NotificationsScreen"), 620, "/notifications"};
        QTest::newRow("themes") << "/themes" << HomeRoute{K::Card, screenNamed("ThemeSettingsScreen"), 720, "/themes"};
        QTest::newRow("data") << "/data-storage" << HomeRoute{K::Card, screenNamed("DataStorageScreen"), 620, "/data-storage"};
        QTest::newRow("updates") << "/updates" << HomeRoute{K::Card, screenNamed("AppUpdateScreen"), 620, "/updates"};
        QTest::newRow("help") << "/help" << HomeRoute{K::Card, screenNamed("HelpSupportScreen"), 760, "/help"};
        QTest::newRow("link") << "https://example.org/c/T0K" << HomeRoute{K::Push, RootRoutes::Screen::Home, 0, "https://example.org/c/T0K"};
    }
    void routeTable()
    {
        QFETCH(QString, route);
        QFETCH(HomeRoute, expected);
        QCOMPARE(HomeController::routeFor(route), expected);
    }

    void identityDecidesUnlockedContent()
    {
        auto home = make();
        QSignalSpy changed(home.get(), &HomeController::changed);
        QVERIFY(!home->usernameCustom());
        await(context().identityStore().setDisplayName(QStringLiteral("Mira")));
        QVERIFY(home->usernameCustom());
        // Only a lower bound, so the test does not fix how many signals one new name causes.
        QVERIFY(changed.count() >= 1);
    }
};

QTEST_MAIN(TstHomeController)
#include "tst_home_controller.moc"
