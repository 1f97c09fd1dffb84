#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

// One queued send: the chat and the message it belongs to, and the undo-send
// hold that keeps it back until `sendAfter`.
struct OutboxEntry
{
    OutboxEntry(QString chat = {}, QString message = {}) : chatId(std::move(chat)), messageId(std::move(message)) { }

    QString chatId;
    QString messageId;
    int retryCount = 0;
    std::optional<Timestamp> lastRetryAt;
    std::optional<Timestamp> queuedAt;
    // Present only for a queued relay message (an edit, receipt, reaction).
    std::optional<Json> relayPayload;
    std::optional<Timestamp> sendAfter;
    bool cancelled = false;

    // "<chat id>::<message id>", both trimmed: two entries with one key are the same send.
    QString key() const { return chatId.trimmed() + QStringLiteral("::") + messageId.trimmed(); }
    // A chat message, not cancelled, whose hold lasts beyond `time`.
    bool isHeldAt(const Timestamp &time) const
    {
        return !relayPayload && !cancelled && sendAfter && time.micros() < sendAfter->micros();
    }
    bool operator==(const OutboxEntry &other) const = default;
};

// Placeholder until messages are queued for sending: the queue lives in
// memory only and starts empty; tests add entries with addForTests().
class OutboxQueue
{
public:
    explicit OutboxQueue(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<QList<OutboxEntry>> loadAll()
    {
        m_calls.record(QStringLiteral("OutboxQueue.loadAll"));
        QList<OutboxEntry> copy = m_entries;
        co_return copy;
    }
    // Writes `entry` at the end, replacing the entry with its key.
    QCoro::Task<void> upsert(OutboxEntry entry)
    {
        m_calls.record(QStringLiteral("OutboxQueue.upsert"));
        const QString key = entry.key();
        m_entries.removeIf([&key](const OutboxEntry &e) { return e.key() == key; });
        m_entries.append(std::move(entry));
        co_return;
    }
    QCoro::Task<void> remove(QString chatId, QString messageId)
    {
        m_calls.record(QStringLiteral("OutboxQueue.remove"));
        const QString key = OutboxEntry{chatId, messageId}.key();
        m_entries.removeIf([&key](const OutboxEntry &e) { return e.key() == key; });
        co_return;
    }
    QCoro::Task<void> removeChat(QString chatId)
    {
        m_calls.record(QStringLiteral("OutboxQueue.removeChat"));
        const QString id = chatId.trimmed();
        if (!id.isEmpty())
            m_entries.removeIf([&id](const OutboxEntry &entry) { return entry.chatId.trimmed() == id; });
        co_return;
    }
    void addForTests(OutboxEntry entry) { m_entries.append(std::move(entry)); }

private:
    StandInCalls &m_calls;
    QList<OutboxEntry> m_entries;
};
