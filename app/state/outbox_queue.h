#pragma once

#include "core/json/json_codec.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_copy.h"
#include "core/timestamp.h"
#include "state/message_key.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

class LocalDataProtection;
class Preferences;

// One queued send of one message: a chat message (read from the message
// store when it is sent) or, with `relayPayload`, a relay message (an edit,
// receipt, reaction or profile-photo message) carried as its clear payload.
// Only `retryCount`, `lastRetryAt` and `cancelled` ever change after the
// entry is made (copyWith).
struct OutboxEntry
{
    OutboxEntry(QString chat = {}, QString message = {}) : chatId(std::move(chat)), messageId(std::move(message)) { }

    QString chatId;
    QString messageId;
    int retryCount = 0;
    // Local time of the last failed attempt: the back-off counts from it.
    std::optional<Timestamp> lastRetryAt;
    // When the entry was made: the media retry window counts from it.
    std::optional<Timestamp> queuedAt;
    // Present only for a queued relay message: its clear payload map.
    std::optional<Json> relayPayload;
    // The undo-send hold: not sent before this time.
    std::optional<Timestamp> sendAfter;
    bool cancelled = false;

    // The chat id and the message id, both trimmed: two entries with one key
    // are the same send.
    MessageKey key() const { return MessageKey{chatId.trimmed(), messageId.trimmed()}; }
    // A chat message, not cancelled, whose hold lasts beyond `time`.
    bool isHeldAt(const Timestamp &time) const
    {
        return !relayPayload && !cancelled && sendAfter && time.micros() < sendAfter->micros();
    }
    OutboxEntry copyWith(std::optional<int> retryCount, std::optional<Timestamp> lastRetryAt = std::nullopt,
                         std::optional<bool> cancelled = std::nullopt) const;

    // The canonical object: chatId, messageId, retryCount, then lastRetryAt,
    // queuedAt, relayPayload and sendAfter when present (times in UTC), and
    // "cancelled": true only when cancelled.
    Json toJson() const;
    // Lenient: a value that is not an entry gives none, never an error. Ids
    // are read trimmed and must not be blank; a "sendAfter" that is present
    // but not a time drops the element; "last_retry_at" and "queued_at" are
    // read where the camel-case keys are missing or null.
    static std::optional<OutboxEntry> fromJson(const Json &value);

    bool operator==(const OutboxEntry &other) const = default;
};

// Every send not yet handed to the relay, in the sealed history preference
// "am_outbox_queue_v1" (a JSON array in the order the entries were last
// written). The list last read or written is kept in memory with the stored
// text it came from; a load answers from it while storage still holds that
// text, and reads the preference again when anything else is stored, so
// each decision sees what is stored. Writes run one at a time on the store
// skeleton's queue; each reads the list the write before it left.
//
// A stored value that cannot be read (no text, a sealed text that does not
// open under its key, plaintext where a sealed queue was seen before, text
// that is no JSON list) is set aside under its side key and the queue reads
// as empty; a bad element of a readable list is skipped. A key or secure
// store that does not answer fails the load (and any write that loads), and
// nothing is written. An object of the application context.
class OutboxQueue
{
public:
    static QString preferenceKey() { return QStringLiteral("am_outbox_queue_v1"); }

    OutboxQueue(Preferences &prefs, LocalDataProtection &protection);
    OutboxQueue(const OutboxQueue &) = delete;
    OutboxQueue &operator=(const OutboxQueue &) = delete;

    // A key or secure store that does not answer fails the load (and a
    // write that loads).
    QCoro::Task<QList<OutboxEntry>> loadAll();
    // Replaces the entry with `entry`'s key and puts `entry` last.
    QCoro::Task<void> upsert(OutboxEntry entry);
    // Writes only when the entry was there.
    QCoro::Task<void> remove(QString chatId, QString messageId);
    // Every entry of the chat (ids compared trimmed); a blank id changes nothing.
    QCoro::Task<void> removeChat(QString chatId);

    // The entries of a stored text, as loadAll reads them; none when the
    // text is no JSON list (blank text is an empty queue).
    static std::optional<QList<OutboxEntry>> decode(const QString &text);
    static QString encode(const QList<OutboxEntry> &entries);

    // Tests and benchmarks: how often a load opened the stored value.
    quint64 storageReads() const { return m_copy.storageReads(); }

private:
    QCoro::Task<void> save(QList<OutboxEntry> entries);
    quint64 keyGeneration() const;

    Preferences &m_prefs;
    LocalDataProtection &m_protection;
    StoreSkeleton m_skeleton{QStringLiteral("message queue")};
    StoredCopy<QList<OutboxEntry>> m_copy;
};
