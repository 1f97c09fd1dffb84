#pragma once

#include "core/relay/relay_message.h"
#include "state/message_store.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until messages are sent: only the running flag is kept, and
// nothing is ever in flight, so stopping drains at once. An edit handed to it
// is applied to the stored message as pending and not sent; nothing else is
// accepted.
class OutboxService
{
public:
    OutboxService(StandInCalls &calls, MessageStore &messages) : m_calls(calls), m_messages(messages) { }
    QCoro::Task<void> start()
    {
        m_calls.record(QStringLiteral("OutboxService.start"));
        m_running = true;
        co_return;
    }
    void stop()
    {
        m_calls.record(QStringLiteral("OutboxService.stop"));
        m_running = false;
    }
    QCoro::Task<void> stopAndDrain()
    {
        m_calls.record(QStringLiteral("OutboxService.stopAndDrain"));
        m_running = false;
        co_return;
    }
    bool isRunning() const { return m_running; }

    QCoro::Task<bool> enqueueRelayMessage(RelayMessage message)
    {
        if (!m_running || message.type != QLatin1String("message_edit"))
            co_return false;
        co_return co_await m_messages.applyTextEdit(message.chatId, message.editTargetMessageId.value_or(QString()),
                                                    message.senderId, message.editBody.value_or(QString()),
                                                    message.messageId, message.createdAt, false, true);
    }

private:
    StandInCalls &m_calls;
    MessageStore &m_messages;
    bool m_running = false;
};
