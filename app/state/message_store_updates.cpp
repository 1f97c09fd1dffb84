// Send marks, cancellation, receipts, text edits and reactions.

#include "state/message_store.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "state/media_storage.h"
#include "state/message_store_buffers.h"
#include "state/voice_note_storage.h"

#include <algorithm>

using namespace MessageStoreDetail;

namespace {

// A delivered or read mark proves the sending as well as submittedAt does, so a message with only
// a receipt also counts as sent.
bool sendCompleted(const ChatMessage &message)
{
    return message.submittedAt() || message.deliveredAt() || message.readAt();
}

// The first message in list order of chat `chatId` whose id or protocol
// message id is `messageId` and that `accepts`.
template<typename Accept>
ChatMessagePtr firstNamed(const State &s, const QString &chatId, const QString &messageId, const Accept &accepts)
{
    // One name can be a message id or a protocol message id, so both groups are searched. The chat
    // id and name are used as given, so callers that accept untrimmed input must trim them first.
    const MessageKey key{chatId, messageId};
    // Gives null when nothing in the group is accepted; `earlier` then takes the result of the
    // other group.
    const auto firstOf = [&](const MessageIndex::Group &group) {
        const auto it = std::find_if(group.begin(), group.end(), [&](const ChatMessagePtr &m) { return accepts(*m); });
        return it == group.end() ? ChatMessagePtr() : *it;
    };
    return MessageIndex::earlier(s.current(), firstOf(s.index.withKey(key)), firstOf(s.index.withProtocolKey(key)));
}

// Leaves the original record untouched, so it can still be handed to publishChange as the one
// being replaced.
ChatMessagePtr withChanges(const ChatMessagePtr &message, const ChatMessage::Changes &changes)
{
    return std::make_shared<const ChatMessage>(message->copyWith(changes));
}

} // namespace

// Puts an unsent message at the start of its sending: the marks, count and error of earlier
// attempts are dropped. Returns false for an unknown message or one already sent.
QCoro::Task<bool> MessageStore::markQueued(QString chatId, QString messageId, std::optional<Timestamp> queuedAt)
{
    const ChatMessagePtr message = d->getMessage(chatId, messageId);
    if (!message || sendCompleted(*message))
        co_return false;
    co_return co_await replaceMessage(withChanges(message, {.queuedAt = queuedAt ? *queuedAt : Timestamp::now(),
                                                             .retryingAt = std::nullopt,
                                                             .failedAt = std::nullopt,
                                                             .retryCount = std::nullopt,
                                                                             .lastSendError = std::nullopt}));
}

// The attempt count comes from the caller and is not counted up here. While retryingAt is set,
// cancelUnsubmittedMessage refuses the message.
QCoro::Task<bool> MessageStore::markRetrying(QString chatId, QString messageId, qint64 retryCount, Timestamp retryingAt)
{
    const ChatMessagePtr message = d->getMessage(chatId, messageId);
    // A late retry never takes a sent message back.
    if (!message || sendCompleted(*message))
        co_return false;
    co_return co_await replaceMessage(withChanges(message, {.retryingAt = retryingAt,
                                                             .failedAt = std::nullopt,
                                                             .retryCount = retryCount,
                                                                             .lastSendError = std::nullopt}));
}

QCoro::Task<bool> MessageStore::markSubmitted(QString chatId, QString messageId, Timestamp submittedAt)
{
    // There is no sendCompleted check here, unlike in the other marks: a receipt can come before
    // the confirmation of sending, and the message must still get its submission time.
    const ChatMessagePtr message = d->getMessage(chatId, messageId);
    if (!message)
        co_return false;
    co_return co_await replaceMessage(withChanges(message, {.queuedAt = std::nullopt,
                                                             .retryingAt = std::nullopt,
                                                             .failedAt = std::nullopt,
                                                             .submittedAt = submittedAt,
                                                                             .lastSendError = std::nullopt}));
}

// Ends the attempt by dropping retryingAt, which also lets cancelUnsubmittedMessage accept the
// message again. The queue mark is not touched.
QCoro::Task<bool> MessageStore::markFailed(QString chatId, QString messageId, QString error, qint64 retryCount,
                                           std::optional<Timestamp> failedAt)
{
    const ChatMessagePtr message = d->getMessage(chatId, messageId);
    // A late failure never takes a sent message back.
    if (!message || sendCompleted(*message))
        co_return false;
    // A blank error is stored as no error text; failedAt alone then shows the failure.
    const QString text = error.trimmed();
    co_return co_await replaceMessage(withChanges(message, {.retryingAt = std::nullopt,
                                                             .failedAt = failedAt ? *failedAt : Timestamp::now(),
                                                             .retryCount = retryCount,
                                                             .lastSendError = text.isEmpty() ? std::optional<QString>() : std::optional<QString>(text)}));
}

// Removes the message on the queue first and cleans up its files afterwards. An unknown key is no
// error and simply returns, while a message that cannot be cancelled makes this throw a
// StateError.
QCoro::Task<void> MessageStore::cancelUnsubmittedMessage(QString chatId, QString messageId)
{
    const StatePtr shared = d;
    const ChatMessagePtr cancelled = co_await shared->queue.run<ChatMessagePtr>([shared, chatId, messageId]() -> QCoro::Task<ChatMessagePtr> {
        State &s = *shared;
        // The list in memory may not be the whole history then, and the cancellation writes that
        // list to the store.
        if (!s.loadedCleanly)
            throw StateError(QStringLiteral("Message history is unavailable."));
        // Same pattern as in addIncomingMessage: write a changed copy, and publish it only if the
        // list did not change meanwhile.
        for (;;) {
            const quint64 version = s.listVersion;
            const MessageIndex::Group &group = s.index.withKey(MessageKey{chatId, messageId});
            if (group.isEmpty())
                co_return ChatMessagePtr();
            // With two messages under one key it is unclear which one is meant, so neither is
            // removed.
            if (group.size() > 1)
                throw StateError(QStringLiteral("More than one message has this id."));
            // Holds the record itself, because the group reference may no longer be valid after
            // the write below.
            const ChatMessagePtr target = group.first();
            // Checked again in every round, so a message that began sending during the write is
            // refused in the next one.
            if (target->submittedAt() || target->deliveredAt() || target->readAt() || target->retryingAt())
                throw StateError(QStringLiteral("This message has already started sending."));
            // Only this copy loses the message; the published list keeps it until the write has
            // succeeded.
            MessageList list = s.current();
            list.removeOne(target);

            std::exception_ptr writeError;
            try {
                if (!co_await writeStoredList(shared, list))
                    throw StateError(QStringLiteral("Could not save cancellation."));
            } catch (...) {
                writeError = std::current_exception();
            }
            if (writeError) {
                // Saves the list from memory, which still has the message, over whatever the
                // failed write left.
                co_await persistMessages(shared);
                std::rethrow_exception(writeError);
            }
            if (version != s.listVersion)
                continue;

            // Edits buffered for this message have nothing left to apply to. The loop runs over a
            // copy of the keys because it removes entries from the map.
            for (const QString &key : QList<QString>(s.edits.keys())) {
                if (s.edits.value(key)->matches(*target))
                    s.edits.remove(key);
            }
            s.publishChange(std::move(list), {target}, {});
            co_return target;
        }
    });
    if (!cancelled)
        co_return;

    // Taken after the removal, so the cancelled message does not count as a user of its own files.
    // A file that another message still refers to stays.
    const MessageList remaining = shared->current();
    const QString attachmentId = cancelled->attachmentId().value_or(QString()).trimmed();
    // The cancellation is already stored at this point, so a failed deletion must not reach the
    // caller as a failed cancellation. Separate try blocks let the voice file be tried even if the
    // attachment could not be deleted.
    try {
        if (shared->mediaStorage && !attachmentId.isEmpty()
            && !attachmentStillReferenced(remaining, attachmentId, cancelled->attachmentPath()))
            co_await shared->mediaStorage->deleteEncryptedAttachment(attachmentId, cancelled->attachmentPath());
    } catch (...) {
        // The file stays; the storage manager finds it later.
    }
    try {
        if (shared->voiceNoteStorage && cancelled->isVoiceNote()
            && !voiceStillReferenced(remaining, cancelled->id(), cancelled->voicePath()))
            co_await shared->voiceNoteStorage->deleteOwnedFile(cancelled->id(), cancelled->voiceMime(),
                                                               cancelled->voicePath());
    } catch (...) {
        // As above.
    }
}

namespace {

// What a receipt or reaction changed in memory: the result, and which
// saves it needs.
struct InMemoryChange
{
    // What the caller reports. It is also true when the message already had the requested state
    // and nothing was changed.
    bool result = false;
    bool listChanged = false;
    // Set both when a receipt is put into the buffer and when one may have been taken out, as
    // either needs the buffer saved.
    bool receiptsChanged = false;
};

// The common part of the saving and the memory-only variant. It never waits, so the lookup and the
// change belong to the same state.
InMemoryChange applyReceiptInMemory(State &s, const QString &chatId, std::optional<ReceiptKind> receipt,
                                    const QString &messageId, const Timestamp &at)
{
    const MessageKey key{chatId.trimmed(), messageId.trimmed()};
    if (key.chatId.isEmpty() || key.messageId.isEmpty() || !receipt)
        return {};

    // Only an own message of the receipt's own chat: a receipt from one
    // conversation never marks a message of another.
    const MessageIndex::Group &group = s.index.withKey(key);
    const auto it = std::find_if(group.begin(), group.end(), [&](const ChatMessagePtr &m) { return s.isSelfSender(m->senderId()); });
    if (it == group.end()) {
        // The message may still be on its way. The receipt waits under its key until
        // applyPendingReceipts runs for that message, and the result stays false because nothing
        // has been marked yet.
        bufferReceipt(s, key, *receipt, at);
        return {false, false, true};
    }

    const ChatMessagePtr message = *it;
    // The first time recorded stays, and any receipt for the message implies delivery. A read
    // receipt at 50 on an unmarked message sets both times to 50, and a second one at 60 changes
    // nothing.
    const Timestamp deliveredAt = message->deliveredAt() ? *message->deliveredAt() : at;
    const std::optional<Timestamp> readAt = *receipt == ReceiptKind::Read && !message->readAt()
                                                ? std::optional<Timestamp>(at)
                                                : message->readAt();
    // A repeated receipt ends here as a success, without a new record or a save.
    if (message->deliveredAt() == deliveredAt && message->readAt() == readAt)
        return {true, false, false};
    const ChatMessagePtr marked = std::make_shared<const ChatMessage>(message->copyWith({.deliveredAt = deliveredAt, .readAt = readAt}));
    MessageList list = s.current();
    replaceSorted(list, message, marked);
    s.publishChange(std::move(list), {message}, {marked});
    // The message now carries the marks itself, so nothing needs to wait under its key.
    s.receipts.remove(key);
    return {true, true, true};
}

} // namespace

QCoro::Task<bool> MessageStore::applyReceipt(QString chatId, QString kind, QString messageId, Timestamp at)
{
    // Text that names no known kind is refused here, before any state is touched.
    const std::optional<ReceiptKind> receipt = receiptKindFromText(kind);
    if (!receipt)
        co_return false;
    co_return co_await applyReceipt(std::move(chatId), *receipt, std::move(messageId), at);
}

QCoro::Task<bool> MessageStore::applyReceipt(QString chatId, ReceiptKind kind, QString messageId, Timestamp at)
{
    const StatePtr s = d;
    // The change is complete in memory before the first wait. The flags then limit the saving to
    // what changed: a buffered receipt, for example, does not cause the list to be saved.
    const InMemoryChange change = applyReceiptInMemory(*s, chatId, kind, messageId, at);
    if (change.listChanged)
        co_await save(s);
    if (change.receiptsChanged)
        co_await saveReceipts(s);
    co_return change.result;
}

bool MessageStore::applyReceiptUnsaved(QString chatId, ReceiptKind kind, QString messageId, Timestamp at)
{
    const InMemoryChange change = applyReceiptInMemory(*d, chatId, kind, messageId, at);
    // One count covers both the list and the receipts, because saveUnsaved writes them together.
    if (change.listChanged || change.receiptsChanged)
        ++d->unsavedChanges;
    return change.result;
}

// Applies the edit to its message, or keeps it for later if the message is not there yet and the
// caller allows that. True means applied or accepted for waiting, so callers cannot tell the two
// apart by the result.
QCoro::Task<bool> MessageStore::applyTextEdit(QString chatId, QString messageId, QString senderId, QString body,
                                              QString editId, Timestamp editedAt, bool bufferIfMissing, bool pending)
{
    // Normalised once here, so that matching, the buffer key and the comparison of times all work
    // on the same form.
    PendingTextEdit edit{chatId.trimmed(), messageId.trimmed(), senderId.trimmed(), body.trimmed(),
                         editId.trimmed(), editedAt.toUtc(), pending};
    if (!edit.isValid())
        co_return false;

    const StatePtr shared = d;
    co_return co_await shared->queue.run<bool>([shared, edit, bufferIfMissing]() -> QCoro::Task<bool> {
        State &s = *shared;
        // Edit::matches picks the message, so one with the right id that the edit does not fit is
        // passed over and dealt with below.
        const ChatMessagePtr message = firstNamed(s, edit.chatId, edit.messageId, [&](const ChatMessage &m) { return edit.matches(m); });
        if (message) {
            // Only text messages can be edited, and an edit dated before its message is refused.
            if (message->messageType() != MessageType::Text || edit.editedAt.isBefore(message->createdAt()))
                co_return false;
            const ChatMessagePtr edited = edit.apply(message);
            // The same pointer means the edit left the message as it was. Nothing is published
            // then, but the save below still runs.
            if (edited != message) {
                MessageList list = s.current();
                replaceSorted(list, message, edited);
                s.publishChange(std::move(list), {message}, {edited});
            }
            co_await persistMessages(shared);
            co_return true;
        }
        // Only a message's author can edit it.
        const bool otherAuthor = firstNamed(s, edit.chatId, edit.messageId, [](const ChatMessage &) { return true; }) != nullptr;
        // Waiting makes sense only when no message has this name. If one exists but did not match,
        // a later arrival would not make the edit valid.
        if (otherAuthor || !bufferIfMissing)
            co_return false;
        const QString key = edit.key();
        const auto existing = s.edits.value(key);
        // The limit applies to new keys only; with a full buffer, an edit that is already waiting
        // can still be replaced by a newer one.
        if (!existing && s.edits.size() >= kMaxPendingEdits)
            co_return false;
        // One edit is kept for each key, the one that compares higher. An older or equal edit is
        // dropped, and the call still returns true because a newer one is waiting.
        if (!existing || edit.compareTo(*existing) > 0)
            s.edits.set(key, std::make_shared<const PendingTextEdit>(edit));
        co_await persistPendingEdits(shared);
        co_return true;
    });
}

QCoro::Task<void> MessageStore::markTextEditSubmitted(QString chatId, QString editId, QString editTargetMessageId)
{
    const StatePtr shared = d;
    co_await shared->queue.run<void>([shared, chatId, editId, editTargetMessageId]() -> QCoro::Task<void> {
        // The message must still show this very edit as pending. If a newer edit has replaced it,
        // a late confirmation of the old one finds nothing, and the newer one stays pending.
        const ChatMessagePtr message = firstNamed(*shared, chatId, editTargetMessageId, [&](const ChatMessage &m) {
            return m.editId() == editId && m.editPending();
        });
        if (!message)
            co_return;
        const ChatMessagePtr sent = std::make_shared<const ChatMessage>(message->copyWith({.editPending = false}));
        MessageList list = shared->current();
        replaceSorted(list, message, sent);
        shared->publishChange(std::move(list), {message}, {sent});
        co_await persistMessages(shared);
    });
}

namespace {

// The common part of the saving and the memory-only variant, like applyReceiptInMemory for
// receipts. It does not buffer: a reaction to an unknown message is dropped and gives false.
InMemoryChange applyReactionInMemory(State &s, std::optional<ReactionAction> act, const QString &chatId,
                                     const QString &emoji, const QString &messageId, const Timestamp &at,
                                     const QString &senderId)
{
    const QString chat = chatId.trimmed();
    const QString id = messageId.trimmed();
    const QString sender = senderId.trimmed();
    const QString symbol = emoji.trimmed();
    if (chat.isEmpty() || id.isEmpty() || sender.isEmpty() || symbol.isEmpty() || !act)
        return {};

    // Accepts every message with this name, since a reaction, unlike an edit, may come from
    // someone other than the author.
    const ChatMessagePtr message = firstNamed(s, chat, id, [](const ChatMessage &) { return true; });
    if (!message)
        return {};
    const QList<MessageReaction> &old = message->reactions();
    // A reaction is identified by sender and emoji together, so one sender can have several
    // different emojis on a message, but each only once.
    const auto isThis = [&](const MessageReaction &r) { return r.senderId() == sender && r.emoji() == symbol; };
    const bool present = std::any_of(old.cbegin(), old.cend(), isThis);
    // Covers both cases without effect: adding a reaction that is there, and removing one that is
    // not. Both count as success and cause no save.
    if ((*act == ReactionAction::Add) == present)
        return {true, false, false};

    QList<MessageReaction> reactions;
    // For a removal this is the whole change. For an addition it copies every entry, because the
    // check above made sure that the reaction is not among them.
    for (const MessageReaction &r : old) {
        if (!isThis(r))
            reactions.append(r);
    }
    if (*act == ReactionAction::Add) {
        reactions.append(MessageReaction(symbol, sender, at));
        // A reaction can arrive after ones made later, so appending alone is not enough: with
        // times 10 and 30, a new one at 20 ends up between them. The sort is stable, so a new one
        // at 10 goes behind the existing one at 10.
        std::stable_sort(reactions.begin(), reactions.end(), [](const MessageReaction &a, const MessageReaction &b) {
            return a.createdAt().isBefore(b.createdAt());
        });
    }
    const ChatMessagePtr reacted = std::make_shared<const ChatMessage>(message->copyWith({.reactions = reactions}));
    MessageList list = s.current();
    replaceSorted(list, message, reacted);
    s.publishChange(std::move(list), {message}, {reacted});
    return {true, true, false};
}

} // namespace

QCoro::Task<bool> MessageStore::applyReaction(QString action, QString chatId, QString emoji, QString messageId,
                                              Timestamp at, QString senderId)
{
    // Text that names no known action gives false here and never reaches the state.
    const std::optional<ReactionAction> act = reactionActionFromText(action);
    if (!act)
        co_return false;
    co_return co_await applyReaction(*act, std::move(chatId), std::move(emoji), std::move(messageId), at,
                                     std::move(senderId));
}

QCoro::Task<bool> MessageStore::applyReaction(ReactionAction action, QString chatId, QString emoji,
                                              QString messageId, Timestamp at, QString senderId)
{
    const StatePtr s = d;
    const InMemoryChange change = applyReactionInMemory(*s, action, chatId, emoji, messageId, at, senderId);
    // Reactions touch only the list, so there is no save of the receipts here.
    if (change.listChanged)
        co_await save(s);
    co_return change.result;
}

bool MessageStore::applyReactionUnsaved(ReactionAction action, QString chatId, QString emoji, QString messageId, Timestamp at,
                                        QString senderId)
{
    const InMemoryChange change = applyReactionInMemory(*d, action, chatId, emoji, messageId, at, senderId);
    // A repeated reaction changes nothing and leaves the count alone, so it does not make
    // saveUnsaved write.
    if (change.listChanged)
        ++d->unsavedChanges;
    return change.result;
}
