// Adding, replacing and removing messages.

#include "state/message_store.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "state/media_storage.h"
#include "state/message_store_buffers.h"
#include "state/voice_note_storage.h"

using namespace MessageStoreDetail;

namespace {

std::optional<QString> trimmedOrAbsent(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// The message a new own or incoming message becomes, or none when the input
// is refused.
std::optional<ChatMessage::Fields> buildFields(const QString &chatId, const QString &senderId, const QString &body,
                                               const MessageStore::MessageOptions &options)
{
    ChatMessage::Fields f;
    f.chatId = chatId.trimmed();
    f.senderId = senderId.trimmed();
    f.body = body.trimmed();
    f.type = options.type.trimmed();
    if (f.type.isEmpty())
        f.type = QStringLiteral("text");
    if (f.chatId.isEmpty() || f.senderId.isEmpty())
        return std::nullopt;
    const bool voice = f.type == QLatin1String("voice");
    if (f.body.isEmpty() && !voice)
        return std::nullopt;
    if (voice && blank(options.voicePath))
        return std::nullopt;
    if (f.type == QLatin1String("sticker") && (blank(options.stickerPackId) || blank(options.stickerId)))
        return std::nullopt;
    if (f.type == QLatin1String("attachment") && (blank(options.attachmentId) || blank(options.attachmentPath)))
        return std::nullopt;
    if (voice && f.body.isEmpty())
        f.body = QStringLiteral("Voice message");
    f.stickerPackId = trimmedOrAbsent(options.stickerPackId);
    f.stickerId = trimmedOrAbsent(options.stickerId);
    f.attachmentId = trimmedOrAbsent(options.attachmentId);
    f.attachmentName = trimmedOrAbsent(options.attachmentName);
    f.attachmentMime = trimmedOrAbsent(options.attachmentMime);
    f.attachmentSize = options.attachmentSize;
    f.attachmentPath = trimmedOrAbsent(options.attachmentPath);
    f.attachmentInline = options.attachmentInline;
    f.voicePath = trimmedOrAbsent(options.voicePath);
    f.voiceMime = trimmedOrAbsent(options.voiceMime);
    f.voiceDurationMs = options.voiceDurationMs;
    f.voiceWaveform = options.voiceWaveform;
    f.replyTo = options.replyTo;
    return f;
}

// "<milliseconds>_<chat id>", made unique within the chat: two own messages
// added in the same millisecond must not share an id.
QString defaultOwnId(const State &s, qint64 millis, const QString &chatId)
{
    const QString base = QString::number(millis) + QLatin1Char('_') + chatId;
    QString id = base;
    for (int n = 2; s.getMessage(chatId, id); ++n)
        id = base + QLatin1Char('_') + QString::number(n);
    return id;
}

MessageList withoutChat(const MessageList &list, const QString &chatId)
{
    MessageList out;
    out.reserve(list.size());
    for (const ChatMessagePtr &m : list) {
        if (m->chatId().trimmed() != chatId)
            out.append(m);
    }
    return out;
}

// The messages of `list` whose keys are in `keys`, as the list without them.
MessageList withoutMessages(const MessageList &list, const MessageList &messages)
{
    QSet<const ChatMessage *> gone;
    for (const ChatMessagePtr &m : messages)
        gone.insert(m.get());
    MessageList kept;
    kept.reserve(list.size());
    for (const ChatMessagePtr &m : list) {
        if (!gone.contains(m.get()))
            kept.append(m);
    }
    return kept;
}

} // namespace

QCoro::Task<ChatMessagePtr> MessageStore::addMessage(QString chatId, QString senderId, QString body,
                                                     MessageOptions options)
{
    const StatePtr s = d;
    std::optional<ChatMessage::Fields> fields = buildFields(chatId, senderId, body, options);
    if (!fields)
        co_return ChatMessagePtr();
    const Timestamp now = Timestamp::now();
    fields->id = options.id.trimmed();
    if (fields->id.isEmpty())
        fields->id = defaultOwnId(*s, now.millis(), fields->chatId);
    fields->createdAt = now;

    bool receiptUsed = false;
    ChatMessagePtr message = std::make_shared<const ChatMessage>(std::move(*fields));
    message = applyPendingReceipts(*s, message, s->receipts, &receiptUsed);
    message = applyPendingEdits(message, s->edits);
    MessageList list = s->current();
    insertSorted(list, message);
    s->publishChange(std::move(list), {}, {message});
    co_await save(s);
    if (receiptUsed)
        co_await saveReceipts(s);
    co_return message;
}

QCoro::Task<ChatMessagePtr> MessageStore::addIncomingMessage(QString chatId, QString senderId, QString body,
                                                             Timestamp createdAt, QString id,
                                                             QString protocolMessageId, MessageOptions options)
{
    std::optional<ChatMessage::Fields> fields = buildFields(chatId, senderId, body, options);
    if (!fields)
        co_return ChatMessagePtr();
    fields->id = id.trimmed();
    if (fields->id.isEmpty())
        fields->id = QString::number(createdAt.millis()) + QLatin1Char('_') + fields->chatId;
    fields->protocolMessageId = trimmedOrAbsent(protocolMessageId);
    fields->stickerVariant = trimmedOrAbsent(options.stickerVariant);
    fields->createdAt = createdAt;
    const ChatMessagePtr incoming = std::make_shared<const ChatMessage>(std::move(*fields));

    const StatePtr shared = d;
    co_return co_await shared->queue.run<ChatMessagePtr>([shared, incoming]() -> QCoro::Task<ChatMessagePtr> {
        State &s = *shared;
        for (;;) {
            const ChatMessagePtr found = s.getMessage(incoming->chatId(), incoming->id());
            if (found && found->senderId() != incoming->senderId()
                && !(s.isSelfSender(found->senderId()) && s.isSelfSender(incoming->senderId())))
                co_return ChatMessagePtr();
            const ReceiptMap receiptsBefore = s.receipts;
            const EditMap editsBefore = s.edits;
            ReceiptMap receipts = receiptsBefore;
            EditMap edits = editsBefore;
            ChatMessagePtr result = applyPendingReceipts(s, found ? found : incoming, receipts);
            result = applyPendingEdits(result, edits);

            const quint64 version = s.listVersion;
            MessageList list = s.current();
            if (found)
                replaceSorted(list, found, result);
            else
                insertSorted(list, result);
            // Commits before memory changes; refused while the stored
            // history did not load cleanly.
            co_await writeMessageRows(shared, list);
            if (version != s.listVersion || !(s.receipts == receiptsBefore) || !(s.edits == editsBefore))
                continue;

            if (found)
                s.publishChange(std::move(list), {found}, {result});
            else
                s.publishChange(std::move(list), {}, {result});
            s.receipts = std::move(receipts);
            s.edits = std::move(edits);
            s.loadedCleanly = true;
            co_await persistPendingEdits(shared);
            co_await persistPendingReceipts(shared);
            co_return result;
        }
    });
}

QCoro::Task<bool> MessageStore::replaceMessage(ChatMessagePtr message)
{
    const StatePtr s = d;
    if (!message)
        co_return false;
    const QString chat = message->chatId().trimmed();
    const QString id = message->id().trimmed();
    if (chat.isEmpty() || id.isEmpty())
        co_return false;
    const ChatMessagePtr stored = s->getMessage(chat, id);
    if (!stored)
        co_return false;
    if (stored->localMediaRemoved()) {
        message = std::make_shared<const ChatMessage>(
            message->copyWith({.localMediaRemoved = true, .attachmentPath = QString(), .voicePath = QString()}));
    }
    MessageList list = s->current();
    replaceSorted(list, stored, message);
    s->publishChange(std::move(list), {stored}, {message});
    co_await save(s);
    co_return true;
}

QCoro::Task<int> MessageStore::removeChatMessages(QString chatId)
{
    const StatePtr s = d;
    const QString chat = chatId.trimmed();
    if (chat.isEmpty())
        co_return 0;
    int count = 0;
    QSet<QString> handledAttachments;
    QSet<QString> handledVoices;
    for (;;) {
        const MessageList taken = s->index.inChat(chat);
        if (taken.isEmpty())
            break;
        for (const ChatMessagePtr &m : taken) {
            const QString attachmentId = m->attachmentId().value_or(QString()).trimmed();
            if (!attachmentId.isEmpty() && !handledAttachments.contains(attachmentId)) {
                handledAttachments.insert(attachmentId);
                // A file that a message of another chat still shows stays.
                if (!attachmentStillReferenced(withoutChat(s->current(), chat), attachmentId, m->attachmentPath()))
                    co_await MediaStorage::deleteEncryptedAttachment(attachmentId, m->attachmentPath());
            }
            const QString id = m->id().trimmed();
            if (m->isVoiceNote() && !id.isEmpty() && !handledVoices.contains(id)) {
                handledVoices.insert(id);
                if (!voiceStillReferenced(withoutChat(s->current(), chat), id, m->voicePath()))
                    co_await VoiceNoteStorage::deleteOwnedFile(id, m->voiceMime(), m->voicePath());
            }
        }
        // Messages replaced meanwhile go by their key.
        QSet<MessageKey> keys;
        for (const ChatMessagePtr &m : taken)
            keys.insert(messageKey(m->chatId(), m->id()));
        MessageList gone;
        for (const ChatMessagePtr &m : s->index.inChat(chat)) {
            if (keys.contains(messageKey(m->chatId(), m->id())))
                gone.append(m);
        }
        s->publishChange(withoutMessages(s->current(), gone), gone, {}, State::Announce::ByChat);
        co_await save(s);
        count += int(taken.size());
    }

    for (const MessageKey &key : QList<MessageKey>(s->receipts.keys())) {
        if (s->receipts.value(key)->chatId.trimmed() == chat)
            s->receipts.remove(key);
    }
    for (const QString &key : QList<QString>(s->edits.keys())) {
        if (s->edits.value(key)->chatId == chat)
            s->edits.remove(key);
    }
    co_await save(s);
    co_await saveReceipts(s);
    co_return count;
}

QCoro::Task<bool> MessageStore::removeReviewedLocalMedia(std::function<QCoro::Task<void>()> deleteMedia,
                                                         std::function<bool()> stillCurrent,
                                                         QSet<MessageKey> messageKeys,
                                                         std::function<bool()> primaryFileExists)
{
    const StatePtr shared = d;
    co_return co_await shared->queue.run<bool>([=]() -> QCoro::Task<bool> {
        State &s = *shared;
        if (!stillCurrent() || !s.loadedCleanly)
            co_return false;
        const quint64 version = s.listVersion;
        MessageList list = s.current();
        MessageList removed;
        MessageList added;
        for (const MessageKey &key : messageKeys) {
            const MessageIndex::Group &group = s.index.withKey(key);
            // A reviewed message is gone, or a key names more than one.
            if (group.size() != 1)
                co_return false;
            removed.append(group.first());
        }
        QHash<const ChatMessage *, ChatMessagePtr> changes;
        for (const ChatMessagePtr &m : std::as_const(removed)) {
            const ChatMessagePtr changed = std::make_shared<const ChatMessage>(
                m->copyWith({.localMediaRemoved = true, .attachmentPath = QString(), .voicePath = QString()}));
            changes.insert(m.get(), changed);
            added.append(changed);
        }
        for (ChatMessagePtr &m : list) {
            if (const auto it = changes.constFind(m.get()); it != changes.cend())
                m = *it;
        }

        std::exception_ptr writeError;
        try {
            if (!co_await writeStoredList(shared, list))
                throw StateError(QStringLiteral("Could not save local media removal."));
        } catch (...) {
            writeError = std::current_exception();
        }
        if (writeError) {
            co_await persistMessages(shared);
            std::rethrow_exception(writeError);
        }
        if (version != s.listVersion || !stillCurrent()) {
            co_await persistMessages(shared);
            co_return false;
        }

        std::exception_ptr deleteError;
        try {
            co_await deleteMedia();
        } catch (...) {
            deleteError = std::current_exception();
        }
        if (deleteError) {
            if (primaryFileExists())
                co_await persistMessages(shared);
            else
                s.publishChange(std::move(list), removed, added);
            std::rethrow_exception(deleteError);
        }
        s.publishChange(std::move(list), removed, added);
        co_return true;
    });
}
