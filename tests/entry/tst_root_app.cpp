/*
 * Runs the root widget on a fake service layer that writes its actions into one log, then compares
 * that log with the order expected at start, at shutdown and on lifecycle changes. The fake also
 * holds the flags through which a test turns on the lock, closes the name gate or makes a call
 * fail. Other tests follow the navigator to see which page a route name opens while locked,
 * unlocked or without a chosen name. The test keeps its own shared pointer to the fake, so the log
 * can still be read after the widget is destroyed.
 */
#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "core/navigation/navigator_key.h"
#include "main/app_context.h"
#include "main/ardentors_marsk_app.h"
#include "main/root_services.h"
#include "platform/app_lifecycle.h"
#include "state/pending_deep_link_store.h"
#include "state/text_scale_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

using TestSupport::drainEvents;

namespace {

// Records every call in order; the lock state, the display-name flag and
// failures are set by the test.
class RecordingServices : public RootServices
{
public:
    RecordingServices() : RootServices(TestSupport::context()) { }

    QStringList log;
    // A real notifier, so the widget's listener reacts to lock() as it would in use, and tests can
    // count the listeners.
    ValueNotifier<bool> locked{false};
    bool lockEnabled = false;
    bool suppressed = false;
    bool custom = true;
    bool suspended = false;
    // Turns the suspended flag on in the middle of a refresh, to reach the check that comes after
    // it.
    bool suspendDuringRefresh = false;
    bool failMailbox = false;
    NavigatorKey *resyncKey = nullptr;

    // QCoro tasks run at once up to their first suspension, so the entry is logged when the method
    // is called, not when its task is awaited. The log therefore shows call order.
    QCoro::Task<void> note(QString entry)
    {
        log << entry;
        co_return;
    }

    void pushPortraitOrientation() override { log << QStringLiteral("orientation.push"); }
    void popOrientation() override { log << QStringLiteral("orientation.pop"); }
    void initCallService(NavigatorKey *) override { log << QStringLiteral("calls.init"); }
    void detachCallService(NavigatorKey *) override { log << QStringLiteral("calls.detach"); }
    QCoro::Task<void> reconcilePendingCalls() override { return note(QStringLiteral("calls.reconcile")); }
    void installNotificationWakeHook(std::function<QCoro::Task<void>()> hook) override
    {
        // An empty hook leaves no entry, so "push.hook" in the log proves that something callable
        // was passed.
        if (hook)
            log << QStringLiteral("push.hook");
    }
    // The two spellings tell the callers apart: the start passes the navigator key, the catch-up
    // on resume passes none.
    void resyncPush(NavigatorKey *key) override { log << (key ? QStringLiteral("push.resync(key)") : QStringLiteral("push.resync")); }
    QCoro::Task<void> bootstrapDeviceRegistration() override { return note(QStringLiteral("registration.bootstrap")); }
    QCoro::Task<void> initMailboxSync() override
    {
        // Logged before the throw, so a failed start still shows that it was tried. As this is a
        // coroutine, the exception reaches whoever awaits the task, not the plain call.
        log << QStringLiteral("mailbox.init");
        if (failMailbox)
            throw StateError(QStringLiteral("mailbox down"));
        co_return;
    }
    QCoro::Task<void> reconcileNotificationWake() override { return note(QStringLiteral("wake.reconcile")); }
    QCoro::Task<void> initDesktopShell() override { return note(QStringLiteral("shell.init")); }
    void disposeDesktopShell() override { log << QStringLiteral("shell.dispose"); }
    QCoro::Task<void> startOutbox() override { return note(QStringLiteral("outbox.start")); }
    void stopOutbox() override { log << QStringLiteral("outbox.stop"); }
    void initProfilePhotoSync() override { log << QStringLiteral("photoSync.init"); }
    QCoro::Task<void> suspendProfilePhotoSync() override { return note(QStringLiteral("photoSync.suspend")); }

    ValueNotifier<bool> &lockedNotifier() override { return locked; }
    bool appLockEnabled() override { return lockEnabled; }
    bool autoLockSuppressed() override { return suppressed; }
    void lock() override
    {
        // Logged before the notifier changes, so the entry stands ahead of anything the listeners
        // log in response.
        log << QStringLiteral("lock");
        locked.setValue(true);
    }
    void pauseMailboxSync() override { log << QStringLiteral("mailbox.pause"); }
    void resumeMailboxSync() override { log << QStringLiteral("mailbox.resume"); }
    bool refreshSuspended() override { return suspended; }
    QCoro::Task<void> refreshFromDisk() override
    {
        log << QStringLiteral("refresh");
        if (suspendDuringRefresh)
            suspended = true;
        co_return;
    }
    QCoro::Task<void> reloadContactPhotos() override { return note(QStringLiteral("photos.reload")); }
    void refreshProfilePhotoSync() override { log << QStringLiteral("photoSync.refresh"); }
    QCoro::Task<void> syncUnreadCount() override { return note(QStringLiteral("unread.sync")); }
    bool usernameCustom() override { return custom; }
};

// The full catch-up on resume, in order. The refresh comes first because the rest is dropped if
// data turns out to be suspended once it ends.
const QStringList kResumeCatchUp = {"refresh", "photos.reload", "photoSync.refresh", "push.resync", "mailbox.resume",
                                    "wake.reconcile", "calls.reconcile", "unread.sync"};

} // namespace

// Lets the enum be used as a column type in the test data tables.
Q_DECLARE_METATYPE(AppLifecycleState)

class TstRootApp : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<RecordingServices> m_services;
    NavigatorKey m_key;

private slots:
    void init()
    {
        // The context is reset first because the constructor of RecordingServices takes the
        // current one.
        TestSupport::resetContext();
        m_services = std::make_shared<RecordingServices>();
    }

    void startOrder()
    {
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        // The constructor itself registers the listener, before any events run. The dispose test
        // checks that the count returns to 0.
        QCOMPARE(m_services->locked.listenerCount(), 1);
        QCOMPARE(m_key.navigator(), app.navigator());
        drainEvents();
        const QStringList &log = m_services->log;
        const QStringList started = {"orientation.push", "calls.init", "calls.reconcile", "push.hook", "push.resync(key)",
                                     "registration.bootstrap", "mailbox.init", "shell.init", "outbox.start"};
        // These two calls follow other work that has to finish first, so their exact place is not
        // fixed. They are taken out here, and only their order relative to that work is checked
        // below.
        QStringList firstCalls = log;
        firstCalls.removeAll(QStringLiteral("wake.reconcile"));
        firstCalls.removeAll(QStringLiteral("photoSync.init"));
        QCOMPARE(firstCalls, started);
        // indexOf() gives -1 for a missing entry, so this also fails if the call never came.
        QVERIFY(log.indexOf(QStringLiteral("wake.reconcile")) > log.indexOf(QStringLiteral("mailbox.init")));
        QVERIFY(log.indexOf(QStringLiteral("photoSync.init")) > log.indexOf(QStringLiteral("outbox.start")));
        QCOMPARE(app.navigator()->currentPage()->objectName(), QStringLiteral("HomeScreen"));
    }

    void failedStartDoesNotStopOthers()
    {
        m_services->failMailbox = true;
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        drainEvents();
        // Reconciling the wake depends on the mailbox having started, so it is skipped, while the
        // shell and the photo sync go ahead.
        QVERIFY(!m_services->log.contains(QStringLiteral("wake.reconcile")));
        QVERIFY(m_services->log.contains(QStringLiteral("shell.init")));
        QVERIFY(m_services->log.contains(QStringLiteral("photoSync.init")));
    }

    void disposeOrder()
    {
        {
            ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
            drainEvents();
            // Leaves only what the destructor logs at the end of this block.
            m_services->log.clear();
        }
        drainEvents();
        QCOMPARE(m_services->log,
                 QStringList({"orientation.pop", "calls.detach", "shell.dispose", "photoSync.suspend", "outbox.stop"}));
        QCOMPARE(m_services->locked.listenerCount(), 0);
        // No longer a lifecycle observer.
        TestSupport::context().appLifecycle().report(AppLifecycleState::Paused);
        TestSupport::context().appLifecycle().report(AppLifecycleState::Resumed);
        drainEvents();
        // Still the five entries from the shutdown: neither the pause nor the resume reached the
        // destroyed widget.
        QCOMPARE(m_services->log.size(), 5);
    }

    void lifecycleTable_data()
    {
        QTest::addColumn<AppLifecycleState>("state");
        QTest::addColumn<bool>("lockEnabled");
        QTest::addColumn<bool>("suppressed");
        QTest::addColumn<QStringList>("expected");
        const QStringList nothing;
        const QStringList lock = {"lock"};
        const QStringList pause = {"mailbox.pause"};
        const QStringList pauseLock = {"mailbox.pause", "lock"};
        // "on" is expected when the lock is enabled and not suppressed, "off" in the other two
        // cases.
        struct Row
        {
            const char *name;
            AppLifecycleState state;
            QStringList on, off;
        };
        // Inactive does nothing, Hidden and Paused only lock, and Detached pauses the mailbox as
        // well, before locking.
        const Row rows[] = {
            {"resumed", AppLifecycleState::Resumed, kResumeCatchUp, kResumeCatchUp},
            {"inactive", AppLifecycleState::Inactive, nothing, nothing},
            {"hidden", AppLifecycleState::Hidden, lock, nothing},
            {"paused", AppLifecycleState::Paused, lock, nothing},
            {"detached", AppLifecycleState::Detached, pauseLock, pause},
        };
        for (const Row &row : rows) {
            QTest::addRow("%s, lock on", row.name) << row.state << true << false << row.on;
            QTest::addRow("%s, lock off", row.name) << row.state << false << false << row.off;
            // Suppression has the same result as a disabled lock, so it uses "off". For Detached
            // that still contains the mailbox pause, which does not depend on the lock.
            QTest::addRow("%s, lock on but suppressed", row.name) << row.state << true << true << row.off;
        }
    }
    void lifecycleTable()
    {
        QFETCH(AppLifecycleState, state);
        QFETCH(bool, lockEnabled);
        QFETCH(bool, suppressed);
        QFETCH(QStringList, expected);
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        drainEvents();
        // Drops the start-up calls, so the log holds only the reaction to the lifecycle change.
        m_services->log.clear();
        m_services->lockEnabled = lockEnabled;
        m_services->suppressed = suppressed;
        // Driven through the lifecycle the platform source reports to.
        if (state == AppLifecycleState::Resumed) {
            // Goes through Inactive first, so that Resumed arrives as a change from another state.
            // That detour must log nothing itself.
            TestSupport::context().appLifecycle().report(AppLifecycleState::Inactive);
            QCOMPARE(m_services->log, QStringList());
        }
        TestSupport::context().appLifecycle().report(state);
        drainEvents();
        QCOMPARE(m_services->log, expected);
    }

    void lockingResetsStack()
    {
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        Navigator *navigator = app.navigator();
        navigator->pushNamed(QStringLiteral("/chats"));
        navigator->pushNamed(QStringLiteral("/profile-qr"));
        // The home page plus the two pushed ones.
        QCOMPARE(navigator->depth(), 3);
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("ProfileScreen"));
        // "/profile-qr" is an alias: it opens the profile page and is recorded under the name
        // "/profile".
        QCOMPARE(navigator->routeNames().last(), QStringLiteral("/profile"));

        m_services->lockEnabled = true;
        // Hidden with the lock enabled calls lock(), whose notifier change clears the stack. No
        // events are drained before the next check, so all this must happen within the call.
        app.didChangeAppLifecycleState(AppLifecycleState::Hidden);
        QCOMPARE(navigator->depth(), 1);
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("HomeScreen"));

        // While locked every name opens the home screen; invite links wait.
        navigator->pushNamed(QStringLiteral("/c/ABC"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        QCOMPARE(TestSupport::context().pendingDeepLinkStore().peek(), QStringLiteral("/c/ABC"));

        // An unlock by itself changes nothing here.
        m_services->locked.setValue(false);
        // The home page left by the reset plus the one pushed in place of the link. Unlocking
        // neither removes that page nor opens the waiting link.
        QCOMPARE(navigator->depth(), 2);
        navigator->pushNamed(QStringLiteral("/start"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("StartChatScreen"));
    }

    void onboardingGateReadAtEveryNavigation()
    {
        m_services->custom = false;
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        Navigator *navigator = app.navigator();
        navigator->pushNamed(QStringLiteral("/profile"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        // Without a chosen name "/profile" falls back to the home screen, but an invite link still
        // gets through.
        navigator->pushNamed(QStringLiteral("/c/ABC"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("ContactLinkScreen"));
        // Changed while the widget is alive: the next navigation must see it without a rebuild or
        // a notification.
        m_services->custom = true;
        navigator->pushNamed(QStringLiteral("/profile"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("ProfileScreen"));
    }

    void resumeDuringDataChangeDoesNothing()
    {
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        drainEvents();
        m_services->log.clear();
        // Suspended before the resume, so not even the refresh is started.
        m_services->suspended = true;
        app.didChangeAppLifecycleState(AppLifecycleState::Resumed);
        drainEvents();
        QCOMPARE(m_services->log, QStringList());

        m_services->suspended = false;
        m_services->suspendDuringRefresh = true;
        app.didChangeAppLifecycleState(AppLifecycleState::Resumed);
        drainEvents();
        // The flag went on during the refresh, so the check after it stops the other seven steps.
        QCOMPARE(m_services->log, QStringList({"refresh"}));
    }

    void textScaleAppliesToFrame()
    {
        ArdentorsMarskApp app(TestSupport::context(), m_services, &m_key);
        const qreal base = app.font().pointSizeF();
        TextScaleStore::scaleNotifier().setValue(1.2);
        QCOMPARE(app.font().pointSizeF(), base * 1.2);
        // The page has to follow the frame: with a base of 10 points both become 12.
        QCOMPARE(app.navigator()->currentPage()->font().pointSizeF(), base * 1.2);
        // Shows that the scale is applied to the base size. Applied to the current size, a factor
        // of 1.0 would leave the font enlarged.
        TextScaleStore::scaleNotifier().setValue(1.0);
        QCOMPARE(app.font().pointSizeF(), base);
    }
};

QTEST_MAIN(TstRootApp)
#include "tst_root_app.moc"
