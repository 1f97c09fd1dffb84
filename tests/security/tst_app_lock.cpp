/*
 * Tests the app lock state kept by SecurityStore: whether the lock is on, whether the application
 * is locked, whether screenshots are allowed, and the nested suppression of auto lock. Tests put
 * flags straight into an in-memory preferences store, call SecurityStore::init through start(),
 * then compare the notifiers with what the store holds afterwards. SecurityStore is used through
 * static calls, so its state is shared between tests and has to be reset around each one. Writes
 * can be made to fail, or to save the wrong value, which shows whether memory or the saved flag
 * decides each outcome.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "secure_store_fixture.h"
#include "state/security_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Turns a thrown OskelError into "Type: message", so one comparison checks both the type and the
// text. Any other exception passes through and fails the test.
QString failure(const std::function<void()> &run)
{
    try {
        run();
    } catch (const OskelError &e) {
        return e.typeName() + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("no failure");
}

// A flag per key; an absent value is -1.
int flag(MemoryPreferencesStore &store, const QString &key)
{
    // Looks in the map directly, under the prefixed key, so the result is what was really stored
    // and not what SecurityStore reports.
    const auto it = store.values.find(Preferences::keyPrefix() + key);
    if (it == store.values.end())
        return -1;
    return std::get<bool>(it->second) ? 1 : 0;
}

// A negative value leaves the key absent, matching the -1 that flag() returns; 0 stores false and
// 1 stores true.
void setFlag(MemoryPreferencesStore &store, const QString &key, int value)
{
    if (value >= 0)
        store.values[Preferences::keyPrefix() + key] = PreferenceValue(value == 1);
}

// Saves every flag as false.
class FalsePreferencesStore : public MemoryPreferencesStore
{
public:
    // Returns true although the value was replaced, so the caller sees a successful write and can
    // notice the difference only by reading the value back.
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        Q_UNUSED(value);
        values[name] = PreferenceValue(false);
        co_return true;
    }
};

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each row
// gets an empty store and a reset SecurityStore. Tests choose their flags before calling start(),
// because the start is what turns stored flags into notifier values.
class TstAppLock : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    // Shared with Preferences, so a test can change stored values or failWrites while
    // SecurityStore is using the same object.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;

    void start(bool foregroundColdStart = true)
    {
        await(SecurityStore::init(foregroundColdStart));
    }

private slots:
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_prefs = MemoryPreferencesStore::install();
        // The static state outlives the test object, so it is reset here as well as in cleanup();
        // a test that stops early cannot pass its state on.
        SecurityStore::resetForTests();
    }
    void cleanup()
    {
        Preferences::uninstallForTests();
        m_secure.reset();
        SecurityStore::resetForTests();
    }

    void startState_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<int>("locked");
        QTest::addColumn<int>("screenshots");
        QTest::addColumn<bool>("coldStart");
        QTest::addColumn<bool>("expectEnabled");
        QTest::addColumn<bool>("expectLocked");
        QTest::addColumn<bool>("expectScreenshots");
        // The locked flag as stored after the start, where -1 means that no flag was written.
        QTest::addColumn<int>("lockedAfter");
        QTest::newRow("fresh, cold start") << -1 << -1 << -1 << true << true << true << true << 1;
        // With nothing stored, the lock counts as on and the application as locked. A later start
        // writes nothing, so the flag stays at -1, while the cold start above saves 1.
        QTest::newRow("fresh, later start") << -1 << -1 << -1 << false << true << true << true << -1;
        QTest::newRow("unlocked, cold start") << 1 << 0 << 0 << true << true << true << false << 1;
        // Only a later start trusts a stored 0. The row above has the same lock flags, but its
        // cold start locks again and changes the stored 0 to 1.
        QTest::newRow("unlocked, later start") << 1 << 0 << 1 << false << true << false << true << 0;
        QTest::newRow("locked, cold start") << 1 << 1 << -1 << true << true << true << true << 1;
        // The lock being off wins over a stored locked flag: the notifier says unlocked, yet the
        // stored 1 is left as it was.
        QTest::newRow("lock off, locked flag left") << 0 << 1 << -1 << true << false << false << true << 1;
        QTest::newRow("lock off, later start") << 0 << -1 << -1 << false << false << false << true << -1;
    }
    void startState()
    {
        QFETCH(int, enabled);
        QFETCH(int, locked);
        QFETCH(int, screenshots);
        QFETCH(bool, coldStart);
        QFETCH(bool, expectEnabled);
        QFETCH(bool, expectLocked);
        QFETCH(bool, expectScreenshots);
        setFlag(*m_prefs, SecurityStore::appLockEnabledKey(), enabled);
        setFlag(*m_prefs, SecurityStore::appLockedKey(), locked);
        setFlag(*m_prefs, SecurityStore::screenshotsAllowedKey(), screenshots);
        // Values from a run before must not leak into this one.
        SecurityStore::appLockEnabledNotifier().setValue(!expectEnabled);
        // Each notifier is preset to the opposite of its expected value, so a start that leaves
        // one untouched fails the comparisons below.
        SecurityStore::lockedNotifier().setValue(!expectLocked);
        SecurityStore::screenshotsAllowedNotifier().setValue(!expectScreenshots);
        start(coldStart);
        QCOMPARE(SecurityStore::isAppLockEnabled(), expectEnabled);
        QCOMPARE(SecurityStore::lockedNotifier().value(), expectLocked);
        QCOMPARE(SecurityStore::screenshotsAllowedNotifier().value(), expectScreenshots);
        QTEST(flag(*m_prefs, SecurityStore::appLockedKey()), "lockedAfter");
    }

    void lockAndUnlock()
    {
        start();
        await(SecurityStore::unlock());
        QCOMPARE(SecurityStore::lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);

        // Locking shows the gate before the preference is written, and even
        // when the write fails.
        m_prefs->failWrites = true;
        int notified = 0;
        const int listener = SecurityStore::lockedNotifier().addListener([&] { ++notified; });
        // The task is kept, not awaited, so the next comparison sees the state before the write
        // has been waited for.
        auto locking = SecurityStore::lock();
        QCOMPARE(SecurityStore::lockedNotifier().value(), true);
        await(std::move(locking));
        SecurityStore::lockedNotifier().removeListener(listener);
        // Exactly one notification: the failed write neither takes the lock back nor announces it
        // again.
        QCOMPARE(notified, 1);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);

        // An unlock that is not saved keeps the application locked.
        QCOMPARE(failure([] { await(SecurityStore::unlock()); }), QStringLiteral("StateError: Could not save unlock state."));
        QCOMPARE(SecurityStore::lockedNotifier().value(), true);

        m_prefs->failWrites = false;
        await(SecurityStore::lock());
        // The notifier was already true, yet lock() still saved the flag. Without that second
        // write the stored 0 from the unlock would survive.
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 1);
    }

    void lockWithTheLockOffUnlocks()
    {
        setFlag(*m_prefs, SecurityStore::appLockEnabledKey(), 0);
        setFlag(*m_prefs, SecurityStore::appLockedKey(), 1);
        start(false);
        // Forced by hand, because a start with the lock off leaves the application unlocked and
        // lock() would have nothing to undo.
        SecurityStore::lockedNotifier().setValue(true);
        await(SecurityStore::lock());
        QCOMPARE(SecurityStore::lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);
    }

    void switchingTheLock()
    {
        setFlag(*m_prefs, SecurityStore::appLockedKey(), 0);
        // No enabled flag is stored, so the lock starts as on; the stored 0 and the later start
        // leave it unlocked.
        start(false);
        await(SecurityStore::setAppLockEnabled(false));
        QCOMPARE(SecurityStore::isAppLockEnabled(), false);
        QCOMPARE(SecurityStore::lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockEnabledKey()), 0);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);
        QCOMPARE(await(SecurityStore::appLockEnabled()), false);

        // Turning it on leaves the application unlocked until the next lock.
        await(SecurityStore::setAppLockEnabled(true));
        QCOMPARE(SecurityStore::isAppLockEnabled(), true);
        QCOMPARE(SecurityStore::lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockEnabledKey()), 1);
        QCOMPARE(await(SecurityStore::appLockEnabled()), true);
    }

    // The lock is reported on only once that is saved.
    void turningTheLockOnIsVerified_data()
    {
        QTest::addColumn<bool>("savedDifferently");
        QTest::newRow("write not saved") << false;
        QTest::newRow("saved value reads back off") << true;
    }
    void turningTheLockOnIsVerified()
    {
        QFETCH(bool, savedDifferently);
        setFlag(*m_prefs, SecurityStore::appLockEnabledKey(), 0);
        start(false);
        if (savedDifferently) {
            auto store = std::make_shared<FalsePreferencesStore>();
            // The values are copied so that the lock is still stored as off in the replacement
            // store, which then takes over for all further writes.
            store->values = m_prefs->values;
            m_prefs = store;
            Preferences::install(m_prefs);
        } else {
            m_prefs->failWrites = true;
        }
        int notified = 0;
        const int listener = SecurityStore::appLockEnabledNotifier().addListener([&] { ++notified; });
        const QString error = failure([] { await(SecurityStore::setAppLockEnabled(true)); });
        SecurityStore::appLockEnabledNotifier().removeListener(listener);
        QCOMPARE(error, QStringLiteral("StateError: Could not save app lock state."));
        QCOMPARE(SecurityStore::isAppLockEnabled(), false);
        // No listener may see the lock as on, not even for a moment, when turning it on ends in an
        // error.
        QCOMPARE(notified, 0);
        QCOMPARE(await(SecurityStore::appLockEnabled()), false);
    }

    void otherSwitches()
    {
        // These two switches are off when nothing is stored, unlike the app lock and screenshots.
        // They also work before start(), and the second pair of reads picks up flags stored since
        // the first.
        QCOMPARE(await(SecurityStore::isBiometricEnabled()), false);
        QCOMPARE(await(SecurityStore::isAuthSealEnabled()), false);
        setFlag(*m_prefs, SecurityStore::biometricEnabledKey(), 1);
        setFlag(*m_prefs, SecurityStore::authSealEnabledKey(), 1);
        QCOMPARE(await(SecurityStore::isBiometricEnabled()), true);
        QCOMPARE(await(SecurityStore::isAuthSealEnabled()), true);

        start();
        m_prefs->failWrites = true;
        await(SecurityStore::setScreenshotsAllowed(false));
        // A failed write raises no error here and the new value still applies in memory. Setting
        // the same value again below does reach the store.
        QCOMPARE(SecurityStore::screenshotsAllowedNotifier().value(), false);
        m_prefs->failWrites = false;
        await(SecurityStore::setScreenshotsAllowed(false));
        QCOMPARE(flag(*m_prefs, SecurityStore::screenshotsAllowedKey()), 0);
    }

    void suppressionNests()
    {
        QVERIFY(!SecurityStore::autoLockSuppressed());
        // An end without a begin is ignored. If the counter went from 0 to -1, the following begin
        // would only bring it back to 0 and suppression would be missing.
        SecurityStore::endAutoLockSuppression();
        SecurityStore::beginAutoLockSuppression();
        QVERIFY(SecurityStore::autoLockSuppressed());
        SecurityStore::endAutoLockSuppression();
        QVERIFY(!SecurityStore::autoLockSuppressed());

        Completer<int> inner;
        Completer<void> outer;
        int innerResult = 0;
        // Two suppressions are open at once, each held by its own completer. Finishing the inner
        // one takes the count from 2 to 1, so auto lock stays suppressed until the outer one
        // finishes too.
        auto outerTask = SecurityStore::runWithAutoLockSuppressed<void>([&]() -> QCoro::Task<void> {
            innerResult = co_await SecurityStore::runWithAutoLockSuppressed<int>(
                [future = inner.future()]() mutable -> QCoro::Task<int> { co_return co_await future; });
            co_await outer.future();
        });
        QVERIFY(SecurityStore::autoLockSuppressed());
        inner.complete(7);
        // Lets the waiting coroutines resume, so that innerResult is set before it is compared.
        TestSupport::drainEvents();
        QCOMPARE(innerResult, 7);
        QVERIFY(SecurityStore::autoLockSuppressed());
        outer.complete();
        await(std::move(outerTask));
        QVERIFY(!SecurityStore::autoLockSuppressed());

        // A failing action ends its suppression and passes the failure on.
        bool suppressedInside = false;
        QCOMPARE(failure([&] {
                     await(SecurityStore::runWithAutoLockSuppressed<void>([&]() -> QCoro::Task<void> {
                         suppressedInside = SecurityStore::autoLockSuppressed();
                         throw StateError(QStringLiteral("picker failed"));
                         // Never reached, but it makes the lambda a coroutine, so the exception is
                         // kept in the task and thrown where the task is awaited.
                         co_return;
                     }));
                 }),
                 QStringLiteral("StateError: picker failed"));
        QVERIFY(suppressedInside);
        QVERIFY(!SecurityStore::autoLockSuppressed());
        // An extra end never drives the counter below zero.
        SecurityStore::endAutoLockSuppression();
        SecurityStore::beginAutoLockSuppression();
        QVERIFY(SecurityStore::autoLockSuppressed());
        SecurityStore::endAutoLockSuppression();
    }
};

QTEST_GUILESS_MAIN(TstAppLock)
#include "tst_app_lock.moc"
