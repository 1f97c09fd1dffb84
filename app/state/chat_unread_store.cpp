#include "state/chat_unread_store.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/timestamp.h"
#include "features/identity/identity_store.h"
#include "core/store/reload_base.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_copy.h"
#include "core/store/store_refresh.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <limits>
#include <memory>

namespace {

const QString kTag = QStringLiteral("Unread");

// What the store keeps for one chat. A chat without stored state behaves as
// the zero state.
struct UnreadState
{
    qint64 unreadCount = 0;
    std::optional<QString> lastIncomingMessageId;
    std::optional<QString> lastIncomingEnvelopeId;
    std::optional<QString> lastReadMessageId;
    std::optional<Timestamp> lastReadAt;
};

struct Entry
{
    QString chatId;
    UnreadState state;
};
using EntryPtr = std::shared_ptr<const Entry>;

} // namespace

struct ChatUnreadStore::Store
{
    explicit Store(Preferences &prefs) : prefs(prefs) { }

    Preferences &prefs;
    // In insertion order; entries are immutable and replaced on change.
    QList<EntryPtr> entries;
    // The entries as last read from or written to disk, so changes whose
    // save has not run yet survive a reload that was queued before it.
    ReloadBase<Entry> persisted;
    // The stored text `persisted` was read from or written as: a reload that
    // finds it there has nothing to merge.
    StoredCopy<bool> persistedText;
    QSet<QString> openChatIds;
    ValueNotifier<ChatUnreadStore::Counts> notifier;
    StoreSkeleton skeleton{QStringLiteral("unread counts")};
    // Changes made without a save of their own (a mailbox page's group
    // commit), counted; the count a successful save covered.
    quint64 unsavedChanges = 0;
    quint64 savedChanges = 0;
    // The messages counted so ("chat|e|envelope", "chat|m|message") until a
    // save has written them: only the last one of a chat is kept in its
    // state, and a page whose save failed counts its messages again.
    QSet<QString> unsavedRecords;
    // The records a save covered whose write is held for a write group
    // (Preferences::beginWriteGroup): dropped once it is stored.
    QSet<QString> awaitingCommit;

    static QString recordKey(const QString &chatId, QChar kind, const QString &id)
    {
        return chatId + QLatin1Char('|') + kind + QLatin1Char('|') + id;
    }
    bool recordedUnsaved(const QString &chatId, const QString &envelopeId, const QString &messageId) const
    {
        return (!messageId.isEmpty() && unsavedRecords.contains(recordKey(chatId, u'm', messageId)))
            || (!envelopeId.isEmpty() && unsavedRecords.contains(recordKey(chatId, u'e', envelopeId)));
    }
    // Gone once the store object is; work still queued then announces nothing.
    QPointer<ChatUnreadStore> owner;

    qsizetype indexOf(const QString &chatId) const
    {
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (entries[i]->chatId == chatId)
                return i;
        }
        return -1;
    }

    UnreadState stateOf(const QString &chatId) const
    {
        const qsizetype index = indexOf(chatId);
        return index < 0 ? UnreadState{} : entries[index]->state;
    }

    void putState(const QString &chatId, UnreadState state)
    {
        auto entry = std::make_shared<const Entry>(Entry{chatId, std::move(state)});
        const qsizetype index = indexOf(chatId);
        if (index < 0)
            entries.append(std::move(entry));
        else
            entries[index] = std::move(entry);
    }

    // Publishes the counts and announces each chat whose count changed.
    void publish(ChatUnreadStore::Counts counts)
    {
        const ChatUnreadStore::Counts before = notifier.value();
        notifier.setValue(std::move(counts));
        if (!owner)
            return;
        const ChatUnreadStore::Counts &after = notifier.value();
        QStringList changed;
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (after.value(it.key(), 0) != it.value())
                changed << it.key();
        }
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (!before.contains(it.key()))
                changed << it.key();
        }
        for (const QString &chatId : changed) {
            if (!owner)
                return;
            Q_EMIT owner->unreadChanged(chatId);
        }
    }

    // Publishes a copy of the counts with the chat's count (dropped below 1).
    void publishCount(const QString &chatId, qint64 count)
    {
        ChatUnreadStore::Counts counts = notifier.value();
        if (count >= 1)
            counts.insert(chatId, count);
        else
            counts.remove(chatId);
        publish(std::move(counts));
    }

    void publishAll()
    {
        ChatUnreadStore::Counts counts;
        for (const EntryPtr &entry : entries) {
            if (entry->state.unreadCount >= 1)
                counts.insert(entry->chatId, entry->state.unreadCount);
        }
        publish(std::move(counts));
    }
};

namespace {


qint64 nonNegative(qint64 value)
{
    return std::max<qint64>(value, 0);
}

// A decimal integer in text form (trimmed, optional sign); 0 otherwise.
qint64 countFromText(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (!decimal.match(trimmed).hasMatch())
        return 0;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    return ok ? nonNegative(value) : 0;
}

qint64 countFromReal(double value)
{
    if (value >= double(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return value > 0 ? qint64(value) : 0;
}

qint64 countFromInteger(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto raw = value.get<quint64>();
        return raw > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(raw);
    }
    return nonNegative(value.get<qint64>());
}

// The text form of any JSON value: a string is its own text, anything else
// its compact JSON.
QString textForm(const Json &value)
{
    return value.is_string() ? JsonCodec::toQString(value) : JsonCodec::encodeToString(value);
}

std::optional<QString> idFrom(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    const QString text = textForm(*it).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

UnreadState readState(const Json &value)
{
    UnreadState state;
    if (value.is_number_integer()) {
        state.unreadCount = countFromInteger(value);
        return state;
    }
    if (!value.is_object()) {
        state.unreadCount = countFromText(textForm(value));
        return state;
    }
    const auto count = value.find("unreadCount");
    if (count != value.end()) {
        if (count->is_number_integer())
            state.unreadCount = countFromInteger(*count);
        else if (count->is_number_float())
            state.unreadCount = countFromReal(count->get<double>());
        else if (count->is_string())
            state.unreadCount = countFromText(JsonCodec::toQString(*count));
    }
    state.lastIncomingMessageId = idFrom(value, "lastIncomingMessageId");
    state.lastIncomingEnvelopeId = idFrom(value, "lastIncomingEnvelopeId");
    state.lastReadMessageId = idFrom(value, "lastReadMessageId");
    if (const auto readAt = JsonCodec::optString(value, "lastReadAt"))
        state.lastReadAt = Timestamp::tryParse(*readAt);
    return state;
}

Json stateJson(const UnreadState &state)
{
    Json out = Json::object();
    out["unreadCount"] = state.unreadCount;
    const auto putId = [&out](const char *key, const std::optional<QString> &id) {
        if (id && !id->trimmed().isEmpty())
            out[key] = JsonCodec::str(*id);
    };
    putId("lastIncomingMessageId", state.lastIncomingMessageId);
    putId("lastIncomingEnvelopeId", state.lastIncomingEnvelopeId);
    putId("lastReadMessageId", state.lastReadMessageId);
    if (state.lastReadAt)
        out["lastReadAt"] = JsonCodec::str(state.lastReadAt->toIso8601());
    return out;
}

QString encodeEntries(const QList<EntryPtr> &entries)
{
    Json out = Json::object();
    for (const EntryPtr &entry : entries)
        out[entry->chatId.toStdString()] = stateJson(entry->state);
    return JsonCodec::encodeToString(out);
}

// Reads the stored map; absent when the stored value is damaged (not text,
// not JSON, or neither a map nor the empty list). Nothing stored, blank text
// and the empty list are an empty map.
std::optional<QList<EntryPtr>> decodeEntries(const std::optional<PreferenceValue> &stored)
{
    if (!stored)
        return QList<EntryPtr>();
    if (!std::holds_alternative<QString>(*stored))
        return std::nullopt;
    const QString &text = std::get<QString>(*stored);
    if (text.trimmed().isEmpty())
        return QList<EntryPtr>();
    Json decoded;
    try {
        decoded = JsonCodec::decode(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (decoded.is_array() && decoded.empty())
        return QList<EntryPtr>();
    if (!decoded.is_object())
        return std::nullopt;
    QList<EntryPtr> entries;
    for (auto it = decoded.begin(); it != decoded.end(); ++it) {
        const QString chatId = QString::fromStdString(it.key()).trimmed();
        if (chatId.isEmpty())
            continue;
        auto entry = std::make_shared<const Entry>(Entry{chatId, readState(it.value())});
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [&](const EntryPtr &e) { return e->chatId == chatId; });
        if (same != entries.end())
            *same = std::move(entry);
        else
            entries.append(std::move(entry));
    }
    return entries;
}

// The stored entries; a damaged value is set aside and reads as none.
QCoro::Task<std::optional<QList<EntryPtr>>> readStored(Preferences &prefs)
{
    const std::optional<PreferenceValue> stored = prefs.get(ChatUnreadStore::preferenceKey());
    const std::optional<QList<EntryPtr>> entries = decodeEntries(stored);
    if (!entries)
        co_await SetAside::preference(prefs, ChatUnreadStore::preferenceKey(), *stored);
    co_return entries;
}

std::optional<QString> nonBlank(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

using Store = ChatUnreadStore::Store;

QCoro::Task<void> saveNow(std::shared_ptr<Store> s)
{
    s->skeleton.requireWritable();
    const QString key = ChatUnreadStore::preferenceKey();
    if (!s->awaitingCommit.isEmpty() && !s->prefs.isHeld(key)) {
        for (const QString &record : std::as_const(s->awaitingCommit))
            s->unsavedRecords.remove(record);
        s->awaitingCommit.clear();
    }
    const QSet<QString> coveredRecords = s->unsavedRecords;
    const QList<EntryPtr> snapshot = s->entries;
    const quint64 covering = s->unsavedChanges;
    const quint64 generation = s->skeleton.generation();
    const QString text = encodeEntries(snapshot);
    s->persistedText.drop();
    const bool saved = co_await s->prefs.setString(ChatUnreadStore::preferenceKey(), text);
    if (!saved) {
        OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("save_failed"), QStringLiteral("storage"));
        throw StateError(QStringLiteral("Could not save unread counts."));
    }
    if (s->skeleton.isCurrent(generation)) {
        s->persisted.record(snapshot);
        s->persistedText.record(true, text.toUtf8());
    }
    s->savedChanges = std::max(s->savedChanges, covering);
    // A record is forgotten only once its count is stored: a held write may
    // still fail, and the page is then counted from these records again.
    if (s->prefs.isHeld(key))
        s->awaitingCommit = coveredRecords;
    else if (s->savedChanges >= s->unsavedChanges)
        s->unsavedRecords.clear();
}

// Queues a save of the whole state as it is when the save runs.
QCoro::Task<void> save(std::shared_ptr<Store> s)
{
    return s->skeleton.run<void>([s]() { return saveNow(s); });
}

// After a read: `persisted` stands for the text storage holds now (nothing
// stored reads as no text), unless the read set a damaged value aside.
void recordPersistedText(Store &s, bool read)
{
    if (read)
        s.persistedText.record(true, s.prefs.getUtf8(ChatUnreadStore::preferenceKey()));
    else
        s.persistedText.drop();
}

QCoro::Task<void> loadNow(std::shared_ptr<Store> s, quint64 generation)
{
    if (!s->skeleton.isCurrent(generation))
        co_return; // a newer load is queued
    std::optional<QList<EntryPtr>> loaded;
    try {
        loaded = co_await readStored(s->prefs);
    } catch (...) {
        s->skeleton.loadFailed();
        throw;
    }
    s->entries = loaded.value_or(QList<EntryPtr>());
    s->persisted.record(s->entries);
    recordPersistedText(*s, loaded.has_value());
    s->skeleton.loadSucceeded();
    s->publishAll();
}

QCoro::Task<void> reloadNow(std::shared_ptr<Store> s)
{
    Preferences &prefs = s->prefs;
    co_await prefs.reload();
    // Storage still holds what this store last read or wrote: the merge
    // would keep memory as it is.
    if (s->persistedText.valueFor(prefs.getUtf8(ChatUnreadStore::preferenceKey()))) {
        s->skeleton.loadSucceeded();
        co_return;
    }
    const std::optional<QList<EntryPtr>> refreshed = co_await readStored(prefs);
    if (!refreshed) {
        // Set aside: disk holds nothing now, and memory stays as it is until
        // the next save writes it.
        s->persisted.clear();
        s->persistedText.drop();
        s->skeleton.loadSucceeded();
        co_return;
    }
    const auto keyOf = [](const Entry &entry) { return entry.chatId; };
    const auto merge = [](const EntryPtr &base, const EntryPtr &current, const EntryPtr &refreshedEntry) {
        const Json merged = mergeRefreshedFields(stateJson(base->state), stateJson(current->state),
                                                 stateJson(refreshedEntry->state));
        return std::make_shared<const Entry>(Entry{current->chatId, readState(merged)});
    };
    s->entries = s->persisted.merge(s->entries, *refreshed, keyOf, merge);
    // Disk now holds what was read: entries the merge took from it are the
    // very instances read, so they count as untouched in the next reload.
    s->persisted.record(*refreshed);
    recordPersistedText(*s, true);
    s->skeleton.loadSucceeded();
    s->publishAll();
}

} // namespace

ChatUnreadStore::ChatUnreadStore(Preferences &prefs, IdentityStore &identity, QObject *parent)
    : QObject(parent), m_identity(identity), d(std::make_shared<Store>(prefs))
{
    d->owner = this;
}

ChatUnreadStore::~ChatUnreadStore() = default;

QCoro::Task<void> ChatUnreadStore::init()
{
    const std::shared_ptr<Store> s = d;
    const quint64 generation = s->skeleton.advanceGeneration();
    return s->skeleton.run<void>([s, generation]() { return loadNow(s, generation); });
}

QCoro::Task<void> ChatUnreadStore::reloadFromDisk()
{
    const std::shared_ptr<Store> s = d;
    return s->skeleton.run<void>([s]() { return reloadNow(s); });
}

ValueNotifier<ChatUnreadStore::Counts> &ChatUnreadStore::unreadNotifier()
{
    return d->notifier;
}

qint64 ChatUnreadStore::unreadForChat(const NormalizedId &chatId) const
{
    const QString &id = chatId;
    if (id.isEmpty())
        return 0;
    return d->notifier.value().value(id, 0);
}

qint64 ChatUnreadStore::totalUnread() const
{
    qint64 total = 0;
    for (const qint64 count : d->notifier.value())
        total += count;
    return total;
}

bool ChatUnreadStore::hasRecordedIncomingMessage(const NormalizedId &chatId, const NormalizedId &envelopeId,
                                                 const NormalizedId &messageId) const
{
    const qsizetype index = d->indexOf(chatId);
    if (chatId.isEmpty() || index < 0)
        return false;
    const UnreadState &state = d->entries[index]->state;
    if (d->recordedUnsaved(chatId, envelopeId, messageId))
        return true;
    const QString &message = messageId;
    if (!message.isEmpty() && state.lastIncomingMessageId == message)
        return true;
    const QString &envelope = envelopeId;
    if (!envelope.isEmpty())
        return state.lastIncomingEnvelopeId == envelope;
    return false;
}

std::optional<bool> ChatUnreadStore::recordInMemory(const NormalizedId &chatId, const NormalizedId &envelopeId,
                                                    const NormalizedId &messageId, const NormalizedId &senderId)
{
    const QString &chat = chatId;
    const QString &sender = senderId;
    if (chat.isEmpty() || sender.isEmpty() || m_identity.isSelfSender(sender))
        return std::nullopt;
    const QString &message = messageId;
    const QString &envelope = envelopeId;
    UnreadState state = d->stateOf(chat);
    if ((!message.isEmpty() && state.lastIncomingMessageId == message)
        || (!envelope.isEmpty() && state.lastIncomingEnvelopeId == envelope)
        || d->recordedUnsaved(chat, envelope, message))
        return std::nullopt;

    if (!message.isEmpty())
        state.lastIncomingMessageId = message;
    if (!envelope.isEmpty())
        state.lastIncomingEnvelopeId = envelope;
    const bool open = d->openChatIds.contains(chat);
    if (open) {
        state.unreadCount = 0;
        if (!message.isEmpty())
            state.lastReadMessageId = message;
        state.lastReadAt = Timestamp::now();
    } else {
        state.unreadCount = state.unreadCount == std::numeric_limits<qint64>::max() ? state.unreadCount
                                                                                     : state.unreadCount + 1;
    }
    const qint64 count = state.unreadCount;
    d->putState(chat, std::move(state));
    d->publishCount(chat, count);
    return !open;
}

QCoro::Task<bool> ChatUnreadStore::recordIncomingMessage(NormalizedId chatId, NormalizedId envelopeId,
                                                         NormalizedId messageId, NormalizedId senderId)
{
    const std::optional<bool> counted = recordInMemory(chatId, envelopeId, messageId, senderId);
    if (!counted)
        co_return false;
    co_await save(d);
    co_return *counted;
}

bool ChatUnreadStore::recordIncomingMessageUnsaved(const NormalizedId &chatId, const NormalizedId &envelopeId,
                                                   const NormalizedId &messageId, const NormalizedId &senderId)
{
    const std::optional<bool> counted = recordInMemory(chatId, envelopeId, messageId, senderId);
    if (!counted)
        return false;
    ++d->unsavedChanges;
    const QString &chat = chatId;
    if (!static_cast<const QString &>(envelopeId).isEmpty())
        d->unsavedRecords.insert(Store::recordKey(chat, u'e', envelopeId));
    if (!static_cast<const QString &>(messageId).isEmpty())
        d->unsavedRecords.insert(Store::recordKey(chat, u'm', messageId));
    return *counted;
}

bool ChatUnreadStore::hasUnsavedChanges() const
{
    return d->savedChanges < d->unsavedChanges;
}

QCoro::Task<void> ChatUnreadStore::saveUnsaved()
{
    if (d->savedChanges >= d->unsavedChanges)
        co_return;
    co_await save(d);
}

QCoro::Task<void> ChatUnreadStore::markChatReadThrough(NormalizedId chatId, std::optional<NormalizedId> messageId)
{
    const QString &chat = chatId;
    if (chat.isEmpty())
        co_return;
    UnreadState state = d->stateOf(chat);
    state.unreadCount = 0;
    if (const auto message = nonBlank(messageId.value_or(NormalizedId())))
        state.lastReadMessageId = message;
    state.lastReadAt = Timestamp::now();
    d->putState(chat, std::move(state));
    d->publishCount(chat, 0);
    co_await save(d);
}

QCoro::Task<void> ChatUnreadStore::markChatRead(NormalizedId chatId)
{
    return markChatReadThrough(std::move(chatId), std::nullopt);
}

QCoro::Task<void> ChatUnreadStore::markChatUnread(NormalizedId chatId)
{
    const QString &chat = chatId;
    if (chat.isEmpty())
        co_return;
    UnreadState state = d->stateOf(chat);
    state.unreadCount = std::max<qint64>(state.unreadCount, 1);
    const qint64 count = state.unreadCount;
    d->putState(chat, std::move(state));
    d->publishCount(chat, count);
    co_await save(d);
}

std::optional<QString> ChatUnreadStore::lastReadMessageIdForChat(const NormalizedId &chatId) const
{
    const QString &chat = chatId;
    if (chat.isEmpty())
        return std::nullopt;
    return d->stateOf(chat).lastReadMessageId;
}

void ChatUnreadStore::trackChatOpen(const NormalizedId &chatId)
{
    const QString &chat = chatId;
    if (!chat.isEmpty())
        d->openChatIds.insert(chat);
}

void ChatUnreadStore::noteChatClosed(const NormalizedId &chatId)
{
    const QString &chat = chatId;
    if (!chat.isEmpty())
        d->openChatIds.remove(chat);
}

bool ChatUnreadStore::isChatOpen(const NormalizedId &chatId) const
{
    const QString &chat = chatId;
    return !chat.isEmpty() && d->openChatIds.contains(chat);
}

QCoro::Task<void> ChatUnreadStore::removeChatState(NormalizedId chatId)
{
    const QString &chat = chatId;
    if (chat.isEmpty())
        co_return;
    d->openChatIds.remove(chat);
    const qsizetype index = d->indexOf(chat);
    if (index >= 0)
        d->entries.removeAt(index);
    d->publishCount(chat, 0);
    co_await save(d);
}
