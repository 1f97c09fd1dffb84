#pragma once

#include "core/oskel/oskel_message_transport.h"
#include "state/stand_in_calls.h"

// Placeholder until the outbound transport exists: the chat message types
// the transport will carry are supported, and every send answers
// `unavailable` (nothing is encrypted or posted).
class StandInOskelMessageTransport final : public OskelMessageTransport
{
public:
    explicit StandInOskelMessageTransport(StandInCalls &calls) : m_calls(calls) {}

    bool supportsMessage(const ChatMessage &message) const override
    {
        const QString &type = message.type();
        return type == QLatin1String("text") || type == QLatin1String("sticker") || type == QLatin1String("voice")
            || type == QLatin1String("attachment");
    }
    QCoro::Task<OskelMessageTransportResult> sendChatMessage(ChatMessagePtr) override
    {
        m_calls.record(QStringLiteral("OskelOutboundTransportService.sendChatMessage"));
        co_return OskelMessageTransportResult::unavailable;
    }
    QCoro::Task<OskelMessageTransportResult> sendRelayAction(RelayMessage, bool) override
    {
        m_calls.record(QStringLiteral("OskelOutboundTransportService.sendRelayAction"));
        co_return OskelMessageTransportResult::unavailable;
    }
    void clearForDataMutation() override {}

private:
    StandInCalls &m_calls;
};
