#include "core/channels/binary_messenger.h"
#include "core/channels/method_channel.h"
#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "core/navigation/navigator_key.h"
#include "core/ui/desktop_shell_service.h"
#include "widgets/kit/orientation_lock.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/ardentors_marsk_app.h"
#include "platform/app_lifecycle.h"
#include "state/stand_ins/call_service.h"
#include "state/conversation_refresh_service.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/outbox_service.h"
#include "state/pending_deep_link_store.h"
#include "state/stand_ins/push_service.h"
#include "state/security_store.h"
#include "state/stand_ins/stand_in_calls.h"
#include "state/stand_ins/text_scale_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// The catch-up on a resume, in its order ("reloaded from disk" is the
// conversation refresh's reload).
const QStringList kResumeCatchUp = {"reloaded from disk",
                                    "ContactPhotoStore.init",
                                    "ProfilePhotoSyncService.refresh",
                                    "PushService.resync",
                                    "OskelMailboxSyncService.resume",
                                    "NotificationRecoveryService.reconcile",
                                    "OskelBackgroundCallCatchUp.reconcilePending",
                                    "setUnreadCount 0"};

} // namespace

// The lifecycle table passes the state through a test data column, which stores its values by
// meta-type.
Q_DECLARE_METATYPE(AppLifecycleState)

// The root view over a context of its own: the stand-ins of the services it
// starts announce every call, the app lock and the display name are set on
// their stores, and the conversation refresh reloads nothing but notes it.
class TstRootApp : public QObject
{
    Q_OBJECT

private:
    // A share in the preferences store installed for the current test; the next init() replaces
    // it.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Outlives each app, which is a local of its test. The app fills it with its navigator while
    // it is being constructed.
    NavigatorKey m_key;
    // Calls to the stand-ins, the lock ("locked") and the reloads, in order.
    QStringList m_log;
    // Makes the replaced reload suspend the refresh service from inside a running refresh.
    bool m_suspendDuringRefresh = false;

    static AppContext &context() { return TestSupport::context(); }
    static SecurityStore &security() { return context().securityStore(); }

    // Suppression is only begun here and not ended; the following test starts from a reset
    // context. Enabling the lock does not lock by itself, so "locked" in the log comes from a
    // lifecycle change.
    void setLock(bool enabled, bool suppressed)
    {
        security().appLockEnabledNotifier().setValue(enabled);
        if (suppressed)
            security().beginAutoLockSuppression();
    }

private slots:
    // The log's sources are hooked up after the name and lock values are set, so this preparation
    // leaves no entries for a test to filter out.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        TestSupport::resetContext();
        m_log.clear();
        m_suspendDuringRefresh = false;
        // A chosen display name, the lock off and open.
        await(context().identityStore().init());
        await(context().identityStore().setDisplayName(QStringLiteral("Mira")));
        security().appLockEnabledNotifier().setValue(false);
        security().lockedNotifier().setValue(false);
        connect(&context().standInCalls(), &StandInCalls::called, this, [this](const QString &call) { m_log << call; });
        // The host's shell: the badge counts it is sent.
        MethodChannel(DesktopShellService::channelName(), context().binaryMessenger()).setMethodCallHandler([this](const MethodCall &call) {
            // Flattens a shell call into one entry: method setUnreadCount with count 0 becomes
            // "setUnreadCount 0", the form the expected lists use.
            m_log << call.method + QStringLiteral(" ") + QString::number(call.arguments.toMap().value(QStringLiteral("count")).toInteger());
            return MethodResult::success();
        });
        // Notes only the change to locked; an unlock leaves no entry. This listener is already
        // part of the count that startOrder() and disposeOrder() take as their baseline.
        security().lockedNotifier().addListener(this, [this] {
            if (security().lockedNotifier().value())
                m_log << QStringLiteral("locked");
        });
        ConversationRefreshService &refresh = context().conversationRefreshService();
        // Replaces the reloads with a single coroutine. A coroutine lambda reads its captures from
        // the closure object, so the closure handed over here must live as long as a reload that
        // is running.
        refresh.setReloadsForTests({[this, &refresh]() -> QCoro::Task<void> {
            m_log << QStringLiteral("reloaded from disk");
            if (m_suspendDuringRefresh)
                co_await refresh.suspendAndDrain();
        }});
    }
    // The context goes first, while the preferences are still installed, the reverse of the order
    // in init().
    void cleanup()
    {
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
    }

    // Calls whose place among the others is not fixed are taken out of a copy of the log; the rest
    // must match the list exactly. Two of those removed are then checked on their own against the
    // mailbox's start.
    void startOrder()
    {
        const int lockListeners = security().lockedNotifier().listenerCount();
        ArdentorsMarskApp app(context(), &m_key);
        // The root view's and its home screen's.
        QCOMPARE(security().lockedNotifier().listenerCount(), lockListeners + 2);
        // Checked before any event is processed: the key is usable as soon as the constructor
        // returns.
        QCOMPARE(m_key.navigator(), app.navigator());
        drainEvents();
        const QStringList started = {"CallService.init",
                                     "OskelBackgroundCallCatchUp.reconcilePending",
                                     "PushService.setNotificationWakeHook",
                                     "PushService.resync(navigatorKey)",
                                     "OskelMailboxSyncService.init"};
        // The badge's first count is sent when the shell service starts and
        // reaches the host from the event loop.
        QVERIFY(m_log.contains(QStringLiteral("setUnreadCount 0")));
        QVERIFY(context().desktopShellService().isInitialized());
        // A copy, because the index checks below need the unfiltered log.
        QStringList firstCalls = m_log;
        firstCalls.removeAll(QStringLiteral("NotificationRecoveryService.reconcile"));
        firstCalls.removeAll(QStringLiteral("ProfilePhotoSyncService.init"));
        firstCalls.removeAll(QStringLiteral("setUnreadCount 0"));
        // The mailbox's first pass reloads the conversation stores.
        firstCalls.removeAll(QStringLiteral("reloaded from disk"));
        QCOMPARE(firstCalls, started);
        // Also proves that the entry exists. The mailbox's start was just found in the log, so its
        // index is at least 0, while a missing reconcile gives -1 and fails the comparison.
        QVERIFY(m_log.indexOf(QStringLiteral("NotificationRecoveryService.reconcile"))
                > m_log.indexOf(QStringLiteral("OskelMailboxSyncService.init")));
        QVERIFY(m_log.indexOf(QStringLiteral("ProfilePhotoSyncService.init")) > m_log.indexOf(QStringLiteral("OskelMailboxSyncService.init")));
        QCOMPARE(app.navigator()->currentPage()->objectName(), QStringLiteral("HomeScreen"));

        // What the services were handed.
        QCOMPARE(context().callService().navigatorKey(), &m_key);
        QCOMPARE(context().pushService().navigatorKey(), &m_key);
        // The bottom entry of the stack is the app's own portrait-only request; disposeOrder()
        // expects it to be gone again.
        QCOMPARE(context().orientationLock().stack().first(), DeviceOrientations{DeviceOrientation::PortraitUp});
        QVERIFY(context().oskelMailboxSyncService().isActive());
        QVERIFY(context().outboxService().isRunning());
        m_log.clear();
        // The first pair of parentheses fetches the stored hook, the second calls it. Waking it
        // must run the notification recovery and nothing else that logs.
        await(context().pushService().notificationWakeHook()());
        QCOMPARE(m_log, QStringList{"NotificationRecoveryService.reconcile"});
    }

    // Separates dependency from mere order. In startOrder() both the recovery and the profile
    // photo sync come after the mailbox's start; when that start fails, the recovery is left out
    // but the photo sync and the badge still run.
    void failedStartDoesNotStopOthers()
    {
        context().standInCalls().setFailingForTests({QStringLiteral("OskelMailboxSyncService.init")});
        ArdentorsMarskApp app(context(), &m_key);
        drainEvents();
        QVERIFY(!m_log.contains(QStringLiteral("NotificationRecoveryService.reconcile")));
        QVERIFY(m_log.contains(QStringLiteral("setUnreadCount 0")));
        QVERIFY(m_log.contains(QStringLiteral("ProfilePhotoSyncService.init")));
    }

    void disposeOrder()
    {
        // Taken before the app exists, so the same number afterwards means that both listeners it
        // added are removed.
        const int lockListeners = security().lockedNotifier().listenerCount();
        {
            ArdentorsMarskApp app(context(), &m_key);
            drainEvents();
            // Drops the start's entries, so what remains after the scope closes comes from the
            // destructor and the events it leaves behind.
            m_log.clear();
        }
        drainEvents();
        QCOMPARE(m_log, QStringList({"CallService.detachForeground", "ProfilePhotoSyncService.suspendAndDrain"}));
        QVERIFY(!context().desktopShellService().isInitialized());
        QCOMPARE(security().lockedNotifier().listenerCount(), lockListeners);
        QCOMPARE(context().callService().navigatorKey(), nullptr);
        QCOMPARE(context().orientationLock().depth(), 0);
        QVERIFY(!context().outboxService().isRunning());
        // No longer a lifecycle observer.
        context().appLifecycle().report(AppLifecycleState::Paused);
        context().appLifecycle().report(AppLifecycleState::Resumed);
        drainEvents();
        // Still the two teardown entries. An app that kept observing would have added its catch-up
        // on the resume.
        QCOMPARE(m_log.size(), 2);
    }

    // Each of the five states gives three rows, fifteen in all. A suppressed lock shares the
    // expectation of a disabled one: hidden logs "locked" with the lock on, and nothing in the
    // other two rows. Only detached pauses the mailbox sync, with or without the lock, and it does
    // so before locking.
    void lifecycleTable_data()
    {
        QTest::addColumn<AppLifecycleState>("state");
        QTest::addColumn<bool>("lockEnabled");
        QTest::addColumn<bool>("suppressed");
        QTest::addColumn<QStringList>("expected");
        const QStringList nothing;
        const QStringList lock = {"locked"};
        const QStringList pause = {"OskelMailboxSyncService.pause"};
        const QStringList pauseLock = {"OskelMailboxSyncService.pause", "locked"};
        struct Row
        {
            const char *name;
            AppLifecycleState state;
            QStringList on, off;
        };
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
            QTest::addRow("%s, lock on but suppressed", row.name) << row.state << true << true << row.off;
        }
    }
    void lifecycleTable()
    {
        QFETCH(AppLifecycleState, state);
        QFETCH(bool, lockEnabled);
        QFETCH(bool, suppressed);
        QFETCH(QStringList, expected);
        ArdentorsMarskApp app(context(), &m_key);
        drainEvents();
        m_log.clear();
        setLock(lockEnabled, suppressed);
        // Driven through the lifecycle the platform source reports to.
        if (state == AppLifecycleState::Resumed) {
            // Resumed is reached by way of Inactive. The check in between shows that this first
            // step logs nothing, so the entries compared below belong to the resume.
            context().appLifecycle().report(AppLifecycleState::Inactive);
            QCOMPARE(m_log, QStringList());
        }
        context().appLifecycle().report(state);
        drainEvents();
        QCOMPARE(m_log, expected);
    }

    void lockingResetsStack()
    {
        ArdentorsMarskApp app(context(), &m_key);
        Navigator *navigator = app.navigator();
        navigator->pushNamed(QStringLiteral("/chats"));
        navigator->pushNamed(QStringLiteral("/profile-qr"));
        // The home screen plus the two pages just pushed.
        QCOMPARE(navigator->depth(), 3);
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("ProfileScreen"));
        // The page is recorded under /profile although /profile-qr was asked for.
        QCOMPARE(navigator->routeNames().last(), QStringLiteral("/profile"));

        setLock(true, false);
        app.didChangeAppLifecycleState(AppLifecycleState::Hidden);
        QCOMPARE(navigator->depth(), 1);
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("HomeScreen"));

        // While locked every name opens the home screen; invite links wait.
        navigator->pushNamed(QStringLiteral("/c/ABC"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        QCOMPARE(context().pendingDeepLinkStore().peek(), QStringLiteral("/c/ABC"));

        // An unlock by itself changes nothing here.
        security().lockedNotifier().setValue(false);
        // The home page left by the lock plus the second one that /c/ABC opened while locked.
        // Unlocking neither removes that page nor opens the waiting link at this point.
        QCOMPARE(navigator->depth(), 2);
        navigator->pushNamed(QStringLiteral("/start"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("StartChatScreen"));
    }

    // The name "Ardented" counts as not chosen, so /profile falls back to the home screen while a
    // contact link still opens. After the change to "Mira" the same navigator opens /profile, so
    // the name must be looked up on each push and not kept from construction.
    void onboardingGateReadAtEveryNavigation()
    {
        await(context().identityStore().setDisplayName(QStringLiteral("Ardented")));
        ArdentorsMarskApp app(context(), &m_key);
        Navigator *navigator = app.navigator();
        navigator->pushNamed(QStringLiteral("/profile"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        navigator->pushNamed(QStringLiteral("/c/ABC"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("ContactLinkScreen"));
        await(context().identityStore().setDisplayName(QStringLiteral("Mira")));
        navigator->pushNamed(QStringLiteral("/profile"));
        QCOMPARE(navigator->currentPage()->objectName(), QStringLiteral("ProfileScreen"));
    }

    // Covers a suspension at two moments. If refreshes are suspended before the resume, nothing is
    // logged. If the suspension comes during the reload, the reload is the last entry, and the
    // other seven steps of the catch-up are skipped.
    void resumeDuringDataChangeDoesNothing()
    {
        ArdentorsMarskApp app(context(), &m_key);
        drainEvents();
        m_log.clear();
        ConversationRefreshService &refresh = context().conversationRefreshService();
        await(refresh.suspendAndDrain());
        app.didChangeAppLifecycleState(AppLifecycleState::Resumed);
        drainEvents();
        QCOMPARE(m_log, QStringList());

        // Without this the second half would begin suspended and log nothing at all.
        refresh.resumeRefreshes();
        m_suspendDuringRefresh = true;
        app.didChangeAppLifecycleState(AppLifecycleState::Resumed);
        drainEvents();
        QCOMPARE(m_log, QStringList({"reloaded from disk"}));
    }

    // The factor applies to the unscaled size and not to the current one: going from 1.2 to 1.0
    // must give the base again, where multiplying the current font would leave it at 1.2 times the
    // base. No events are drained, so the change has to arrive within setValue().
    void textScaleAppliesToFrame()
    {
        ArdentorsMarskApp app(context(), &m_key);
        const qreal base = app.font().pointSizeF();
        ValueNotifier<double> &scale = context().textScaleStore().scaleNotifier();
        scale.setValue(1.2);
        QCOMPARE(app.font().pointSizeF(), base * 1.2);
        QCOMPARE(app.navigator()->currentPage()->font().pointSizeF(), base * 1.2);
        scale.setValue(1.0);
        QCOMPARE(app.font().pointSizeF(), base);
    }
};

// The root view is a widget, so this needs the full application object, not the guiless one.
QTEST_MAIN(TstRootApp)
#include "tst_root_app.moc"
