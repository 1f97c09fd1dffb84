#pragma once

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
    OutboxQueue() = delete;

    static QCoro::Task<QList<OutboxEntry>> loadAll()
    {
        QList<OutboxEntry> copy = entries();
        co_return copy;
    }
    static QCoro::Task<void> removeChat(QString chatId)
    {
        const QString id = chatId.trimmed();
        if (!id.isEmpty())
            entries().removeIf([&id](const OutboxEntry &entry) { return entry.chatId.trimmed() == id; });
        co_return;
    }

    static void addForTests(OutboxEntry entry) { entries().append(std::move(entry)); }
    static void resetForTests() { entries().clear(); }

private:
    static QList<OutboxEntry> &entries()
    {
        static QList<OutboxEntry> value;
        return value;
    }
};
