#pragma once

#include "core/async/completer.h"
#include "core/chat/conversation_connection_state.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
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

    // Collaborators ready for `local` and its `mailbox`, with no random
    // spread, a fixed clock and the test's timer; the test adds the relay
    // (fetch, acknowledge) and whatever else it changes.
    OskelMailboxSyncService::Collaborators collaborators(OskelAddress local, QString mailbox)
    {
        OskelMailboxSyncService::Collaborators c;
        c.ensureReady = []() -> QCoro::Task<bool> { co_return true; };
        c.localAddress = [local] { return std::optional<OskelAddress>(local); };
        c.mailboxId = [mailbox] { return mailbox; };
        c.randomUnit = [] { return 0.0; };
        c.now = [] { return Timestamp::fromMillis(Q_INT64_C(1700000000000), true); };
        c.timer = [this](qint64 ms) -> QCoro::Task<void> {
            m_timerDelays.append(ms);
            Completer<void> fire;
            m_timers.append(fire);
            co_await fire.future();
        };
        return c;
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
