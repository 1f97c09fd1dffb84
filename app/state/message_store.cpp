// The message store's state, loading, reload merge, persistence and reads.

#include "state/message_store.h"

#include "core/async/async.h"
#include "core/async/off_loop.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "models/record_json.h"
#include "platform/process_memory.h"
#include "state/message_store_buffers.h"
#include "core/store/set_aside.h"
#include "core/store/store_refresh.h"
#include "state/voice_note_storage.h"

#include <algorithm>
#include <cstring>

namespace MessageStoreDetail {

namespace {

const QString kMessagesKey = QStringLiteral("am_messages_v1");
// Texts this long are freed off the event loop (the allocator maps them).
constexpr qsizetype kFreeOffLoopBytes = 1024 * 1024;
const QString kEditsKey = QStringLiteral("am_message_edits_v1");
const QString kReceiptsKey = QStringLiteral("am_message_receipts_v1");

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

bool State::isSelfSender(const QString &senderId) const
{
    if (identity)
        return identity->isSelfSender(senderId);
    return senderId.trimmed() == QLatin1String("local");
}

ChatMessagePtr State::getMessage(const QString &chatId, const QString &messageId) const
{
    const QString chat = chatId.trimmed();
    const QString id = messageId.trimmed();
    if (chat.isEmpty() || id.isEmpty())
        return nullptr;
    return messageWithKey(MessageKey{chat, id});
}

ChatMessagePtr State::messageWithKey(const MessageKey &key) const
{
    const MessageIndex::Group &group = index.withKey(key);
    return group.isEmpty() ? nullptr : group.first();
}

namespace {

// What one change announces by chat. Rows of removals are taken before the
// index changes, those of insertions and replacements after.
struct Announcement
{
    QSet<QString> resetChats;
    QList<std::pair<MessageKey, int>> removed;
    MessageList inserted;
    MessageList changed;
};

MessageKey keyOf(const ChatMessage &m)
{
    return MessageKey{m.chatId(), m.id()};
}

// Sorts out a change before the index takes it. A removed and an added
// message with the same key are one replacement when both were created at
// the same time (the list then keeps the message's place), else a removal
// and an insertion. A chat with a message stored with white space around
// its chat id is reset: its rows in the index are not those of its list.
Announcement prepareAnnouncement(const MessageIndex &before, const MessageList &removed, const MessageList &added,
                                 State::Announce announce)
{
    Announcement out;
    for (const MessageList *list : {&removed, &added}) {
        for (const ChatMessagePtr &m : *list) {
            const QString chat = m->chatId().trimmed();
            if (announce == State::Announce::ByChat || m->chatId() != chat || before.hasUntrimmedChatId(chat))
                out.resetChats.insert(chat);
        }
    }
    const auto byMessage = [&](const ChatMessage &m) { return !out.resetChats.contains(m.chatId().trimmed()); };

    QHash<MessageKey, QList<qsizetype>> unmatched;
    for (qsizetype i = 0; i < removed.size(); ++i)
        unmatched[keyOf(*removed.at(i))].append(i);
    QSet<qsizetype> replaced;
    for (const ChatMessagePtr &m : added) {
        if (!byMessage(*m))
            continue;
        const auto it = unmatched.find(keyOf(*m));
        if (it != unmatched.end() && !it->isEmpty()) {
            const qsizetype i = it->takeFirst();
            if (removed.at(i)->createdAt().micros() == m->createdAt().micros()) {
                // The same record again is no change.
                replaced.insert(i);
                if (removed.at(i) != m)
                    out.changed.append(m);
                continue;
            }
        }
        out.inserted.append(m);
    }
    for (qsizetype i = 0; i < removed.size(); ++i) {
        const ChatMessagePtr &m = removed.at(i);
        if (replaced.contains(i) || !byMessage(*m))
            continue;
        const qsizetype row = before.rowInChat(m);
        if (row >= 0)
            out.removed.append({keyOf(*m), int(row)});
    }
    return out;
}

void announceChange(MessageStore &store, const MessageIndex &after, Announcement change)
{
    for (const QString &chat : std::as_const(change.resetChats))
        Q_EMIT store.chatMessagesReset(chat);
    // Last row first, so that each row still counts the rows before it.
    std::stable_sort(change.removed.begin(), change.removed.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    for (const auto &[key, row] : std::as_const(change.removed))
        Q_EMIT store.messageRemoved(key, row);
    const auto rowsAfter = [&](const MessageList &messages) {
        QList<std::pair<MessageKey, int>> rows;
        for (const ChatMessagePtr &m : messages) {
            const qsizetype row = after.rowInChat(m);
            if (row >= 0)
                rows.append({keyOf(*m), int(row)});
        }
        std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
        return rows;
    };
    for (const auto &[key, row] : rowsAfter(change.inserted))
        Q_EMIT store.messageInserted(key, row);
    for (const auto &[key, row] : rowsAfter(change.changed))
        Q_EMIT store.messageChanged(key, row);
}

// The chats whose lists differ between two indexes (by instance).
QSet<QString> changedChats(const MessageIndex &before, const MessageIndex &after)
{
    QSet<QString> chats;
    for (const MessageIndex *index : {&before, &after}) {
        for (const QString &chat : index->chatIds()) {
            if (!chats.contains(chat) && before.inChat(chat) != after.inChat(chat))
                chats.insert(chat);
        }
    }
    return chats;
}

} // namespace

void State::publishChange(MessageList list, const MessageList &removed, const MessageList &added, Announce announce)
{
    std::optional<Announcement> change;
    if (owner)
        change = prepareAnnouncement(index, removed, added, announce);
    index.update(list, removed, added);
    ++listVersion;
    notifier.setValue(std::move(list));
    if (change && owner)
        announceChange(*owner, index, std::move(*change));
}

void State::publishEdit(const std::function<void(MessageList &)> &edit, const MessageList &removed,
                        const MessageList &added)
{
    std::optional<Announcement> change;
    if (owner)
        change = prepareAnnouncement(index, removed, added, Announce::ByMessage);
    MessageList &list = notifier.valueToEdit();
    edit(list);
    index.update(list, removed, added);
    ++listVersion;
    notifier.notifyListeners();
    if (change && owner)
        announceChange(*owner, index, std::move(*change));
}

void State::publishIndexed(MessageList list, MessageIndex built)
{
    const MessageIndex before = std::exchange(index, std::move(built));
    ++listVersion;
    notifier.setValue(std::move(list));
    if (!owner)
        return;
    for (const QString &chat : changedChats(before, index))
        Q_EMIT owner->chatMessagesReset(chat);
}

void State::publish(MessageList list)
{
    MessageIndex built = MessageIndex::of(list);
    publishIndexed(std::move(list), std::move(built));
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

void replaceSorted(MessageList &list, const ChatMessagePtr &message, ChatMessagePtr replacement)
{
    const qsizetype at = list.indexOf(message);
    if (at < 0) {
        insertSorted(list, std::move(replacement));
        return;
    }
    if (message->createdAt().micros() == replacement->createdAt().micros()) {
        list[at] = std::move(replacement);
        return;
    }
    list.removeAt(at);
    insertSorted(list, std::move(replacement));
}

MessageKey receiptKey(const ChatMessage &message)
{
    return MessageKey{message.chatId().trimmed(), message.id().trimmed()};
}

// Receipts -------------------------------------------------------------------

PendingReceipt PendingReceipt::merged(ReceiptKind kind, const Timestamp &at) const
{
    PendingReceipt out = *this;
    // A read receipt also tells of delivery.
    if (!out.deliveredAt)
        out.deliveredAt = at;
    if (kind == ReceiptKind::Read && !out.readAt)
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
    if (!matches(*message) || message->messageType() != MessageType::Text || editedAt.isBefore(message->createdAt()))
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

ChatMessagePtr applyPendingReceipts(const State &s, const ChatMessagePtr &message, ReceiptMap &receipts, bool *used)
{
    if (receipts.isEmpty() || !s.isSelfSender(message->senderId()))
        return message;
    // A receipt counts only in its own chat.
    const MessageKey key = receiptKey(*message);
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

namespace {

// Applies `applyTo` to the messages of `candidates` in list order, and
// publishes the list when any came back changed (order kept).
template<typename Apply>
bool applyToCandidates(State &s, const QSet<const ChatMessage *> &candidates, const Apply &applyTo)
{
    if (candidates.isEmpty())
        return false;
    MessageList list = s.current();
    MessageList removed;
    MessageList added;
    for (ChatMessagePtr &message : list) {
        if (!candidates.contains(message.get()))
            continue;
        ChatMessagePtr applied = applyTo(message);
        if (applied != message) {
            removed.append(message);
            added.append(applied);
            message = std::move(applied);
        }
    }
    if (added.isEmpty())
        return false;
    s.publishChange(std::move(list), removed, added);
    return true;
}

} // namespace

bool applyPendingReceiptsToCurrentMessages(State &s)
{
    if (s.receipts.isEmpty())
        return false;
    // A receipt can only reach a message stored under its own (trimmed) key.
    QSet<const ChatMessage *> candidates;
    for (const MessageKey &key : s.receipts.keys()) {
        for (const ChatMessagePtr &m : s.index.withKey(key))
            candidates.insert(m.get());
    }
    for (const ChatMessagePtr &m : s.index.untrimmed())
        candidates.insert(m.get());
    return applyToCandidates(s, candidates,
                             [&](const ChatMessagePtr &m) { return applyPendingReceipts(s, m, s.receipts); });
}

bool applyPendingEditsToCurrentMessages(State &s)
{
    if (s.edits.isEmpty())
        return false;
    // An edit names its message by id or by protocol message id.
    QSet<const ChatMessage *> candidates;
    for (const auto &edit : s.edits.values()) {
        const MessageKey key{edit->chatId, edit->messageId};
        for (const auto *group : {&s.index.withKey(key), &s.index.withProtocolKey(key)}) {
            for (const ChatMessagePtr &m : *group) {
                if (edit->matches(*m))
                    candidates.insert(m.get());
            }
        }
    }
    return applyToCandidates(s, candidates, [&](const ChatMessagePtr &m) { return applyPendingEdits(m, s.edits); });
}

// Reading the stored forms ---------------------------------------------------

namespace {

// A stored message list read off the event loop, with its index.
struct LoadedMessages
{
    MessageList list;
    MessageIndex index;
};

// The stored list; FormatError when any part of it is unusable.
MessageList parseMessages(const QByteArray &text)
{
    Json value = JsonCodec::decode(text);
    if (!value.is_array())
        throw FormatError(QStringLiteral("Stored messages are not a list."));
    MessageList list;
    list.reserve(qsizetype(value.size()));
    for (Json &element : value) {
        if (!element.is_object())
            throw FormatError(QStringLiteral("Stored message is not an object."));
        auto message = std::make_shared<const ChatMessage>(ChatMessage::fromJson(element));
        if (message->id().trimmed().isEmpty() || message->chatId().trimmed().isEmpty()
            || message->senderId().trimmed().isEmpty())
            throw FormatError(QStringLiteral("Stored message lacks its identifiers."));
        list.append(std::move(message));
        // Each element goes as soon as it is read: the document and the
        // records are never both whole in memory.
        element = Json();
    }
    return list;
}

// Absent or blank gives the empty list; nullopt when the list is unusable.
// Runs off the event loop.
QCoro::Task<std::optional<LoadedMessages>> loadMessages(std::optional<QByteArray> stored)
{
    co_return co_await Async::offLoop([stored = std::move(stored)]() -> std::optional<LoadedMessages> {
        if (!stored || stored->trimmed().isEmpty())
            return LoadedMessages{};
        try {
            MessageList list = parseMessages(*stored);
            sortByCreatedAt(list);
            MessageIndex built = MessageIndex::of(list);
            return LoadedMessages{std::move(list), std::move(built)};
        } catch (const FormatError &) {
            return std::nullopt;
        }
    });
}

bool isBlank(const std::optional<QByteArray> &stored)
{
    return !stored || stored->trimmed().isEmpty();
}

// A stored side buffer as a JSON list (empty when blank); nullopt when the
// value is not a JSON list.
std::optional<Json> storedList(const std::optional<QByteArray> &stored)
{
    if (isBlank(stored))
        return Json::array();
    try {
        Json value = JsonCodec::decode(*stored);
        if (value.is_array())
            return value;
    } catch (const FormatError &) {
    }
    return std::nullopt;
}

// The receipts of a stored value; nullopt when the value is not a JSON list.
std::optional<ReceiptMap> parsePendingReceipts(const std::optional<QByteArray> &stored)
{
    ReceiptMap map;
    const std::optional<Json> value = storedList(stored);
    if (!value)
        return std::nullopt;
    try {
        for (const Json &element : *value) {
            if (auto receipt = PendingReceipt::fromJson(element))
                map.set(receipt->key(), std::make_shared<const PendingReceipt>(std::move(*receipt)));
        }
    } catch (const std::exception &) {
        // keep what was read so far
    }
    map.keepNewest(MessageStore::kMaxPendingReceipts);
    return map;
}

// The edits of a stored value; nullopt when the value is not a JSON list.
std::optional<EditMap> parsePendingEdits(const std::optional<QByteArray> &stored)
{
    EditMap map;
    const std::optional<Json> value = storedList(stored);
    if (!value)
        return std::nullopt;
    try {
        qsizetype read = 0;
        for (const Json &element : *value) {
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

// Keeps a stored value that cannot be read aside, byte for byte, and takes
// it away from its key: the store carries on without it and its next save
// replaces nothing.
QCoro::Task<void> setAside(Preferences &prefs, QString key)
{
    if (const std::optional<PreferenceValue> stored = prefs.get(key))
        co_await SetAside::preference(prefs, key, *stored);
}

// Reads one side buffer; a value that cannot be read is set aside and the
// buffer starts empty.
template<typename Map>
QCoro::Task<Map> loadBuffer(StatePtr s, QString key, std::optional<Map> (*parse)(const std::optional<QByteArray> &))
{
    const LocalDataProtection::HistoryValue stored =
        co_await s->protection->readHistoryValue(*s->prefs, key);
    std::optional<Map> parsed;
    if (!stored.unreadable)
        parsed = parse(stored.value);
    if (parsed)
        co_return std::move(*parsed);
    co_await setAside(*s->prefs, key);
    co_return Map();
}

// Drops the preferences facility's copy of the sealed history once it has
// been read or written: the store holds the messages themselves.
void releaseCachedHistory(Preferences &prefs)
{
    prefs.releaseCached(kMessagesKey);
}

} // namespace

// Writes ---------------------------------------------------------------------

namespace {

// The compact JSON array of `list` ("[" + the elements joined by "," + "]"),
// encoded off the event loop; a message encoded by an earlier save is taken
// from the cache.
QCoro::Task<QByteArray> encodeMessages(StatePtr s, MessageList list)
{
    // The worker owns the cache while it runs (saves run one at a time).
    std::shared_ptr<EncodedMessages> cache = std::exchange(s->encoded, nullptr);
    if (!cache)
        cache = std::make_shared<EncodedMessages>();
    const quint64 generation = ++s->encodedGeneration;
    QByteArray text;
    try {
        text = co_await Async::offLoop([list, cache, generation]() {
            QList<QByteArray> parts;
            parts.reserve(list.size());
            qsizetype length = 1 + list.size(); // "[", a "," or "]" after each part
            for (const ChatMessagePtr &message : list) {
                auto it = cache->find(message.get());
                if (it == cache->end())
                    it = cache->insert(message.get(), EncodedMessage{message, JsonCodec::encode(message->toJson()), 0});
                it->generation = generation;
                length += it->json.size();
                parts.append(it->json);
            }
            cache->removeIf([generation](const auto &entry) { return entry.value().generation != generation; });
            if (parts.isEmpty())
                return QByteArray("[]");
            QByteArray out(length, Qt::Uninitialized);
            char *at = out.data();
            *at++ = '[';
            for (const QByteArray &part : std::as_const(parts)) {
                std::memcpy(at, part.constData(), size_t(part.size()));
                at += part.size();
                *at++ = ',';
            }
            at[-1] = ']';
            return out;
        });
    } catch (...) {
        s->encoded = cache;
        throw;
    }
    s->encoded = cache;
    co_return text;
}

QByteArray encodeArray(const Json &array)
{
    return JsonCodec::encode(array);
}

} // namespace

QCoro::Task<bool> writeStoredList(StatePtr s, MessageList list)
{
    const MessageList written = list;
    QByteArray text = co_await encodeMessages(s, std::move(list));
    s->lastWritten.drop();
    ++s->historyWrites;
    const bool saved =
        co_await s->protection->writePreferenceUtf8(*s->prefs, kMessagesKey, text);
    // Nothing else holds the joined text now: a long one is freed on a
    // worker, since handing its pages back to the system held the event
    // loop for milliseconds.
    if (text.size() >= kFreeOffLoopBytes)
        co_await Async::offLoop([text = std::exchange(text, QByteArray())]() mutable { text = QByteArray(); });
    if (saved)
        s->persisted = written;
    releaseCachedHistory(*s->prefs);
    // The list is recorded with the stored text's fingerprint, not the text:
    // neither the store nor the preferences keep 17 MB of sealed text.
    std::optional<QByteArray> sealed;
    if (saved)
        sealed = co_await s->prefs->fingerprint(kMessagesKey);
    if (sealed)
        s->lastWritten.record(written, std::move(*sealed));
    co_return saved;
}

QCoro::Task<bool> storedAsLastWritten(StatePtr s)
{
    const MessageList *written = s->lastWritten.value();
    if (!written || !(s->current() == *written) || !s->lastWritten.storedText())
        co_return false;
    // The merge keeps one message of each key: a list with two under one
    // key is merged after all.
    if (s->index.keyCount() != s->current().size())
        co_return false;
    const QByteArray expected = *s->lastWritten.storedText();
    const std::optional<QByteArray> sealed = co_await s->prefs->fingerprint(kMessagesKey);
    if (!sealed || *sealed != expected)
        co_return false;
    // Still the same record after the compare.
    written = s->lastWritten.value();
    const std::optional<QByteArray> &now = s->lastWritten.storedText();
    co_return written && now && now->constData() == expected.constData() && s->current() == *written;
}

QCoro::Task<void> writeMessageRows(StatePtr s, MessageList list)
{
    // A stored history that has not been loaded cleanly is never written over.
    if (!s->loadedCleanly)
        throw StateError(QStringLiteral("Refusing to replace unreadable message history."));
    if (!co_await writeStoredList(s, std::move(list)))
        throw StateError(QStringLiteral("Could not save messages."));
}

QCoro::Task<void> persistMessages(StatePtr s)
{
    const quint64 covering = s->unsavedChanges;
    co_await writeMessageRows(s, s->current());
    co_await persistPendingEdits(s);
    s->loadedCleanly = true;
    s->savedChanges = std::max(s->savedChanges, covering);
}

QCoro::Task<void> persistPendingEdits(StatePtr s)
{
    Preferences &prefs = *s->prefs;
    const EditMap edits = s->edits;
    if (edits.isEmpty()) {
        if (prefs.containsKey(kEditsKey) && !co_await prefs.remove(kEditsKey))
            throw StateError(QStringLiteral("Could not clear pending message edits."));
        co_return;
    }
    Json array = Json::array();
    for (const auto &edit : edits.values())
        array.push_back(edit->toJson());
    if (!co_await s->protection->writePreferenceUtf8(prefs, kEditsKey, encodeArray(array)))
        throw StateError(QStringLiteral("Could not save message edits."));
}

QCoro::Task<void> persistPendingReceipts(StatePtr s)
{
    Preferences &prefs = *s->prefs;
    const ReceiptMap receipts = s->receipts;
    if (receipts.isEmpty()) {
        if (prefs.containsKey(kReceiptsKey))
            co_await prefs.remove(kReceiptsKey);
        co_return;
    }
    Json array = Json::array();
    for (const auto &receipt : receipts.values())
        array.push_back(receipt->toJson());
    // Not confirmed: the store keeps running on its in-memory receipts.
    co_await s->protection->writePreferenceUtf8(prefs, kReceiptsKey, encodeArray(array));
}

QCoro::Task<void> save(StatePtr s)
{
    return s->listSave.request(s->queue, [s]() { return persistMessages(s); });
}

QCoro::Task<void> saveReceipts(StatePtr s)
{
    return s->receiptSave.request(s->queue, [s]() { return persistPendingReceipts(s); });
}

void bufferReceipt(State &s, const MessageKey &key, ReceiptKind kind, const Timestamp &at)
{
    const auto existing = s.receipts.value(key);
    const PendingReceipt base = existing ? *existing : PendingReceipt{key.chatId, key.messageId, {}, {}};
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

// The message list of a reload, merged off the event loop.
struct ReloadMerge
{
    MessageList merged;
    // What storage holds: the list read, with memory's record where it is
    // the same.
    MessageList persisted;
    MessageIndex index;
    // Local media removal was carried over onto a stored message.
    bool mediaKept = false;
    bool unchanged = false;
};

ReloadMerge mergeReload(const MessageList &base, const MessageList &now, const MessageList &refreshed,
                        const EncodedMessages &encoded)
{
    ReloadMerge out;
    out.merged = mergeRefreshedEntries<ChatMessage>(
        base, now, refreshed, [](const ChatMessage &m) { return MessageStore::messageKey(m.chatId(), m.id()).toString(); },
        mergeRefreshedMessage);

    QHash<MessageKey, ChatMessagePtr> inMemory;
    inMemory.reserve(now.size());
    for (const ChatMessagePtr &m : now)
        inMemory.insert(MessageKey{m->chatId(), m->id()}, m);
    const auto jsonOf = [&encoded](const ChatMessagePtr &m) {
        const auto it = encoded.constFind(m.get());
        return it != encoded.cend() && it->message == m ? it->json : JsonCodec::encode(m->toJson());
    };

    QHash<MessageKey, ChatMessagePtr> storedRecords;
    storedRecords.reserve(refreshed.size());
    for (const ChatMessagePtr &m : refreshed)
        storedRecords.insert(MessageKey{m->chatId(), m->id()}, m);
    // The record of each key in the merged list, and whether it is known
    // to equal the stored one.
    QHash<MessageKey, std::pair<ChatMessagePtr, bool>> mergedRecords;
    mergedRecords.reserve(out.merged.size());

    for (ChatMessagePtr &m : out.merged) {
        const MessageKey key{m->chatId(), m->id()};
        const ChatMessagePtr stored = storedRecords.value(key);
        const ChatMessagePtr memory = inMemory.value(key);
        if (!memory) {
            mergedRecords.insert(key, {m, m == stored});
            continue;
        }
        // Media removed locally never comes back from the disk's copy.
        if (memory->localMediaRemoved()) {
            const bool already = m->localMediaRemoved() && m->attachmentPath().value_or(QString()).isEmpty()
                && m->voicePath().value_or(QString()).isEmpty();
            if (!already) {
                m = std::make_shared<const ChatMessage>(
                    m->copyWith({.localMediaRemoved = true, .attachmentPath = QString(), .voicePath = QString()}));
                out.mediaKept = true;
            }
        }
        // A stored copy equal to memory's keeps memory's record, so that
        // nothing a listener holds changes and later saves need not encode
        // it again.
        const bool sameAsStored = m == stored;
        if (memory != m && jsonOf(m) == jsonOf(memory))
            m = memory;
        mergedRecords.insert(key, {m, sameAsStored});
    }
    out.persisted.reserve(refreshed.size());
    for (const ChatMessagePtr &stored : refreshed) {
        const auto it = mergedRecords.constFind(MessageKey{stored->chatId(), stored->id()});
        const bool same = it != mergedRecords.cend()
            && (it->second || it->first == stored || jsonOf(it->first) == jsonOf(stored));
        out.persisted.append(same ? it->first : stored);
    }
    sortByCreatedAt(out.merged);
    out.unchanged = refreshedEntriesUnchanged<ChatMessage>(now, out.merged, messageJson);
    if (!out.unchanged)
        out.index = MessageIndex::of(out.merged);
    return out;
}

// A side buffer re-read for a reload: the stored entries, or nullopt when the
// stored value could not be read (it has been set aside).
template<typename Map>
QCoro::Task<std::optional<Map>> reloadBuffer(StatePtr s, QString key,
                                              std::optional<Map> (*parse)(const std::optional<QByteArray> &))
{
    const LocalDataProtection::HistoryValue stored =
        co_await s->protection->readHistoryValue(*s->prefs, key);
    std::optional<Map> parsed;
    if (!stored.unreadable)
        parsed = parse(stored.value);
    if (!parsed)
        co_await setAside(*s->prefs, key);
    co_return parsed;
}

} // namespace

MessageStore::MessageStore(Preferences &prefs, IdentityStore &identity, LocalDataProtection &protection,
                           MediaStorage &mediaStorage, VoiceNoteStorage &voiceNoteStorage,
                           const OskelPlatformStorage &platformStorage, QObject *parent)
    : QObject(parent), d(std::make_shared<State>())
{
    d->owner = this;
    d->prefs = &prefs;
    d->identity = &identity;
    d->protection = &protection;
    d->mediaStorage = &mediaStorage;
    d->voiceNoteStorage = &voiceNoteStorage;
    d->platformStorage = &platformStorage;
}

MessageStore::~MessageStore()
{
    // Work still queued keeps the state; it no longer knows the identity nor
    // where files go.
    d->identity = nullptr;
    d->mediaStorage = nullptr;
    d->voiceNoteStorage = nullptr;
    d->platformStorage = nullptr;
}

QCoro::Task<void> MessageStore::init()
{
    const StatePtr s = d;
    LocalDataProtection::HistoryValue stored =
        co_await s->protection->readHistoryValue(*s->prefs, kMessagesKey);
    co_await s->protection->migrateLegacyWindowsHistory(s->platformStorage ? s->platformStorage->legacyRoamingDirectory()
                                                                           : std::nullopt);

    std::optional<LoadedMessages> loaded;
    const bool present = stored.value.has_value();
    // The sealed text is opened: it leaves memory before the decode, which
    // is the start's peak.
    if (!stored.unreadable)
        releaseCachedHistory(*s->prefs);
    if (!stored.unreadable)
        loaded = co_await loadMessages(std::exchange(stored.value, std::nullopt));
    // The list just read is what storage holds: a reload that finds the
    // same text need not open and parse it again.
    const bool read = loaded && present;
    if (!loaded) {
        // Kept aside, byte for byte; the store carries on without it.
        co_await setAside(*s->prefs, kMessagesKey);
        loaded.emplace();
    }
    releaseCachedHistory(*s->prefs);
    std::optional<QByteArray> readSealed;
    if (read)
        readSealed = co_await s->prefs->fingerprint(kMessagesKey);
    s->loadedCleanly = true;
    if (s->voiceNoteStorage)
        co_await s->voiceNoteStorage->migrateHistory(loaded->list);
    s->persisted = loaded->list;
    s->lastWritten.drop();
    if (readSealed)
        s->lastWritten.record(loaded->list, std::move(*readSealed));
    s->publishIndexed(std::move(loaded->list), std::move(loaded->index));
    loaded.reset();
    // The load's transient buffers (sealed text, plaintext, document) are
    // gone; hand their pages back.
    co_await Async::offLoop([]() { ProcessMemory::returnFreedMemory(); });

    s->receipts = co_await loadBuffer<ReceiptMap>(s, kReceiptsKey, &parsePendingReceipts);
    s->edits = co_await loadBuffer<EditMap>(s, kEditsKey, &parsePendingEdits);
    const bool receiptsApplied = applyPendingReceiptsToCurrentMessages(*s);
    const bool editsApplied = applyPendingEditsToCurrentMessages(*s);
    if (receiptsApplied || editsApplied)
        co_await save(s);
    co_await saveReceipts(s);
}

Preferences &MessageStore::preferences() const
{
    return *d->prefs;
}

QStringList MessageStore::preferenceKeys()
{
    return {kMessagesKey, kEditsKey, kReceiptsKey};
}

QCoro::Task<void> MessageStore::reloadFromDisk()
{
    const StatePtr shared = d;
    co_await shared->queue.run<void>([s = shared]() -> QCoro::Task<void> {
        const MessageList base = s->persisted;
        const ReceiptMap baseReceipts = s->receipts;
        const EditMap baseEdits = s->edits;

        Preferences &prefs = *s->prefs;
        co_await prefs.reload();
        bool mediaKept = false;
        if (co_await storedAsLastWritten(s)) {
            // Storage holds the very list memory holds: the merge would
            // keep memory as it is, so the history is neither opened nor
            // parsed again.
            releaseCachedHistory(*s->prefs);
            s->persisted = s->current();
        } else {
            LocalDataProtection::HistoryValue stored = co_await s->protection->readHistoryValue(prefs, kMessagesKey);
            std::optional<LoadedMessages> refreshed;
            if (!stored.unreadable)
                refreshed = co_await loadMessages(std::exchange(stored.value, std::nullopt));
            releaseCachedHistory(*s->prefs);
            if (!refreshed) {
                // Memory stands for the history now: the stored value is kept
                // aside and memory written in its place.
                co_await setAside(*s->prefs, kMessagesKey);
                s->loadedCleanly = true;
                co_await persistMessages(s);
                co_await persistPendingReceipts(s);
                co_return;
            }

            for (;;) {
                const quint64 version = s->listVersion;
                const MessageList now = s->current();
                // The encode cache goes to the worker (read only) and comes back.
                const std::shared_ptr<EncodedMessages> encoded = s->encoded ? s->encoded : std::make_shared<EncodedMessages>();
                const MessageList stored = refreshed->list;
                ReloadMerge merge = co_await Async::offLoop(
                    [base, now, stored, encoded]() { return mergeReload(base, now, stored, *encoded); });
                // Memory changed while the worker merged: merge again with it.
                if (version != s->listVersion)
                    continue;
                mediaKept = merge.mediaKept;
                s->persisted = std::move(merge.persisted);
                if (!merge.unchanged)
                    s->publishIndexed(std::move(merge.merged), std::move(merge.index));
                break;
            }
            refreshed.reset();
            // The stored list read again and merged: hand its pages back.
            co_await Async::offLoop([]() { ProcessMemory::returnFreedMemory(); });
        }

        bool buffersKept = false;
        if (const auto storedReceipts = co_await reloadBuffer<ReceiptMap>(s, kReceiptsKey, &parsePendingReceipts)) {
            const auto receiptOf = [](const PendingReceipt &r) { return r.key().toString(); };
            const auto mergedReceipts = mergeRefreshedEntries<PendingReceipt>(
                baseReceipts.values(), s->receipts.values(), storedReceipts->values(), receiptOf,
                [](const auto &b, const auto &c, const auto &r) {
                    const Json fields = mergeRefreshedFields(b->toJson(), c->toJson(), r->toJson());
                    const auto parsed = PendingReceipt::fromJson(fields);
                    return parsed ? std::make_shared<const PendingReceipt>(*parsed) : c;
                });
            s->receipts = ReceiptMap::fromValues(mergedReceipts, [](const PendingReceipt &r) { return r.key(); });
            s->receipts.keepNewest(kMaxPendingReceipts);
        } else {
            buffersKept = true;
        }

        if (const auto storedEdits = co_await reloadBuffer<EditMap>(s, kEditsKey, &parsePendingEdits)) {
            const auto editOf = [](const PendingTextEdit &e) { return e.key(); };
            const auto mergedEdits = mergeRefreshedEntries<PendingTextEdit>(
                baseEdits.values(), s->edits.values(), storedEdits->values(), editOf,
                [](const auto &, const auto &c, const auto &r) { return r->compareTo(*c) > 0 ? r : c; });
            s->edits = EditMap::fromValues(mergedEdits, editOf);
            s->edits.keepNewest(kMaxPendingEdits);
        } else {
            buffersKept = true;
        }

        const bool receiptsApplied = applyPendingReceiptsToCurrentMessages(*s);
        const bool editsApplied = applyPendingEditsToCurrentMessages(*s);
        if (receiptsApplied || editsApplied || mediaKept || buffersKept) {
            // Memory now stands for a cleanly read list plus local changes.
            s->loadedCleanly = true;
            co_await persistMessages(s);
            co_await persistPendingReceipts(s);
        }
        s->loadedCleanly = true;
    });
}

ValueNotifier<QList<ChatMessagePtr>> &MessageStore::messagesNotifier()
{
    return d->notifier;
}

QList<ChatMessagePtr> MessageStore::messages() const
{
    return d->current();
}

ChatMessagePtr MessageStore::getMessage(const QString &chatId, const QString &messageId) const
{
    return d->getMessage(chatId, messageId);
}

ChatMessagePtr MessageStore::getMessageById(const QString &messageId) const
{
    const QString id = messageId.trimmed();
    if (id.isEmpty())
        return nullptr;
    const MessageIndex::Group &group = d->index.withId(id);
    return group.isEmpty() ? nullptr : group.first();
}

QList<ChatMessagePtr> MessageStore::getMessagesForChat(const QString &chatId) const
{
    const QString chat = chatId.trimmed();
    if (chat.isEmpty())
        return {};
    const MessageList &group = d->index.inChat(chat);
    // The group holds every message whose trimmed chat id matches; nearly
    // always each is stored trimmed.
    if (std::all_of(group.cbegin(), group.cend(), [&](const ChatMessagePtr &m) { return m->chatId() == chat; }))
        return group;
    QList<ChatMessagePtr> out;
    for (const ChatMessagePtr &m : group) {
        if (m->chatId() == chat)
            out.append(m);
    }
    return out;
}

QList<ChatMessagePtr> MessageStore::getQueuedOrFailedMessages() const
{
    QList<ChatMessagePtr> out;
    for (const ChatMessagePtr &m : d->current()) {
        if (m->queuedAt() || m->retryingAt() || m->failedAt())
            out.append(m);
    }
    return out;
}

bool MessageStore::loadedCleanly() const
{
    return d->loadedCleanly;
}

MessageKey MessageStore::messageKey(const QString &chatId, const QString &messageId)
{
    return MessageKey{chatId, messageId};
}

qsizetype MessageStore::pendingReceiptCount() const
{
    return d->receipts.size();
}

quint64 MessageStore::historyWrites() const
{
    return d->historyWrites;
}

qsizetype MessageStore::pendingEditCount() const
{
    return d->edits.size();
}
