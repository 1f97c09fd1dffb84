// The message store's state, loading, reload merge, persistence and reads.

#include "state/message_store.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "models/record_json.h"
#include "state/message_store_buffers.h"
#include "state/store_refresh.h"
#include "state/voice_note_storage.h"

#include <QDebug>

#include <algorithm>

namespace MessageStoreDetail {

namespace {

const QString kMessagesKey = QStringLiteral("am_messages_v1");
const QString kEditsKey = QStringLiteral("am_message_edits_v1");
const QString kReceiptsKey = QStringLiteral("am_message_receipts_v1");

std::unique_ptr<State> &statePointer()
{
    static std::unique_ptr<State> instance = std::make_unique<State>();
    return instance;
}

Json timeOrNull(const std::optional<Timestamp> &time)
{
    return time ? JsonCodec::str(time->toIso8601()) : Json(nullptr);
}

std::optional<Timestamp> timeFromText(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    return Timestamp::tryParse(JsonCodec::toQString(*value));
}

QString trimmedText(const Json &object, const char *key)
{
    return RecordJson::text(RecordJson::member(object, key)).trimmed();
}

} // namespace

State &state()
{
    return *statePointer();
}

const MessageList &current()
{
    return state().notifier.value();
}

void publish(MessageList list)
{
    ++state().listVersion;
    state().notifier.setValue(std::move(list));
}

void sortByCreatedAt(MessageList &list)
{
    std::stable_sort(list.begin(), list.end(), [](const ChatMessagePtr &a, const ChatMessagePtr &b) {
        return a->createdAt().micros() < b->createdAt().micros();
    });
}

void insertSorted(MessageList &list, ChatMessagePtr message)
{
    const qint64 at = message->createdAt().micros();
    const auto position = std::upper_bound(list.begin(), list.end(), at, [](qint64 value, const ChatMessagePtr &m) {
        return value < m->createdAt().micros();
    });
    list.insert(position, std::move(message));
}

QString receiptKey(const QString &chatId, const QString &messageId)
{
    return chatId.trimmed() + QStringLiteral("::") + messageId.trimmed();
}

// Receipts -------------------------------------------------------------------

QString PendingReceipt::key() const
{
    return receiptKey(chatId, messageId);
}

PendingReceipt PendingReceipt::merged(const QString &kind, const Timestamp &at) const
{
    PendingReceipt out = *this;
    const QString k = kind.trimmed().toLower();
    if ((k == QLatin1String("delivered") || k == QLatin1String("read")) && !out.deliveredAt)
        out.deliveredAt = at;
    if (k == QLatin1String("read") && !out.readAt)
        out.readAt = at;
    return out;
}

Json PendingReceipt::toJson() const
{
    Json out = Json::object();
    out["chatId"] = JsonCodec::str(chatId);
    out["messageId"] = JsonCodec::str(messageId);
    out["deliveredAt"] = timeOrNull(deliveredAt);
    out["readAt"] = timeOrNull(readAt);
    return out;
}

std::optional<PendingReceipt> PendingReceipt::fromJson(const Json &object)
{
    if (!object.is_object())
        return std::nullopt;
    PendingReceipt receipt;
    receipt.chatId = trimmedText(object, "chatId");
    receipt.messageId = trimmedText(object, "messageId");
    if (receipt.chatId.isEmpty() || receipt.messageId.isEmpty())
        return std::nullopt;
    receipt.deliveredAt = timeFromText(RecordJson::member(object, "deliveredAt"));
    receipt.readAt = timeFromText(RecordJson::member(object, "readAt"));
    return receipt;
}

// Edits ----------------------------------------------------------------------

QString PendingTextEdit::key() const
{
    Json array = Json::array();
    array.push_back(JsonCodec::str(chatId));
    array.push_back(JsonCodec::str(senderId));
    array.push_back(JsonCodec::str(messageId));
    return JsonCodec::encodeToString(array);
}

bool PendingTextEdit::isValid() const
{
    return !chatId.isEmpty() && !senderId.isEmpty() && !messageId.isEmpty() && messageId.size() <= 512
        && !editId.isEmpty() && editId.size() <= 512 && !body.trimmed().isEmpty() && body.size() <= 16000;
}

int PendingTextEdit::compareTo(const PendingTextEdit &other) const
{
    const int byTime = editedAt.compareTo(other.editedAt);
    if (byTime != 0)
        return byTime;
    return editId.compare(other.editId) < 0 ? -1 : (editId == other.editId ? 0 : 1);
}

bool PendingTextEdit::matches(const ChatMessage &message) const
{
    return message.chatId() == chatId && message.senderId() == senderId
        && (message.id() == messageId || message.protocolMessageId() == messageId);
}

ChatMessagePtr PendingTextEdit::apply(const ChatMessagePtr &message) const
{
    if (!matches(*message) || message->type() != QLatin1String("text") || editedAt.isBefore(message->createdAt()))
        return message;
    if (message->editedAt()) {
        if (editedAt.isBefore(*message->editedAt()))
            return message;
        if (editedAt.isAtSameMomentAs(*message->editedAt()) && editId.compare(message->editId().value_or(QString())) <= 0)
            return message;
    }
    return std::make_shared<const ChatMessage>(message->copyWith(
        {.body = body, .editedAt = editedAt, .editId = editId, .editPending = pending}));
}

Json PendingTextEdit::toJson() const
{
    Json out = Json::object();
    out["chatId"] = JsonCodec::str(chatId);
    out["messageId"] = JsonCodec::str(messageId);
    out["senderId"] = JsonCodec::str(senderId);
    out["body"] = JsonCodec::str(body);
    out["editId"] = JsonCodec::str(editId);
    out["editedAt"] = JsonCodec::str(editedAt.toIso8601());
    if (pending)
        out["pending"] = true;
    return out;
}

std::optional<PendingTextEdit> PendingTextEdit::fromJson(const Json &object)
{
    if (!object.is_object())
        return std::nullopt;
    const std::optional<Timestamp> editedAt = timeFromText(RecordJson::member(object, "editedAt"));
    if (!editedAt)
        return std::nullopt;
    PendingTextEdit edit;
    edit.chatId = trimmedText(object, "chatId");
    edit.messageId = trimmedText(object, "messageId");
    edit.senderId = trimmedText(object, "senderId");
    edit.body = trimmedText(object, "body");
    edit.editId = trimmedText(object, "editId");
    edit.editedAt = *editedAt;
    edit.pending = RecordJson::flag(RecordJson::member(object, "pending"));
    if (!edit.isValid())
        return std::nullopt;
    return edit;
}

// Applying the buffers -------------------------------------------------------

ChatMessagePtr applyPendingReceipts(const ChatMessagePtr &message, ReceiptMap &receipts, bool *used)
{
    if (receipts.isEmpty() || !MessageStore::isSelfSender(message->senderId()))
        return message;
    // A receipt counts only in its own chat.
    const QString key = receiptKey(message->chatId(), message->id());
    const std::shared_ptr<const PendingReceipt> receipt = receipts.value(key);
    if (!receipt)
        return message;
    receipts.remove(key);
    if (used)
        *used = true;
    ChatMessage::Changes changes;
    changes.deliveredAt = message->deliveredAt() ? message->deliveredAt() : receipt->deliveredAt;
    changes.readAt = message->readAt() ? message->readAt() : receipt->readAt;
    return std::make_shared<const ChatMessage>(message->copyWith(changes));
}

ChatMessagePtr applyPendingEdits(const ChatMessagePtr &message, EditMap &edits)
{
    if (edits.isEmpty())
        return message;
    ChatMessagePtr result = message;
    const QList<QString> keys = edits.keys();
    for (const QString &key : keys) {
        const auto edit = edits.value(key);
        if (!edit->matches(*message))
            continue;
        result = edit->apply(result);
        edits.remove(key);
    }
    return result;
}

bool applyPendingReceiptsToCurrentMessages()
{
    State &s = state();
    if (s.receipts.isEmpty())
        return false;
    MessageList list = current();
    bool changed = false;
    for (ChatMessagePtr &message : list) {
        ChatMessagePtr applied = applyPendingReceipts(message, s.receipts);
        if (applied != message) {
            message = std::move(applied);
            changed = true;
        }
        if (s.receipts.isEmpty())
            break;
    }
    if (!changed)
        return false;
    sortByCreatedAt(list);
    publish(std::move(list));
    return true;
}

bool applyPendingEditsToCurrentMessages()
{
    State &s = state();
    if (s.edits.isEmpty())
        return false;
    MessageList list = current();
    bool changed = false;
    for (ChatMessagePtr &message : list) {
        ChatMessagePtr applied = applyPendingEdits(message, s.edits);
        if (applied != message) {
            message = std::move(applied);
            changed = true;
        }
        if (s.edits.isEmpty())
            break;
    }
    if (changed)
        publish(std::move(list));
    return changed;
}

// Reading the stored forms ---------------------------------------------------

namespace {

// The stored list; FormatError when any part of it is unusable.
MessageList parseMessages(const QString &text)
{
    const Json value = JsonCodec::decode(text);
    if (!value.is_array())
        throw FormatError(QStringLiteral("Stored messages are not a list."));
    MessageList list;
    list.reserve(qsizetype(value.size()));
    for (const Json &element : value) {
        if (!element.is_object())
            throw FormatError(QStringLiteral("Stored message is not an object."));
        auto message = std::make_shared<const ChatMessage>(ChatMessage::fromJson(element));
        if (message->id().trimmed().isEmpty() || message->chatId().trimmed().isEmpty()
            || message->senderId().trimmed().isEmpty())
            throw FormatError(QStringLiteral("Stored message lacks its identifiers."));
        list.append(std::move(message));
    }
    return list;
}

// Absent or blank gives the empty list; nullopt when the list is unusable.
std::optional<MessageList> parseStoredMessages(const std::optional<QString> &stored)
{
    if (!stored || stored->trimmed().isEmpty())
        return MessageList();
    try {
        return parseMessages(*stored);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

ReceiptMap parsePendingReceipts(const std::optional<QString> &stored)
{
    ReceiptMap map;
    if (!stored || stored->trimmed().isEmpty())
        return map;
    try {
        const Json value = JsonCodec::decode(*stored);
        if (!value.is_array())
            return map;
        for (const Json &element : value) {
            if (auto receipt = PendingReceipt::fromJson(element))
                map.set(receipt->key(), std::make_shared<const PendingReceipt>(std::move(*receipt)));
        }
    } catch (const std::exception &) {
        // keep what was read so far
    }
    map.keepNewest(MessageStore::kMaxPendingReceipts);
    return map;
}

EditMap parsePendingEdits(const std::optional<QString> &stored)
{
    EditMap map;
    if (!stored)
        return map;
    try {
        const Json value = JsonCodec::decode(*stored);
        if (!value.is_array())
            return map;
        qsizetype read = 0;
        for (const Json &element : value) {
            if (read++ >= MessageStore::kMaxPendingEdits)
                break;
            auto edit = PendingTextEdit::fromJson(element);
            if (!edit)
                continue;
            const QString key = edit->key();
            const auto existing = map.value(key);
            if (!existing || edit->compareTo(*existing) > 0)
                map.set(key, std::make_shared<const PendingTextEdit>(std::move(*edit)));
        }
    } catch (const std::exception &) {
        // keep what was read so far
    }
    return map;
}

QCoro::Task<std::optional<QString>> readStored(QString key)
{
    co_return co_await LocalDataProtection::readPreference(Preferences::instance(), key);
}

} // namespace

// Writes ---------------------------------------------------------------------

QString encodeMessages(const MessageList &list)
{
    // The compact array is "[" + the compact elements joined by "," + "]".
    State &s = state();
    QHash<const ChatMessage *, std::pair<ChatMessagePtr, QByteArray>> encoded;
    encoded.reserve(list.size());
    QList<QByteArray> parts;
    parts.reserve(list.size());
    qsizetype length = 2 + list.size();
    for (const ChatMessagePtr &message : list) {
        auto it = s.encoded.constFind(message.get());
        QByteArray part = it != s.encoded.cend() ? it->second : JsonCodec::encode(message->toJson());
        length += part.size();
        encoded.insert(message.get(), {message, part});
        parts.append(std::move(part));
    }
    s.encoded = std::move(encoded);
    QByteArray text;
    text.reserve(length);
    text.append('[');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text.append(',');
        text.append(parts.at(i));
    }
    text.append(']');
    return QString::fromUtf8(text);
}

QCoro::Task<void> writeMessageRows(MessageList list)
{
    // A stored history that did not load cleanly is never written over.
    if (!state().loadedCleanly)
        throw StateError(QStringLiteral("Refusing to replace unreadable message history."));
    if (!co_await LocalDataProtection::writePreference(Preferences::instance(), kMessagesKey, encodeMessages(list)))
        throw StateError(QStringLiteral("Could not save messages."));
}

QCoro::Task<void> persistMessages()
{
    co_await writeMessageRows(current());
    co_await persistPendingEdits();
    state().loadedCleanly = true;
}

QCoro::Task<void> persistPendingEdits()
{
    Preferences &prefs = Preferences::instance();
    const EditMap edits = state().edits;
    if (edits.isEmpty()) {
        if (prefs.containsKey(kEditsKey) && !co_await prefs.remove(kEditsKey))
            throw StateError(QStringLiteral("Could not clear pending message edits."));
        co_return;
    }
    Json array = Json::array();
    for (const auto &edit : edits.values())
        array.push_back(edit->toJson());
    if (!co_await LocalDataProtection::writePreference(prefs, kEditsKey, JsonCodec::encodeToString(array)))
        throw StateError(QStringLiteral("Could not save message edits."));
}

QCoro::Task<void> persistPendingReceipts()
{
    Preferences &prefs = Preferences::instance();
    const ReceiptMap receipts = state().receipts;
    if (receipts.isEmpty()) {
        if (prefs.containsKey(kReceiptsKey))
            co_await prefs.remove(kReceiptsKey);
        co_return;
    }
    Json array = Json::array();
    for (const auto &receipt : receipts.values())
        array.push_back(receipt->toJson());
    // Not confirmed: the store keeps running on its in-memory receipts.
    co_await LocalDataProtection::writePreference(prefs, kReceiptsKey, JsonCodec::encodeToString(array));
}

namespace {

QCoro::Task<void> coalesced(std::optional<State::QueuedSave> State::*slot, QCoro::Task<void> (*persist)())
{
    State &s = state();
    if (!(s.*slot) || *(s.*slot)->started) {
        auto started = std::make_shared<bool>(false);
        SharedFuture<void> future = Async::share(s.queue.run<void>([started, persist]() -> QCoro::Task<void> {
            // From here on a new change needs a save of its own.
            *started = true;
            co_await persist();
        }));
        s.*slot = State::QueuedSave{future, started};
    }
    SharedFuture<void> future = (s.*slot)->future;
    co_await future;
}

} // namespace

QCoro::Task<void> save()
{
    return coalesced(&State::queuedSave, &persistMessages);
}

QCoro::Task<void> saveReceipts()
{
    return coalesced(&State::queuedReceiptSave, &persistPendingReceipts);
}

void bufferReceipt(const QString &chatId, const QString &messageId, const QString &kind, const Timestamp &at)
{
    State &s = state();
    const QString key = receiptKey(chatId, messageId);
    const auto existing = s.receipts.value(key);
    const PendingReceipt base = existing ? *existing : PendingReceipt{chatId.trimmed(), messageId.trimmed(), {}, {}};
    s.receipts.set(key, std::make_shared<const PendingReceipt>(base.merged(kind, at)));
    // A peer can name any number of unknown messages: keep the newest.
    s.receipts.keepNewest(MessageStore::kMaxPendingReceipts);
}

bool attachmentStillReferenced(const MessageList &remaining, const QString &attachmentId,
                               const std::optional<QString> &attachmentPath)
{
    const bool byPath = attachmentPath && !attachmentPath->isEmpty();
    return std::any_of(remaining.cbegin(), remaining.cend(), [&](const ChatMessagePtr &m) {
        return (m->attachmentId() && m->attachmentId()->trimmed() == attachmentId)
            || (byPath && m->attachmentPath() == attachmentPath);
    });
}

bool voiceStillReferenced(const MessageList &remaining, const QString &id, const std::optional<QString> &voicePath)
{
    const bool byPath = voicePath && !voicePath->isEmpty();
    return std::any_of(remaining.cbegin(), remaining.cend(), [&](const ChatMessagePtr &m) {
        return (m->isVoiceNote() && m->id().trimmed() == id) || (byPath && m->voicePath() == voicePath);
    });
}

} // namespace MessageStoreDetail

using namespace MessageStoreDetail;

namespace {

// The edit state between the copy in memory and the stored copy: the later
// edit wins; on the same millisecond the greater editId; then the stored.
ChatMessagePtr mergeRefreshedMessage(const ChatMessagePtr &base, const ChatMessagePtr &currentMessage,
                                     const ChatMessagePtr &refreshed)
{
    const Json fields = mergeRefreshedFields(base->toJson(), currentMessage->toJson(), refreshed->toJson());
    const ChatMessage merged = ChatMessage::fromJson(fields);
    const auto millis = [](const ChatMessagePtr &m) { return m->editedAt() ? m->editedAt()->millis() : qint64(-1); };
    const qint64 currentAt = millis(currentMessage);
    const qint64 refreshedAt = millis(refreshed);
    const QString currentEditId = currentMessage->editId().value_or(QString());
    const QString refreshedEditId = refreshed->editId().value_or(QString());
    ChatMessagePtr winner;
    if (currentAt != refreshedAt)
        winner = currentAt > refreshedAt ? currentMessage : refreshed;
    else
        winner = currentEditId.compare(refreshedEditId) > 0 ? currentMessage : refreshed;
    if (!winner->editedAt())
        return std::make_shared<const ChatMessage>(merged);
    ChatMessage::Fields out = merged.fields();
    out.body = winner->body();
    out.editedAt = winner->editedAt();
    out.editId = winner->editId();
    const bool sameEdit = currentEditId == refreshedEditId && currentAt == refreshedAt;
    out.editPending = sameEdit ? (currentMessage->editPending() && refreshed->editPending()) : winner->editPending();
    return std::make_shared<const ChatMessage>(std::move(out));
}

Json messageJson(const ChatMessage &message)
{
    return message.toJson();
}

} // namespace

QCoro::Task<void> MessageStore::init()
{
    const std::optional<QString> stored = co_await readStored(kMessagesKey);
    co_await LocalDataProtection::migrateLegacyWindowsHistory(OskelPlatformStorage::legacyRoamingDirectory());

    std::optional<MessageList> parsed = parseStoredMessages(stored);
    State &s = state();
    s.loadedCleanly = parsed.has_value();
    if (!parsed)
        qDebug().noquote() << "[Messages] Stored history could not be read category=history";
    MessageList list = parsed ? std::move(*parsed) : MessageList();
    sortByCreatedAt(list);
    co_await VoiceNoteStorage::migrateHistory(list);
    publish(std::move(list));

    s.receipts = parsePendingReceipts(co_await readStored(kReceiptsKey));
    s.edits = parsePendingEdits(co_await readStored(kEditsKey));
    const bool receiptsApplied = applyPendingReceiptsToCurrentMessages();
    const bool editsApplied = applyPendingEditsToCurrentMessages();
    if (receiptsApplied || editsApplied)
        co_await save();
    co_await saveReceipts();
}

QCoro::Task<void> MessageStore::reloadFromDisk()
{
    co_await state().queue.run<void>([]() -> QCoro::Task<void> {
        State &s = state();
        const MessageList base = current();
        const ReceiptMap baseReceipts = s.receipts;
        const EditMap baseEdits = s.edits;

        Preferences &prefs = Preferences::instance();
        co_await prefs.reload();
        const std::optional<QString> stored = co_await readStored(kMessagesKey);
        std::optional<MessageList> refreshed = parseStoredMessages(stored);
        if (!refreshed) {
            s.loadedCleanly = false;
            qDebug().noquote() << "[Messages] Stored history could not be read on reload category=history";
            co_return;
        }

        const MessageList now = current();
        MessageList merged = mergeRefreshedEntries<ChatMessage>(
            base, now, *refreshed, [](const ChatMessage &m) { return messageKey(m.chatId(), m.id()); },
            mergeRefreshedMessage);

        // Media removed locally never comes back from the disk's copy.
        QHash<QString, ChatMessagePtr> removedInMemory;
        for (const ChatMessagePtr &m : now) {
            if (m->localMediaRemoved())
                removedInMemory.insert(messageKey(m->chatId(), m->id()), m);
        }
        bool mediaKept = false;
        if (!removedInMemory.isEmpty()) {
            for (ChatMessagePtr &m : merged) {
                if (!removedInMemory.contains(messageKey(m->chatId(), m->id())))
                    continue;
                const bool already = m->localMediaRemoved() && m->attachmentPath().value_or(QString()).isEmpty()
                    && m->voicePath().value_or(QString()).isEmpty();
                if (already)
                    continue;
                m = std::make_shared<const ChatMessage>(m->copyWith(
                    {.localMediaRemoved = true, .attachmentPath = QString(), .voicePath = QString()}));
                mediaKept = true;
            }
        }
        sortByCreatedAt(merged);
        if (!refreshedEntriesUnchanged<ChatMessage>(now, merged, messageJson))
            publish(std::move(merged));

        const ReceiptMap storedReceipts = parsePendingReceipts(co_await readStored(kReceiptsKey));
        const auto receiptOf = [](const PendingReceipt &r) { return r.key(); };
        const auto mergedReceipts = mergeRefreshedEntries<PendingReceipt>(
            baseReceipts.values(), s.receipts.values(), storedReceipts.values(), receiptOf,
            [](const auto &b, const auto &c, const auto &r) {
                const Json fields = mergeRefreshedFields(b->toJson(), c->toJson(), r->toJson());
                const auto parsed = PendingReceipt::fromJson(fields);
                return parsed ? std::make_shared<const PendingReceipt>(*parsed) : c;
            });
        s.receipts = ReceiptMap::fromValues(mergedReceipts, receiptOf);
        s.receipts.keepNewest(kMaxPendingReceipts);

        const EditMap storedEdits = parsePendingEdits(co_await readStored(kEditsKey));
        const auto editOf = [](const PendingTextEdit &e) { return e.key(); };
        const auto mergedEdits = mergeRefreshedEntries<PendingTextEdit>(
            baseEdits.values(), s.edits.values(), storedEdits.values(), editOf,
            [](const auto &, const auto &c, const auto &r) { return r->compareTo(*c) > 0 ? r : c; });
        s.edits = EditMap::fromValues(mergedEdits, editOf);
        s.edits.keepNewest(kMaxPendingEdits);

        const bool receiptsApplied = applyPendingReceiptsToCurrentMessages();
        const bool editsApplied = applyPendingEditsToCurrentMessages();
        if (receiptsApplied || editsApplied || mediaKept) {
            // Memory now stands for a cleanly read list plus local changes.
            s.loadedCleanly = true;
            co_await persistMessages();
            co_await persistPendingReceipts();
        }
        s.loadedCleanly = true;
    });
}

ValueNotifier<QList<ChatMessagePtr>> &MessageStore::messagesNotifier()
{
    return state().notifier;
}

QList<ChatMessagePtr> MessageStore::messages()
{
    return current();
}

ChatMessagePtr MessageStore::getMessage(const QString &chatId, const QString &messageId)
{
    const QString chat = chatId.trimmed();
    const QString id = messageId.trimmed();
    if (chat.isEmpty() || id.isEmpty())
        return nullptr;
    for (const ChatMessagePtr &m : current()) {
        if (m->id() == id && m->chatId() == chat)
            return m;
    }
    return nullptr;
}

ChatMessagePtr MessageStore::getMessageById(const QString &messageId)
{
    const QString id = messageId.trimmed();
    if (id.isEmpty())
        return nullptr;
    for (const ChatMessagePtr &m : current()) {
        if (m->id() == id)
            return m;
    }
    return nullptr;
}

QList<ChatMessagePtr> MessageStore::getMessagesForChat(const QString &chatId)
{
    const QString chat = chatId.trimmed();
    QList<ChatMessagePtr> out;
    if (chat.isEmpty())
        return out;
    for (const ChatMessagePtr &m : current()) {
        if (m->chatId() == chat)
            out.append(m);
    }
    return out;
}

QList<ChatMessagePtr> MessageStore::getQueuedOrFailedMessages()
{
    QList<ChatMessagePtr> out;
    for (const ChatMessagePtr &m : current()) {
        if (m->queuedAt() || m->retryingAt() || m->failedAt())
            out.append(m);
    }
    return out;
}

namespace {
IdentityStore *&identityStore()
{
    static IdentityStore *identity = nullptr;
    return identity;
}
} // namespace

bool MessageStore::isSelfSender(const QString &senderId)
{
    if (IdentityStore *identity = identityStore())
        return identity->isSelfSender(senderId);
    // No identity: only this device's own marker names the local user.
    return senderId.trimmed() == QLatin1String("local");
}

void MessageStore::setIdentityStore(IdentityStore *identity)
{
    identityStore() = identity;
}

void MessageStore::forgetIdentityStore(const IdentityStore *identity)
{
    if (identityStore() == identity)
        identityStore() = nullptr;
}

bool MessageStore::loadedCleanly()
{
    return state().loadedCleanly;
}

QString MessageStore::messageKey(const QString &chatId, const QString &messageId)
{
    return chatId + QChar(u'\0') + messageId;
}

qsizetype MessageStore::pendingReceiptCount()
{
    return state().receipts.size();
}

qsizetype MessageStore::pendingEditCount()
{
    return state().edits.size();
}

void MessageStore::resetForTests()
{
    statePointer() = std::make_unique<State>();
}
