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

bool sendCompleted(const ChatMessage &message)
{
    return message.submittedAt() || message.deliveredAt() || message.readAt();
}

// The first message in list order of chat `chatId` whose id or protocol
// message id is `messageId` and that `accepts`.
template<typename Accept>
ChatMessagePtr firstNamed(const QString &chatId, const QString &messageId, const Accept &accepts)
{
    const MessageKey key{chatId, messageId};
    const auto firstOf = [&](const MessageIndex::Group &group) {
        const auto it = std::find_if(group.begin(), group.end(), [&](const ChatMessagePtr &m) { return accepts(*m); });
        return it == group.end() ? ChatMessagePtr() : *it;
    };
    return MessageIndex::earlier(current(), firstOf(index().withKey(key)), firstOf(index().withProtocolKey(key)));
}

QCoro::Task<bool> replaceWith(const ChatMessagePtr &message, const ChatMessage::Changes &changes)
{
    co_return co_await MessageStore::replaceMessage(std::make_shared<const ChatMessage>(message->copyWith(changes)));
}

} // namespace

QCoro::Task<bool> MessageStore::markQueued(QString chatId, QString messageId, std::optional<Timestamp> queuedAt)
{
    const ChatMessagePtr message = getMessage(chatId, messageId);
    if (!message || sendCompleted(*message))
        co_return false;
    co_return co_await replaceWith(message, {.queuedAt = queuedAt ? *queuedAt : Timestamp::now(),
                                             .retryingAt = std::nullopt,
                                             .failedAt = std::nullopt,
                                             .retryCount = std::nullopt,
                                             .lastSendError = std::nullopt});
}

QCoro::Task<bool> MessageStore::markRetrying(QString chatId, QString messageId, qint64 retryCount, Timestamp retryingAt)
{
    const ChatMessagePtr message = getMessage(chatId, messageId);
    // A late retry never takes a sent message back.
    if (!message || sendCompleted(*message))
        co_return false;
    co_return co_await replaceWith(message, {.retryingAt = retryingAt,
                                             .failedAt = std::nullopt,
                                             .retryCount = retryCount,
                                             .lastSendError = std::nullopt});
}

QCoro::Task<bool> MessageStore::markSubmitted(QString chatId, QString messageId, Timestamp submittedAt)
{
    const ChatMessagePtr message = getMessage(chatId, messageId);
    if (!message)
        co_return false;
    co_return co_await replaceWith(message, {.queuedAt = std::nullopt,
                                             .retryingAt = std::nullopt,
                                             .failedAt = std::nullopt,
                                             .submittedAt = submittedAt,
                                             .lastSendError = std::nullopt});
}

QCoro::Task<bool> MessageStore::markFailed(QString chatId, QString messageId, QString error, qint64 retryCount,
                                           std::optional<Timestamp> failedAt)
{
    const ChatMessagePtr message = getMessage(chatId, messageId);
    // A late failure never takes a sent message back.
    if (!message || sendCompleted(*message))
        co_return false;
    const QString text = error.trimmed();
    co_return co_await replaceWith(message, {.retryingAt = std::nullopt,
                                             .failedAt = failedAt ? *failedAt : Timestamp::now(),
                                             .retryCount = retryCount,
                                             .lastSendError = text.isEmpty() ? std::optional<QString>() : std::optional<QString>(text)});
}

QCoro::Task<void> MessageStore::cancelUnsubmittedMessage(QString chatId, QString messageId)
{
    const ChatMessagePtr cancelled = co_await state().queue.run<ChatMessagePtr>([chatId, messageId]() -> QCoro::Task<ChatMessagePtr> {
        const std::shared_ptr<State> shared = sharedState();
        State &s = *shared;
        if (!s.loadedCleanly)
            throw StateError(QStringLiteral("Message history is unavailable."));
        for (;;) {
            const quint64 version = s.listVersion;
            const MessageIndex::Group &group = index().withKey(MessageKey{chatId, messageId});
            if (group.isEmpty())
                co_return ChatMessagePtr();
            if (group.size() > 1)
                throw StateError(QStringLiteral("More than one message has this id."));
            const ChatMessagePtr target = group.first();
            if (target->submittedAt() || target->deliveredAt() || target->readAt() || target->retryingAt())
                throw StateError(QStringLiteral("This message has already started sending."));
            MessageList list = current();
            list.removeOne(target);

            std::exception_ptr writeError;
            try {
                if (!co_await writeStoredList(list))
                    throw StateError(QStringLiteral("Could not save cancellation."));
            } catch (...) {
                writeError = std::current_exception();
            }
            if (writeError) {
                co_await persistMessages();
                std::rethrow_exception(writeError);
            }
            if (version != s.listVersion)
                continue;

            for (const QString &key : QList<QString>(s.edits.keys())) {
                if (s.edits.value(key)->matches(*target))
                    s.edits.remove(key);
            }
            publishChange(std::move(list), {target}, {});
            co_return target;
        }
    });
    if (!cancelled)
        co_return;

    const MessageList remaining = current();
    const QString attachmentId = cancelled->attachmentId().value_or(QString()).trimmed();
    try {
        if (!attachmentId.isEmpty() && !attachmentStillReferenced(remaining, attachmentId, cancelled->attachmentPath()))
            co_await MediaStorage::deleteEncryptedAttachment(attachmentId, cancelled->attachmentPath());
    } catch (...) {
        // The file stays; the storage manager finds it later.
    }
    try {
        if (cancelled->isVoiceNote() && !voiceStillReferenced(remaining, cancelled->id(), cancelled->voicePath()))
            co_await VoiceNoteStorage::deleteOwnedFile(cancelled->id(), cancelled->voiceMime(), cancelled->voicePath());
    } catch (...) {
        // As above.
    }
}

QCoro::Task<bool> MessageStore::applyReceipt(QString chatId, QString kind, QString messageId, Timestamp at)
{
    const QString chat = chatId.trimmed();
    const QString id = messageId.trimmed();
    const QString k = kind.trimmed().toLower();
    if (chat.isEmpty() || id.isEmpty() || (k != QLatin1String("delivered") && k != QLatin1String("read")))
        co_return false;

    // Only an own message of the receipt's own chat: a receipt from one
    // conversation never marks a message of another.
    const MessageIndex::Group &group = index().withKey(MessageKey{chat, id});
    const auto it = std::find_if(group.begin(), group.end(), [](const ChatMessagePtr &m) { return isSelfSender(m->senderId()); });
    if (it == group.end()) {
        bufferReceipt(chat, id, k, at);
        co_await saveReceipts();
        co_return false;
    }

    const ChatMessagePtr message = *it;
    const Timestamp deliveredAt = message->deliveredAt() ? *message->deliveredAt() : at;
    const std::optional<Timestamp> readAt = k == QLatin1String("read") && !message->readAt() ? std::optional<Timestamp>(at)
                                                                                             : message->readAt();
    if (message->deliveredAt() == deliveredAt && message->readAt() == readAt)
        co_return true;
    const ChatMessagePtr marked = std::make_shared<const ChatMessage>(message->copyWith({.deliveredAt = deliveredAt, .readAt = readAt}));
    MessageList list = current();
    replaceSorted(list, message, marked);
    publishChange(std::move(list), {message}, {marked});
    state().receipts.remove(receiptKey(chat, id));
    co_await save();
    co_await saveReceipts();
    co_return true;
}

QCoro::Task<bool> MessageStore::applyTextEdit(QString chatId, QString messageId, QString senderId, QString body,
                                              QString editId, Timestamp editedAt, bool bufferIfMissing, bool pending)
{
    PendingTextEdit edit{chatId.trimmed(), messageId.trimmed(), senderId.trimmed(), body.trimmed(),
                         editId.trimmed(), editedAt.toUtc(), pending};
    if (!edit.isValid())
        co_return false;

    co_return co_await state().queue.run<bool>([edit, bufferIfMissing]() -> QCoro::Task<bool> {
        const std::shared_ptr<State> shared = sharedState();
        State &s = *shared;
        const ChatMessagePtr message = firstNamed(edit.chatId, edit.messageId, [&](const ChatMessage &m) { return edit.matches(m); });
        if (message) {
            if (message->type() != QLatin1String("text") || edit.editedAt.isBefore(message->createdAt()))
                co_return false;
            const ChatMessagePtr edited = edit.apply(message);
            if (edited != message) {
                MessageList list = current();
                replaceSorted(list, message, edited);
                publishChange(std::move(list), {message}, {edited});
            }
            co_await persistMessages();
            co_return true;
        }
        // Only a message's author can edit it.
        const bool otherAuthor = firstNamed(edit.chatId, edit.messageId, [](const ChatMessage &) { return true; }) != nullptr;
        if (otherAuthor || !bufferIfMissing)
            co_return false;
        const QString key = edit.key();
        const auto existing = s.edits.value(key);
        if (!existing && s.edits.size() >= kMaxPendingEdits)
            co_return false;
        if (!existing || edit.compareTo(*existing) > 0)
            s.edits.set(key, std::make_shared<const PendingTextEdit>(edit));
        co_await persistPendingEdits();
        co_return true;
    });
}

QCoro::Task<void> MessageStore::markTextEditSubmitted(QString chatId, QString editId, QString editTargetMessageId)
{
    co_await state().queue.run<void>([chatId, editId, editTargetMessageId]() -> QCoro::Task<void> {
        const ChatMessagePtr message = firstNamed(chatId, editTargetMessageId, [&](const ChatMessage &m) {
            return m.editId() == editId && m.editPending();
        });
        if (!message)
            co_return;
        const ChatMessagePtr sent = std::make_shared<const ChatMessage>(message->copyWith({.editPending = false}));
        MessageList list = current();
        replaceSorted(list, message, sent);
        publishChange(std::move(list), {message}, {sent});
        co_await persistMessages();
    });
}

QCoro::Task<bool> MessageStore::applyReaction(QString action, QString chatId, QString emoji, QString messageId,
                                              Timestamp at, QString senderId)
{
    const QString chat = chatId.trimmed();
    const QString id = messageId.trimmed();
    const QString sender = senderId.trimmed();
    const QString symbol = emoji.trimmed();
    const QString act = action.trimmed().toLower();
    if (chat.isEmpty() || id.isEmpty() || sender.isEmpty() || symbol.isEmpty()
        || (act != QLatin1String("add") && act != QLatin1String("remove")))
        co_return false;

    const ChatMessagePtr message = firstNamed(chat, id, [](const ChatMessage &) { return true; });
    if (!message)
        co_return false;
    const QList<MessageReaction> &old = message->reactions();
    const auto isThis = [&](const MessageReaction &r) { return r.senderId() == sender && r.emoji() == symbol; };
    const bool present = std::any_of(old.cbegin(), old.cend(), isThis);
    if ((act == QLatin1String("add")) == present)
        co_return true;

    QList<MessageReaction> reactions;
    for (const MessageReaction &r : old) {
        if (!isThis(r))
            reactions.append(r);
    }
    if (act == QLatin1String("add")) {
        reactions.append(MessageReaction(symbol, sender, at));
        std::stable_sort(reactions.begin(), reactions.end(), [](const MessageReaction &a, const MessageReaction &b) {
            return a.createdAt().isBefore(b.createdAt());
        });
    }
    const ChatMessagePtr reacted = std::make_shared<const ChatMessage>(message->copyWith({.reactions = reactions}));
    MessageList list = current();
    replaceSorted(list, message, reacted);
    publishChange(std::move(list), {message}, {reacted});
    co_await save();
    co_return true;
}
