#pragma once

#include "core/async/task_scope.h"
#include "core/normalized_id.h"
#include "core/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

class ChatAppearanceStore;
class ChatDraftStore;
class ChatStore;
class ChatUnreadStore;
class IntegrityProtectedJsonStore;
class MessageStore;
class OskelMailboxSyncService;
class OutboxQueue;
class OutboxService;
class Preferences;
class PushStore;
class SealedRecordReader;
class StarredMessageStore;

// Deletes a chat across every store that holds state for it, recoverably:
// the chat's id is first written into a sealed journal (the preference
// "oskel_chat_deletion_journal_v1"), then the state is removed store by store
// in a fixed order, and the journal is cleared only once the chat record
// itself is gone. The start-up finishes a deletion that the journal still
// names and purges queued sends of chats that no longer exist. While it works
// the mailbox sync and the outbox are stopped, so nothing recreates state of
// the chat; one operation runs at a time. A journal that cannot be read is
// set aside (SetAside), so it never stops the start-up; one whose key or
// secure store does not answer fails the operation and is left as it is.
class ChatDeletionCoordinator
{
public:
    ChatDeletionCoordinator(Preferences &prefs, ChatStore &chats, MessageStore &messages, ChatUnreadStore &unread, ChatDraftStore &drafts,
                            StarredMessageStore &starred, OutboxQueue &outboxQueue, OutboxService &outbox,
                            OskelMailboxSyncService &mailbox, ChatAppearanceStore &appearance, PushStore &push,
                            IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords);
    ChatDeletionCoordinator(const ChatDeletionCoordinator &) = delete;
    ChatDeletionCoordinator &operator=(const ChatDeletionCoordinator &) = delete;

    static QString journalKey() { return QStringLiteral("oskel_chat_deletion_journal_v1"); }
    // The journal holds chat ids of 1 to this many characters (trimmed).
    static constexpr qsizetype kMaxJournalChatIdLength = 1024;

    // True when the chat and all its local state are gone; false for a blank
    // id, when there was nothing to delete, or when a step failed. Never fails.
    QCoro::Task<bool> deleteChat(NormalizedId chatId);
    // Finishes a pending deletion and purges the queued sends of unknown
    // chats; failures reach the caller (at start-up the next start retries).
    QCoro::Task<void> recoverPendingAndOrphanedDeletions();

    // Shutdown: no deletion or recovery starts any more (a call fails with
    // CancelledError); closed() completes once the one under way has ended,
    // without restarting the outbox or the mailbox it stopped.
    void cancel();
    QCoro::Task<void> closed();

    // Tests: called with the step's number (1 to 8) after each removal step;
    // a hook that throws interrupts the deletion there.
    void setAfterStepHookForTests(std::function<void(int step)> hook);

private:
    QCoro::Task<bool> deleteNow(NormalizedId chatId);
    QCoro::Task<void> recoverNow();
    QCoro::Task<std::optional<NormalizedId>> readPendingChatId();
    QCoro::Task<void> writePendingChatId(NormalizedId chatId);
    QCoro::Task<void> clearPendingChatId();
    QCoro::Task<void> completePendingDeletion(NormalizedId chatId);
    QCoro::Task<bool> hasResidualState(NormalizedId chatId);
    void afterStep(int step);
    // What was running before a deletion stopped it, to be restarted after.
    struct RunningServices
    {
        bool outbox = false;
        bool polling = false;
    };
    RunningServices noteRunning() const;
    QCoro::Task<void> stopServices();
    struct RestartOutcome
    {
        std::exception_ptr failure;
    };
    // Restarts what was running; a failure is returned, not thrown, so the
    // mailbox suspension is always released.
    QCoro::Task<RestartOutcome> restartServices(RunningServices running);

    Preferences &m_prefs;
    ChatStore &m_chats;
    MessageStore &m_messages;
    ChatUnreadStore &m_unread;
    ChatDraftStore &m_drafts;
    StarredMessageStore &m_starred;
    OutboxQueue &m_outboxQueue;
    OutboxService &m_outbox;
    OskelMailboxSyncService &m_mailbox;
    ChatAppearanceStore &m_appearance;
    PushStore &m_push;
    IntegrityProtectedJsonStore &m_records;
    SealedRecordReader &m_sealedRecords;
    // The operation chain (the write queue of its skeleton): one deletion or
    // recovery at a time, in call order, each getting its own result or
    // failure.
    StoreSkeleton m_operations{QStringLiteral("the chat deletion journal")};
    std::function<void(int)> m_afterStepHook;
    // Every deletion and recovery asked for, from the call to its end.
    TaskScope m_scope{QStringLiteral("ChatDeletion")};
};
