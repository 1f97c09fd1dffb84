/*
 * Keeps the queue of outgoing messages as one JSON array in a single protected preference. A
 * change loads the whole list, edits it and saves it whole, passed as one task to m_skeleton.
 * loadAll() answers from a decoded copy while the stored text and the key generation still match
 * it, and otherwise opens the stored value. save() drops that copy before writing and records a
 * new one only after the write has succeeded.
 */
#include "state/outbox_queue.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "models/record_json.h"

namespace {

QString utcText(const Timestamp &time)
{
    return time.toUtc().toIso8601();
}

std::optional<Timestamp> optionalTime(const Json &object, const char *key, const char *fallbackKey)
{
    const Json *value = RecordJson::member(object, key, fallbackKey);
    return value ? RecordJson::time(value) : std::nullopt;
}

} // namespace

// An empty argument means "keep the old value", so this can set lastRetryAt but cannot clear it.
OutboxEntry OutboxEntry::copyWith(std::optional<int> newRetryCount, std::optional<Timestamp> newLastRetryAt,
                                  std::optional<bool> newCancelled) const
{
    OutboxEntry copy = *this;
    if (newRetryCount)
        copy.retryCount = *newRetryCount;
    if (newLastRetryAt)
        copy.lastRetryAt = newLastRetryAt;
    if (newCancelled)
        copy.cancelled = *newCancelled;
    return copy;
}

// Unset times and payload are left out rather than written as null; for sendAfter this matters,
// because fromJson() rejects an entry whose sendAfter is null.
Json OutboxEntry::toJson() const
{
    Json object = Json::object();
    object["chatId"] = JsonCodec::str(chatId);
    object["messageId"] = JsonCodec::str(messageId);
    object["retryCount"] = retryCount;
    if (lastRetryAt)
        object["lastRetryAt"] = JsonCodec::str(utcText(*lastRetryAt));
    if (queuedAt)
        object["queuedAt"] = JsonCodec::str(utcText(*queuedAt));
    if (relayPayload)
        object["relayPayload"] = *relayPayload;
    if (sendAfter)
        object["sendAfter"] = JsonCodec::str(utcText(*sendAfter));
    if (cancelled)
        object["cancelled"] = true;
    return object;
}

std::optional<OutboxEntry> OutboxEntry::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const QString chatId = RecordJson::text(RecordJson::member(value, "chatId")).trimmed();
    const QString messageId = RecordJson::text(RecordJson::member(value, "messageId")).trimmed();
    if (chatId.isEmpty() || messageId.isEmpty())
        return std::nullopt;
    OutboxEntry entry{chatId, messageId};
    // Stricter than the other times: a sendAfter that is present but unreadable drops the whole
    // entry, as it would otherwise pass for a message with no send time. An unreadable lastRetryAt
    // or queuedAt is merely left empty.
    if (value.contains("sendAfter")) {
        const Json &sendAfter = value["sendAfter"];
        if (sendAfter.is_null())
            return std::nullopt;
        entry.sendAfter = RecordJson::time(&sendAfter);
        if (!entry.sendAfter)
            return std::nullopt;
    }
    const Json *retryCount = RecordJson::member(value, "retryCount");
    const std::optional<qint64> count = retryCount && !retryCount->is_boolean() ? RecordJson::integer(retryCount)
                                                                                 : std::nullopt;
    // Clamped before narrowing to int: -3 becomes 0, 5000000000 becomes 2147483647, and a missing
    // or boolean count becomes 0.
    entry.retryCount = int(std::clamp<qint64>(count.value_or(0), 0, std::numeric_limits<int>::max()));
    entry.cancelled = RecordJson::flag(RecordJson::member(value, "cancelled"));
    entry.lastRetryAt = optionalTime(value, "lastRetryAt", "last_retry_at");
    entry.queuedAt = optionalTime(value, "queuedAt", "queued_at");
    const Json *payload = RecordJson::member(value, "relayPayload");
    if (payload && payload->is_object())
        entry.relayPayload = *payload;
    return entry;
}

OutboxQueue::OutboxQueue(Preferences &prefs, LocalDataProtection &protection) : m_prefs(prefs), m_protection(protection)
{
}

// Nothing returned means the text as a whole is unreadable, while an empty list is a valid empty
// queue; loadAll() sets the value aside only in the first case. Bad elements are skipped one by
// one, so an array of a good entry, the number 7 and another good entry gives two entries.
std::optional<QList<OutboxEntry>> OutboxQueue::decode(const QString &text)
{
    QList<OutboxEntry> entries;
    if (text.trimmed().isEmpty())
        return entries;
    Json list;
    try {
        list = JsonCodec::decode(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!list.is_array())
        return std::nullopt;
    entries.reserve(qsizetype(list.size()));
    for (const Json &element : list) {
        if (std::optional<OutboxEntry> entry = OutboxEntry::fromJson(element))
            entries.append(std::move(*entry));
    }
    return entries;
}

QString OutboxQueue::encode(const QList<OutboxEntry> &entries)
{
    Json list = Json::array();
    for (const OutboxEntry &entry : entries)
        list.push_back(entry.toJson());
    return JsonCodec::encodeToString(list);
}

QCoro::Task<QList<OutboxEntry>> OutboxQueue::loadAll()
{
    // Storage still holding the text last read or written: the copy is what
    // opening it would give.
    if (const QList<OutboxEntry> *held = m_copy.valueFor(m_prefs.getUtf8(preferenceKey()), keyGeneration()))
        co_return *held;

    // A write queued meanwhile may replace the value while it is opened: what
    // is set aside is only ever the value that was found unreadable.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        // Both snapshots and the key generation are taken before the read suspends. The raw value
        // later decides whether an unreadable value may be set aside, the text whether the decoded
        // list may be kept as the copy.
        const std::optional<PreferenceValue> before = m_prefs.get(preferenceKey());
        const std::optional<QByteArray> beforeText = m_prefs.getUtf8(preferenceKey());
        const quint64 keys = keyGeneration();
        m_copy.countStorageRead();
        const LocalDataProtection::HistoryValue stored =
            co_await m_protection.readHistoryValue(m_prefs, preferenceKey());
        std::optional<QList<OutboxEntry>> entries;
        if (!stored.unreadable) {
            // A preference that does not exist becomes empty text here, which decode() reads as an
            // empty queue.
            const SecretBuffer text(stored.value.value_or(QByteArray()));
            entries = decode(QString::fromUtf8(text.bytes()));
        }
        if (entries) {
            // Kept only when nothing replaced the value while it was opened
            // (a legacy plaintext sealed in place reads as what it was).
            const std::optional<QByteArray> nowText = m_prefs.getUtf8(preferenceKey());
            if (nowText == beforeText)
                m_copy.record(*entries, nowText, keys);
            else
                m_copy.drop();
            co_return std::move(*entries);
        }
        m_copy.drop();
        const std::optional<PreferenceValue> now = m_prefs.get(preferenceKey());
        // Still the same value that failed to open, so it is set aside and the queue starts empty.
        // If it was replaced or removed meanwhile, the loop reads again.
        if (now && now == before) {
            co_await SetAside::preference(m_prefs, preferenceKey(), *now);
            co_return QList<OutboxEntry>();
        }
        // The third failed attempt throws instead of returning an empty list, which upsert() would
        // go on to save over the stored queue.
        if (attempt == kAttempts)
            throw StateError(QStringLiteral("The message queue changed while it was read."));
    }
}

QCoro::Task<void> OutboxQueue::save(QList<OutboxEntry> entries)
{
    // Dropped before the write, so a failed save leaves no copy behind and the next load goes to
    // storage.
    m_copy.drop();
    const quint64 keys = keyGeneration();
    const QString text = encode(entries);
    if (!co_await m_protection.writePreference(m_prefs, preferenceKey(), text))
        throw StateError(QStringLiteral("Could not save the message queue."));
    // The copy is what reading the stored text gives, not what was handed in:
    // entries the reader drops (a send without a chat id) are not in it.
    if (std::optional<QList<OutboxEntry>> stored = decode(text))
        m_copy.record(std::move(*stored), m_prefs.getUtf8(preferenceKey()), keys);
}

// Stored with the copy beside the text, so that a change of the storage backend's generation can
// be told apart even when the text is the same.
quint64 OutboxQueue::keyGeneration() const
{
    return m_protection.secureStorageService().backendGeneration();
}

// Replaces entries with the same key and puts the new one at the end: with A, B and C queued,
// upserting A gives B, C, A.
QCoro::Task<void> OutboxQueue::upsert(OutboxEntry entry)
{
    return m_skeleton.run<void>([this, entry = std::move(entry)]() -> QCoro::Task<void> {
        QList<OutboxEntry> entries = co_await loadAll();
        const MessageKey key = entry.key();
        entries.removeIf([&key](const OutboxEntry &e) { return e.key() == key; });
        entries.append(entry);
        co_await save(std::move(entries));
    });
}

QCoro::Task<void> OutboxQueue::remove(QString chatId, QString messageId)
{
    // The key comes from a temporary entry, so the ids are compared by the same key() rule as the
    // queued entries.
    return m_skeleton.run<void>([this, key = OutboxEntry{chatId, messageId}.key()]() -> QCoro::Task<void> {
        QList<OutboxEntry> entries = co_await loadAll();
        // Writes only if something was removed; an unknown message leaves storage untouched.
        if (entries.removeIf([&key](const OutboxEntry &e) { return e.key() == key; }) > 0)
            co_await save(std::move(entries));
    });
}

QCoro::Task<void> OutboxQueue::removeChat(QString chatId)
{
    const QString id = chatId.trimmed();
    // A blank id returns a task that does nothing, without loading the queue.
    if (id.isEmpty())
        return []() -> QCoro::Task<void> { co_return; }();
    return m_skeleton.run<void>([this, id]() -> QCoro::Task<void> {
        QList<OutboxEntry> entries = co_await loadAll();
        // Both sides are trimmed, so spaces around an id do not keep an entry in the queue.
        if (entries.removeIf([&id](const OutboxEntry &e) { return e.chatId.trimmed() == id; }) > 0)
            co_await save(std::move(entries));
    });
}
