#pragma once

#include "core/oskel/oskel_message_transport.h"
#include "state/stand_in_calls.h"

// Placeholder until the outbound transport exists: nothing is supported and
// every send answers `unavailable` (nothing is encrypted or posted).
class StandInOskelMessageTransport final : public OskelMessageTransport
{
public:
    explicit StandInOskelMessageTransport(StandInCalls &calls) : m_calls(calls) {}

    bool supportsMessage(const ChatMessage &) const override { return false; }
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
