/*
 * Deletes a chat from every store this class is given for it, in a way that survives an
 * interruption. The chat's id is first written to a journal in the preferences, then the stores
 * are cleared one after another, and the journal is removed last; a later deletion or recovery
 * finishes what the journal names. Deletions and recoveries pass through one operation queue,
 * because the journal has room for a single chat. The mailbox and outbox services are stopped
 * around the work and afterwards put back as they were.
 */
#include "core/chat/chat_deletion_coordinator.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "state/outbox_queue.h"
#include "core/oskel/outbox_service.h"
#include "state/stand_ins/push_store.h"
#include "state/starred_message_store.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"

#include <QStringList>
#include <algorithm>

namespace {

const QString kTag = QStringLiteral("ChatDeletion");

// Of an id already normalised.
bool fitsJournal(const QString &chatId)
{
    const qsizetype length = chatId.size();
    return length >= 1 && length <= ChatDeletionCoordinator::kMaxJournalChatIdLength;
}

} // namespace

ChatDeletionCoordinator::ChatDeletionCoordinator(Preferences &prefs, ChatStore &chats, MessageStore &messages, ChatUnreadStore &unread,
                                                 ChatDraftStore &drafts, StarredMessageStore &starred,
                                                 OutboxQueue &outboxQueue, OutboxService &outbox,
                                                 OskelMailboxSyncService &mailbox, ChatAppearanceStore &appearance,
                                                 PushStore &push, IntegrityProtectedJsonStore &records,
                                                 SealedRecordReader &sealedRecords)
    : m_prefs(prefs)
    , m_chats(chats)
    , m_messages(messages)
    , m_unread(unread)
    , m_drafts(drafts)
    , m_starred(starred)
    , m_outboxQueue(outboxQueue)
    , m_outbox(outbox)
    , m_mailbox(mailbox)
    , m_appearance(appearance)
    , m_push(push)
    , m_records(records)
    , m_sealedRecords(sealedRecords)
{
}

// Must be read before stopServices, which changes what it reports. The result decides what
// restartServices brings back, so a service that was idle is not started by a deletion.
ChatDeletionCoordinator::RunningServices ChatDeletionCoordinator::noteRunning() const
{
    return {m_outbox.isRunning(), m_mailbox.isInitialized() && m_mailbox.isActive()};
}

QCoro::Task<void> ChatDeletionCoordinator::stopServices()
{
    co_await m_mailbox.suspendAndDrain();
    co_await m_outbox.stopAndDrain();
}

// A failed outbox start is returned in the outcome, not thrown, so the mailbox suspension is still
// released and the caller decides how much the failure matters.
QCoro::Task<ChatDeletionCoordinator::RestartOutcome> ChatDeletionCoordinator::restartServices(RunningServices running)
{
    RestartOutcome outcome;
    // A program that is closing restarts nothing.
    if (m_scope.isCancelled())
        co_return outcome;
    if (running.outbox) {
        try {
            co_await m_outbox.start();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
    }
    m_mailbox.releaseSyncSuspension(running.polling);
    co_return outcome;
}

// An empty id gives false, but a cancelled scope throws. The tracked operation lives in this
// coroutine until the queued work ends, including the time it waits for its turn.
QCoro::Task<bool> ChatDeletionCoordinator::deleteChat(NormalizedId chatId)
{
    if (chatId.isEmpty())
        co_return false;
    m_scope.throwIfCancelled();
    const TaskScope::Operation operation = m_scope.track();
    co_return co_await m_operations.run<bool>([this, chatId]() { return deleteNow(chatId); });
}

QCoro::Task<void> ChatDeletionCoordinator::recoverPendingAndOrphanedDeletions()
{
    m_scope.throwIfCancelled();
    const TaskScope::Operation operation = m_scope.track();
    co_await m_operations.run<void>([this]() { return recoverNow(); });
}

void ChatDeletionCoordinator::afterStep(int step)
{
    if (m_afterStepHook)
        m_afterStepHook(step);
}

// Work that is already deleting goes on through its steps, since the scope is checked only before
// it begins; it then leaves the services stopped. Work still queued throws when its turn comes.
void ChatDeletionCoordinator::cancel()
{
    m_scope.cancel();
}

QCoro::Task<void> ChatDeletionCoordinator::closed()
{
    co_await m_scope.closed();
}

// Returns true only when the removal ran to its end. False covers both a chat with nothing to
// delete and a failure, which is logged and not thrown.
QCoro::Task<bool> ChatDeletionCoordinator::deleteNow(NormalizedId chatId)
{
    // Queued behind another one when the program began to close.
    m_scope.throwIfCancelled();
    const RunningServices running = noteRunning();
    bool deleted = false;
    try {
        co_await stopServices();
        const std::optional<NormalizedId> pending = co_await readPendingChatId();
        // The journal holds one id, so writing this chat's would erase the other's. If it names A
        // and B is to be deleted, A is finished first and B journalled after it.
        if (pending && pending->value() != chatId.value())
            co_await completePendingDeletion(*pending);
        if (pending && pending->value() == chatId.value()) {
            // An earlier deletion of this chat was interrupted: finish it.
            co_await completePendingDeletion(chatId);
            deleted = true;
        } else {
            // A chat missing from the list may still have drafts, messages or queued entries, so
            // those are looked for before the answer is no.
            bool exists = m_chats.getChat(chatId) != nullptr;
            if (!exists)
                exists = co_await hasResidualState(chatId);
            if (exists) {
                // Written before the first removal: from here on an interruption leaves a record
                // of what has to be finished.
                co_await writePendingChatId(chatId);
                co_await completePendingDeletion(chatId);
                deleted = true;
            }
        }
    } catch (...) {
        OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Chat deletion failed"), QStringLiteral("store"));
        deleted = false;
    }
    // The restart stands after the catch block because a handler cannot contain co_await. Its
    // failure is only logged: the chat's deletion has its own result.
    const RestartOutcome restarted = co_await restartServices(running);
    if (restarted.failure)
        OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Restart after chat deletion failed"), QStringLiteral("outbox"));
    co_return deleted;
}

// Finishes the journalled deletion first, then purges chats that only the outbox still knows.
// Unlike deleteNow it passes failures on, but only after the services have been restarted.
QCoro::Task<void> ChatDeletionCoordinator::recoverNow()
{
    m_scope.throwIfCancelled();
    const RunningServices running = noteRunning();
    std::exception_ptr failure;
    try {
        co_await stopServices();
        const std::optional<NormalizedId> pending = co_await readPendingChatId();
        // This needs no cleanly loaded lists, since the journal names the chat outright.
        if (pending)
            co_await completePendingDeletion(*pending);
        // A history or chat list that did not load cleanly does not show
        // which chats exist: then nothing is purged.
        if (m_chats.loadedCleanly() && m_messages.loadedCleanly()) {
            const QList<OutboxEntry> entries = co_await m_outboxQueue.loadAll();
            QStringList orphaned;
            for (const OutboxEntry &entry : entries) {
                const NormalizedId id(entry.chatId);
                if (!id.isEmpty() && !m_chats.getChat(id))
                    orphaned.append(id);
            }
            // With queued entries for A, B, B and only A in the chat list, B is left once. Sorting
            // makes the order independent of the queue's.
            orphaned.removeDuplicates();
            std::sort(orphaned.begin(), orphaned.end());
            for (const QString &orphan : orphaned) {
                const NormalizedId id(orphan);
                if (!fitsJournal(id)) {
                    // Journalling it would fail every start; leave it queued.
                    OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Orphaned outbox chat skipped"), QStringLiteral("invalid_id"));
                    continue;
                }
                // Each round ends with the journal cleared, so the next id does not overwrite an
                // unfinished one.
                co_await writePendingChatId(id);
                co_await completePendingDeletion(id);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const RestartOutcome restarted = co_await restartServices(running);
    // A failure of the recovery itself takes precedence over one of the restart.
    if (failure)
        std::rethrow_exception(failure);
    if (restarted.failure)
        std::rethrow_exception(restarted.failure);
}

// Gives the journalled id, or nothing when the journal is absent, blank or set aside as damaged.
// An exception from opening the record passes through, so a journal that merely cannot be opened
// now is kept in place.
QCoro::Task<std::optional<NormalizedId>> ChatDeletionCoordinator::readPendingChatId()
{
    Preferences &prefs = m_prefs;
    const std::optional<PreferenceValue> value = prefs.get(journalKey());
    if (!value)
        co_return std::nullopt;
    const QString *text = std::get_if<QString>(&*value);
    if (text && text->trimmed().isEmpty())
        co_return std::nullopt;
    // A journal whose key or secure store does not answer fails here.
    const SealedRecordReader::Result opened =
        text ? co_await m_sealedRecords.open(*text, journalKey()) : SealedRecordReader::Result{};
    if (opened.outcome == SealedRecordReader::Result::Opened) {
        const Json &journal = opened.record;
        // Only the exact shape written by writePendingChatId is accepted: two keys, version 1 and
        // a string id. An additional key makes the journal count as damaged.
        if (journal.size() == 2 && journal.contains("version") && journal.contains("chatId")) {
            const Json &version = journal["version"];
            const Json &chatId = journal["chatId"];
            if (version.is_number_integer() && version.get<qint64>() == 1 && chatId.is_string()) {
                const NormalizedId id(JsonCodec::toQString(chatId));
                if (fitsJournal(id))
                    co_return id;
            }
        }
    }
    // A journal that cannot be read would stop every later start: it is kept
    // aside, and the deletion it named is left as far as it came.
    OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Unreadable deletion journal set aside"), QStringLiteral("damaged"));
    co_await SetAside::preference(prefs, journalKey(), *value);
    co_return std::nullopt;
}

// Replaces whatever the journal held, so callers first finish a pending deletion.
QCoro::Task<void> ChatDeletionCoordinator::writePendingChatId(NormalizedId chatId)
{
    // The reader refuses ids outside the bound; a journal it cannot read
    // would fail every later start, so such an id is never written.
    if (!fitsJournal(chatId))
        throw ArgumentError(QStringLiteral("Chat id cannot be recorded for deletion."));
    Json journal = Json::object();
    journal["version"] = 1;
    journal["chatId"] = JsonCodec::str(chatId);
    co_await m_records.writePreference(m_prefs, journalKey(), journal);
}

QCoro::Task<void> ChatDeletionCoordinator::clearPendingChatId()
{
    co_await m_prefs.remove(journalKey());
}

// A step that throws ends the run with the journal still in place, and the next run starts again
// at the drafts. If the fifth step fails, the first four are repeated, so each removal must accept
// a chat whose data is already gone. A new store belongs before clearPendingChatId, or an
// interruption could leave its data behind.
QCoro::Task<void> ChatDeletionCoordinator::completePendingDeletion(NormalizedId chatId)
{
    co_await m_drafts.removeChat(chatId);
    afterStep(1);
    co_await m_starred.removeChat(chatId);
    afterStep(2);
    co_await m_outboxQueue.removeChat(chatId);
    afterStep(3);
    co_await m_messages.removeChatMessages(chatId);
    afterStep(4);
    co_await m_unread.removeChatState(chatId);
    afterStep(5);
    co_await m_appearance.removeChatState(chatId);
    afterStep(6);
    co_await m_push.removeChatState(chatId);
    afterStep(7);
    // The chat's own record goes after its data, so an interrupted deletion can still find the
    // chat in the list.
    co_await m_chats.removeChatRecordForDeletion(chatId);
    afterStep(8);
    co_await clearPendingChatId();
}

// Stops at the first trace found, asking the stores that answer directly before those that have to
// be awaited. A store left out here would let deleteNow report nothing to delete while its data
// remains.
QCoro::Task<bool> ChatDeletionCoordinator::hasResidualState(NormalizedId chatId)
{
    if (!m_messages.getMessagesForChat(chatId).isEmpty())
        co_return true;
    if (m_appearance.getForChat(chatId) || m_unread.unreadForChat(chatId) >= 1)
        co_return true;
    if (m_push.isMuted(chatId))
        co_return true;
    if (!(co_await m_drafts.read(chatId)).isEmpty())
        co_return true;
    if (co_await m_starred.hasChatState(chatId))
        co_return true;
    const QList<OutboxEntry> entries = co_await m_outboxQueue.loadAll();
    co_return std::any_of(entries.cbegin(), entries.cend(),
                          [&chatId](const OutboxEntry &entry) { return entry.key().chatId == chatId.value(); });
}

// The hook receives 1 to 8 after the matching removal. One that throws stops the deletion there
// with the journal kept, just as a failing store would; an empty function turns it off.
void ChatDeletionCoordinator::setAfterStepHookForTests(std::function<void(int step)> hook)
{
    m_afterStepHook = std::move(hook);
}
