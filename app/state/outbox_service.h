#pragma once

#include "core/relay/relay_message.h"
#include "state/message_store.h"

#include <QCoro/QCoroTask>
#include <QPointer>

// Placeholder until messages are sent: only the running flag is kept, and
// nothing is ever in flight, so stopping drains at once. An edit handed to it
// is applied to the stored message as pending and not sent; nothing else is
// accepted.
class OutboxService
{
public:
    static OutboxService &instance()
    {
        static OutboxService service;
        return service;
    }
    QCoro::Task<void> start()
    {
        m_running = true;
        co_return;
    }
    void stop() { m_running = false; }
    QCoro::Task<void> stopAndDrain()
    {
        m_running = false;
        co_return;
    }
    bool isRunning() const { return m_running; }

    QCoro::Task<bool> enqueueRelayMessage(RelayMessage message)
    {
        if (!m_running || !m_messages || message.type != QLatin1String("message_edit"))
            co_return false;
        co_return co_await m_messages->applyTextEdit(message.chatId, message.editTargetMessageId.value_or(QString()),
                                                     message.senderId, message.editBody.value_or(QString()),
                                                     message.messageId, message.createdAt, false, true);
    }
    // The message store edits are applied to; the application context sets
    // it when built and clears it when destroyed.
    void setMessageStore(MessageStore *messages) { m_messages = messages; }

private:
    bool m_running = false;
    QPointer<MessageStore> m_messages;
};
