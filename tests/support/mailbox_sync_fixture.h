#pragma once

#include "core/async/completer.h"
#include "core/chat/conversation_connection_state.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "support/mailbox_fakes.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

// The mailbox sync service of a fresh test context over memory stores, with
// the timer it waits on between passes in the test's hands: every wait is
// recorded (m_timerDelays) and lasts until the test fires it. A test class
// derives from it, calls setUpMailboxSync() from init() and
// tearDownMailboxSync() from cleanup().
class MailboxSyncFixture
{
protected:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    QList<qint64> m_timerDelays;
    QList<Completer<void>> m_timers;

    static AppContext &ctx() { return TestSupport::context(); }
    OskelMailboxSyncService &service() { return ctx().oskelMailboxSyncService(); }
    ConversationConnectionPhase phase() { return ctx().conversationConnectionState().phase().value(); }

    void setUpMailboxSync()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        TestSupport::resetContext();
        TestSupport::await(ctx().chatStore().init());
        TestSupport::await(ctx().chatUnreadStore().init());
        TestSupport::await(ctx().messageStore().init());
        m_timerDelays.clear();
        m_timers.clear();
    }
    void tearDownMailboxSync()
    {
        // Paused first, so that the timers fired here start nothing.
        service().pause();
        for (Completer<void> &timer : m_timers)
            timer.complete();
        m_timers.clear();
        TestSupport::resetContext();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // No random spread, a fixed clock and the test's timer.
    OskelMailboxSyncService::Timing timing()
    {
        OskelMailboxSyncService::Timing t;
        t.randomUnit = [] { return 0.0; };
        t.now = [] { return Timestamp::fromMillis(Q_INT64_C(1700000000000), true); };
        t.timer = [this](qint64 ms) -> QCoro::Task<void> {
            m_timerDelays.append(ms);
            Completer<void> fire;
            m_timers.append(fire);
            co_await fire.future();
        };
        return t;
    }

    // The service registered at `local` with its `mailbox`, on timing(), with
    // a relay the test scripts (returned; fetch and acknowledge are the
    // test's to set).
    std::shared_ptr<ScriptedMailboxRelay> useMailbox(OskelAddress local, QString mailbox)
    {
        auto relay = std::make_shared<ScriptedMailboxRelay>();
        service().setRelay(relay);
        service().setRegistration(std::make_shared<FixedMailboxRegistration>(std::move(local), std::move(mailbox)));
        service().setTiming(timing());
        return relay;
    }

    // Fires the pending timer and waits until the pass it starts has ended
    // (it schedules the next timer, or polling stops).
    [[nodiscard]] bool fireTimer()
    {
        if (m_timers.isEmpty())
            return false;
        m_timers.takeLast().complete();
        const qsizetype pending = m_timers.size();
        return QTest::qWaitFor([&] {
            return m_timers.size() > pending || service().isHalted() || service().isInterrupted();
        });
    }
};
