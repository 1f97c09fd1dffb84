// Adding, replacing and removing messages.

#include "state/message_store.h"

#include "core/attachments/attachment_storage_policy.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "state/media_storage.h"
#include "state/message_store_buffers.h"
#include "state/voice_note_storage.h"

using namespace MessageStoreDetail;

namespace {

// Maps text that is blank after trimming to an absent value, so the fields passed through here are
// either absent or hold real text: "  a " becomes "a", and "   " becomes nullopt.
std::optional<QString> trimmedOrAbsent(std::optional<QString> text)
{
    if (!text)
        return std::nullopt;
    QString trimmed = std::move(*text).trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(std::move(trimmed));
}

// Uses the same rule as trimmedOrAbsent without consuming the text. A field that passes this check
// is therefore sure to be present once it has been moved into the record.
bool blank(const std::optional<QString> &text)
{
    return !text || text->trimmed().isEmpty();
}

// The message a new own or incoming message becomes, or none when the input
// is refused. The draft's content moves into the record.
std::optional<ChatMessage::Fields> buildFields(const QString &chatId, const QString &senderId, const QString &body,
                                               MessageDraft &draft)
{
    ChatMessage::Fields f;
    f.chatId = chatId.trimmed();
    f.senderId = senderId.trimmed();
    f.body = body.trimmed();
    f.type = draft.type.trimmed();
    // The default has to be set before typeOf runs, because the checks below depend on the
    // resulting type.
    if (f.type.isEmpty())
        f.type = QStringLiteral("text");
    if (f.chatId.isEmpty() || f.senderId.isEmpty())
        return std::nullopt;
    const MessageType type = ChatMessage::typeOf(f.type);
    // A voice message may come without a body and gets a fixed one below. Every other type is
    // refused, so a sticker or an attachment needs body text as well as its own fields.
    if (f.body.isEmpty() && type != MessageType::Voice)
        return std::nullopt;
    // These checks only read the draft. Nothing is moved out of it until the last of them has
    // passed, so a refused draft keeps its content.
    if (type == MessageType::Voice && blank(draft.voicePath))
        return std::nullopt;
    if (type == MessageType::Sticker && (blank(draft.stickerPackId) || blank(draft.stickerId)))
        return std::nullopt;
    if (type == MessageType::Attachment && (blank(draft.attachmentId) || blank(draft.attachmentPath)))
        return std::nullopt;
    if (type == MessageType::Voice && f.body.isEmpty())
        f.body = QStringLiteral("Voice message");
    // From here on the draft is consumed. Its id and stickerVariant are left alone, because
    // addMessage and incomingRecord read them after this function returns.
    f.stickerPackId = trimmedOrAbsent(std::move(draft.stickerPackId));
    f.stickerId = trimmedOrAbsent(std::move(draft.stickerId));
    f.attachmentId = trimmedOrAbsent(std::move(draft.attachmentId));
    f.attachmentName = trimmedOrAbsent(std::move(draft.attachmentName));
    f.attachmentMime = trimmedOrAbsent(std::move(draft.attachmentMime));
    f.attachmentSize = draft.attachmentSize;
    f.attachmentPath = trimmedOrAbsent(std::move(draft.attachmentPath));
    f.attachmentInline = draft.attachmentInline;
    f.voicePath = trimmedOrAbsent(std::move(draft.voicePath));
    f.voiceMime = trimmedOrAbsent(std::move(draft.voiceMime));
    f.voiceDurationMs = draft.voiceDurationMs;
    f.voiceWaveform = std::move(draft.voiceWaveform);
    f.replyTo = std::move(draft.replyTo);
    return f;
}

// "<milliseconds>_<chat id>", made unique within the chat: two own messages
// added in the same millisecond must not share an id.
QString defaultOwnId(const State &s, qint64 millis, const QString &chatId)
{
    // For 1700 milliseconds and chat "c" the base is "1700_c". If that key is taken, the loop
    // tries "1700_c_2", then "1700_c_3", until the lookup finds nothing.
    const QString base = QString::number(millis) + QLatin1Char('_') + chatId;
    QString id = base;
    for (int n = 2; s.messageWithKey(MessageKey{chatId, id}); ++n)
        id = base + QLatin1Char('_') + QString::number(n);
    return id;
}

// Expects `chatId` already trimmed, since only the stored side is trimmed here. removeChatMessages
// uses the result to see whether messages of other chats still need a file.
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
    // Matches by record pointer, not by key. A record that has since taken the place of one in
    // `messages` stays in the list, so callers must pass the records that are in it now.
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
                                                     MessageDraft draft)
{
    // The coroutine keeps its own copy of the state pointer, so the steps after a co_await do not
    // go through `this`.
    const StatePtr s = d;
    std::optional<ChatMessage::Fields> fields = buildFields(chatId, senderId, body, draft);
    if (!fields)
        co_return ChatMessagePtr();
    // One reading of the clock serves both the default id and createdAt, so the two agree.
    const Timestamp now = Timestamp::now();
    fields->id = draft.id.trimmed();
    if (fields->id.isEmpty())
        fields->id = defaultOwnId(*s, now.millis(), fields->chatId);
    fields->createdAt = now;

    bool receiptUsed = false;
    ChatMessagePtr message = std::make_shared<const ChatMessage>(std::move(*fields));
    // Receipts and edits can arrive before their message and wait in the state's buffers. They are
    // applied before publishing, so the first published version already carries them.
    message = applyPendingReceipts(*s, message, s->receipts, &receiptUsed);
    message = applyPendingEdits(message, s->edits);
    MessageList list = s->current();
    insertSorted(list, message);
    // Memory changes first and the save follows. There is no co_await between copying the current
    // list and publishing the new one, so no other change can be lost in between.
    s->publishChange(std::move(list), {}, {message});
    co_await save(s);
    if (receiptUsed)
        co_await saveReceipts(s);
    co_return message;
}

namespace {

// The record a received message becomes, or null when the input is refused.
ChatMessagePtr incomingRecord(const QString &chatId, const QString &senderId, const QString &body,
                              const Timestamp &createdAt, const QString &id, const QString &protocolMessageId,
                              MessageDraft &draft)
{
    std::optional<ChatMessage::Fields> fields = buildFields(chatId, senderId, body, draft);
    if (!fields)
        return nullptr;
    fields->id = id.trimmed();
    // Unlike defaultOwnId, this adds no suffix to make the id unique. The same message received
    // again, for example at 1700 in chat "c", gets "1700_c" both times, and the callers' key
    // lookup then finds the first copy.
    if (fields->id.isEmpty())
        fields->id = QString::number(createdAt.millis()) + QLatin1Char('_') + fields->chatId;
    fields->protocolMessageId = trimmedOrAbsent(protocolMessageId);
    // Only received messages take the variant from the draft; buildFields does not copy it.
    fields->stickerVariant = trimmedOrAbsent(std::move(draft.stickerVariant));
    fields->createdAt = createdAt;
    return std::make_shared<const ChatMessage>(std::move(*fields));
}

} // namespace

// Changes memory only and never waits. It counts the change in unsavedChanges and leaves the
// writing to saveUnsaved, so a whole batch can share one save.
ChatMessagePtr MessageStore::addIncomingMessageUnsaved(QString chatId, QString senderId, QString body,
                                                       Timestamp createdAt, QString id, QString protocolMessageId,
                                                       MessageDraft draft)
{
    ChatMessagePtr incoming = incomingRecord(chatId, senderId, body, createdAt, id, protocolMessageId, draft);
    if (!incoming)
        return nullptr;
    State &s = *d;
    // A copy of what another device of this user sent has left that device
    // already: it is kept as submitted, never as an own message still to
    // confirm (whose retry would send it a second time).
    if (s.isSelfSender(incoming->senderId()) && !incoming->submittedAt()) {
        // Records are shared as const, so a change means building a new record from a copy of the
        // fields.
        ChatMessage::Fields fields = incoming->fields();
        fields.submittedAt = createdAt;
        incoming = std::make_shared<const ChatMessage>(std::move(fields));
    }
    const ChatMessagePtr found = s.messageWithKey(MessageKey{incoming->chatId(), incoming->id()});
    // A key already used by another sender is refused, so a received message cannot pass for
    // someone else's. The exception is two sender ids that both count as this user.
    if (found && found->senderId() != incoming->senderId()
        && !(s.isSelfSender(found->senderId()) && s.isSelfSender(incoming->senderId())))
        return nullptr;
    // The size is kept to notice below that the buffer of edits changed, even if the message
    // itself came out the same.
    const qsizetype editsBefore = s.edits.size();
    bool receiptUsed = false;
    // When the key is already stored, the stored record wins and the content of the incoming one
    // is dropped. Only buffered receipts and edits can still change it.
    ChatMessagePtr result = applyPendingReceipts(s, found ? found : incoming, s.receipts, &receiptUsed);
    result = applyPendingEdits(result, s.edits);
    // The same pointer means that nothing was applied to the stored message, so there is nothing
    // to publish. For a new message `found` is null, and this always holds.
    if (result != found) {
        // In place: a page of a catch-up adds one message after another to
        // a history of thousands.
        if (found)
            s.publishEdit([&](MessageList &list) { replaceSorted(list, found, result); }, {found}, {result});
        else
            s.publishEdit([&](MessageList &list) { insertSorted(list, result); }, {}, {result});
    }
    // A repeated message that used up no receipt or edit leaves the count alone and so causes no
    // later save.
    if (result != found || receiptUsed || s.edits.size() != editsBefore)
        ++s.unsavedChanges;
    return result;
}

bool MessageStore::hasUnsavedChanges() const
{
    // The memory-only methods raise unsavedChanges, and work remains while savedChanges is behind
    // it: 3 saved of 5 means unsaved changes, 5 of 5 means none.
    return d->savedChanges < d->unsavedChanges;
}

QCoro::Task<void> MessageStore::saveUnsaved()
{
    const StatePtr s = d;
    if (s->savedChanges >= s->unsavedChanges)
        co_return;
    // The list's save also writes the edits; the receipts' result is not
    // confirmed by the store (it runs on its in-memory receipts).
    co_await save(s);
    co_await saveReceipts(s);
}

QCoro::Task<void> MessageStore::drain()
{
    const StatePtr s = d;
    co_await s->queue.drain();
}

// Stores the message before it shows in memory, the reverse of addMessage. The work runs on the
// state's queue and returns null when the input is refused or another sender owns the key.
QCoro::Task<ChatMessagePtr> MessageStore::addIncomingMessage(QString chatId, QString senderId, QString body,
                                                             Timestamp createdAt, QString id,
                                                             QString protocolMessageId, MessageDraft draft)
{
    // Needs nothing from the state, so refused input returns here without entering the queue.
    const ChatMessagePtr incoming = incomingRecord(chatId, senderId, body, createdAt, id, protocolMessageId, draft);
    if (!incoming)
        co_return ChatMessagePtr();

    const StatePtr shared = d;
    co_return co_await shared->queue.run<ChatMessagePtr>([shared, incoming]() -> QCoro::Task<ChatMessagePtr> {
        State &s = *shared;
        // Each round computes the new list from the present state, writes it, and publishes it
        // only if the state stood still during the write. Otherwise the next round starts again
        // from the lookup.
        for (;;) {
            const ChatMessagePtr found = s.messageWithKey(MessageKey{incoming->chatId(), incoming->id()});
            if (found && found->senderId() != incoming->senderId()
                && !(s.isSelfSender(found->senderId()) && s.isSelfSender(incoming->senderId())))
                co_return ChatMessagePtr();
            // The snapshots are for comparing after the write. The receipts and edits are applied
            // to separate copies, so a write that throws leaves the state's own buffers as they
            // were.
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
            // Other changes can run while the write is awaited. Publishing this list or these
            // buffers over them would undo them, so the round is dropped and repeated.
            if (version != s.listVersion || !(s.receipts == receiptsBefore) || !(s.edits == editsBefore))
                continue;

            if (found)
                s.publishChange(std::move(list), {found}, {result});
            else
                s.publishChange(std::move(list), {}, {result});
            // No co_await stands between the comparison above and these assignments, so the list
            // and both buffers move on together.
            s.receipts = std::move(receipts);
            s.edits = std::move(edits);
            s.loadedCleanly = true;
            // The message with its receipts and edits is stored before the shortened buffers are.
            // Stopping in between leaves a buffered entry too many rather than losing one.
            co_await persistPendingEdits(shared);
            co_await persistPendingReceipts(shared);
            co_return result;
        }
    });
}

// Swaps in the whole record under its trimmed key and never adds a message. Fields are not merged,
// so callers should build `message` from the stored record without waiting in between, as the mark
// methods do.
QCoro::Task<bool> MessageStore::replaceMessage(ChatMessagePtr message)
{
    const StatePtr s = d;
    if (!message)
        co_return false;
    const QString chat = message->chatId().trimmed();
    const QString id = message->id().trimmed();
    if (chat.isEmpty() || id.isEmpty())
        co_return false;
    const ChatMessagePtr stored = s->messageWithKey(MessageKey{chat, id});
    if (!stored)
        co_return false;
    // Removal of local media is final. A record built from an older copy could still carry the
    // paths, so they are overwritten and the flag is set again.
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

// Works in rounds until the chat is empty, because messages can arrive while files are deleted or
// the list is saved. For each round the files go first, then the messages. A blank chat id removes
// nothing.
QCoro::Task<int> MessageStore::removeChatMessages(QString chatId)
{
    const StatePtr s = d;
    const QString chat = chatId.trimmed();
    if (chat.isEmpty())
        co_return 0;
    int count = 0;
    // Several messages can name the same file. These sets last across all rounds, so each id is
    // dealt with once.
    QSet<QString> handledAttachments;
    QSet<QString> handledVoices;
    for (;;) {
        // A copy, not a reference to the index's group, which can change during the waits below.
        const MessageList taken = s->index.inChat(chat);
        if (taken.isEmpty())
            break;
        for (const ChatMessagePtr &m : taken) {
            const QString attachmentId = m->attachmentId().value_or(QString()).trimmed();
            if (!attachmentId.isEmpty() && !handledAttachments.contains(attachmentId)) {
                handledAttachments.insert(attachmentId);
                // A file that a message of another chat still shows stays;
                // an identifier that cannot name a stored object has none.
                if (s->mediaStorage && AttachmentStoragePolicy::isValidProtocolIdentifier(attachmentId)
                    && !attachmentStillReferenced(withoutChat(s->current(), chat), attachmentId, m->attachmentPath()))
                    co_await s->mediaStorage->deleteEncryptedAttachment(attachmentId, m->attachmentPath());
            }
            // A voice note's file is looked up by message id, whereas an attachment has an id of
            // its own.
            const QString id = m->id().trimmed();
            if (m->isVoiceNote() && !id.isEmpty() && !handledVoices.contains(id)) {
                handledVoices.insert(id);
                // The list is read afresh for each file, since messages of other chats may have
                // come or gone during the previous deletion.
                if (s->voiceNoteStorage && !voiceStillReferenced(withoutChat(s->current(), chat), id, m->voicePath()))
                    co_await s->voiceNoteStorage->deleteOwnedFile(id, m->voiceMime(), m->voicePath());
            }
        }
        // Messages replaced meanwhile go by their key.
        QSet<MessageKey> keys;
        for (const ChatMessagePtr &m : taken)
            keys.insert(messageKey(m->chatId(), m->id()));
        MessageList gone;
        // Fetches the current records for the taken keys, because withoutMessages compares
        // pointers and those in `taken` may be outdated. A message that arrived under a new key is
        // not included and waits for the next round, where its files are handled too.
        for (const ChatMessagePtr &m : s->index.inChat(chat)) {
            if (keys.contains(messageKey(m->chatId(), m->id())))
                gone.append(m);
        }
        s->publishChange(withoutMessages(s->current(), gone), gone, {}, State::Announce::ByChat);
        co_await save(s);
        // Adds up over the rounds: 40 messages taken first and 1 late arrival give 41.
        count += int(taken.size());
    }

    // Loops over a copy of the keys, since removing entries changes the map. A receipt or edit
    // left behind could be applied to a later message with the same key.
    for (const MessageKey &key : QList<MessageKey>(s->receipts.keys())) {
        if (key.chatId == chat)
            s->receipts.remove(key);
    }
    for (const QString &key : QList<QString>(s->edits.keys())) {
        if (s->edits.value(key)->chatId == chat)
            s->edits.remove(key);
    }
    // Needed even when the chat had no messages, since buffered receipts or edits may have been
    // removed just above.
    co_await save(s);
    co_await saveReceipts(s);
    co_return count;
}

// Stores the messages as having no local media, then deletes the files, then publishes the change.
// It returns false when the reviewed situation no longer holds, and rethrows write and deletion
// errors after settling which version stays.
QCoro::Task<bool> MessageStore::removeReviewedLocalMedia(std::function<QCoro::Task<void>()> deleteMedia,
                                                         std::function<bool()> stillCurrent,
                                                         QSet<MessageKey> messageKeys,
                                                         std::function<bool()> primaryFileExists)
{
    const StatePtr shared = d;
    co_return co_await shared->queue.run<bool>([=]() -> QCoro::Task<bool> {
        State &s = *shared;
        // Asked when the task's turn in the queue comes, as the answer may have changed since the
        // call.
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
        // Maps each old record to its successor, so the loop below can swap them at their places.
        // The creation time is not touched, so the list stays sorted.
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

        // A catch block cannot contain co_await, so the error is carried out of it and the
        // recovery happens afterwards.
        std::exception_ptr writeError;
        try {
            // Written before any file is deleted. If the program stops in between, a file is left
            // over, but no stored message points to a file that is gone.
            if (!co_await writeStoredList(shared, list))
                throw StateError(QStringLiteral("Could not save local media removal."));
        } catch (...) {
            writeError = std::current_exception();
        }
        if (writeError) {
            // Memory still holds the unchanged list, so saving it again replaces whatever the
            // failed write left behind.
            co_await persistMessages(shared);
            std::rethrow_exception(writeError);
        }
        // The list changed or the review became outdated during the write. No file has been
        // deleted yet, so saving the list from memory takes the removal back.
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
            // The primary file decides after a failed deletion. If it still exists, the messages
            // keep their media and the stored list is put back. If it is gone, the removal is
            // published, and the caller gets the error in both cases.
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
