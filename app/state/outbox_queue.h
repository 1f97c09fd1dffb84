#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

// One queued send: the chat and the message it belongs to.
struct OutboxEntry
{
    QString chatId;
    QString messageId;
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
