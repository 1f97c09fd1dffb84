#pragma once

#include "core/oskel/oskel_store.h"
#include "core/oskel/production_typing_backend.h"
#include "state/stand_in_calls.h"

// Placeholder links of the typing backend until the device registration
// publishes this device's address, the chat trust exists and the outbound
// transport offers its typing send: no local address (so typing stays
// idle), no sender is approved, no message may enter a chat, and nothing is
// sent. The mailbox id is the registration's. Each trust and send call is
// announced through StandInCalls.
inline ProductionTypingBackend::Links standInTypingLinks(StandInCalls &calls, OskelStore &registration)
{
    ProductionTypingBackend::Links links;
    links.localAddress = []() -> std::optional<OskelAddress> { return std::nullopt; };
    links.deviceMailboxId = [&registration] { return registration.deviceMailboxId(); };
    links.pin = [&calls](OskelAddress, OskelAddress) -> QCoro::Task<bool> {
        calls.record(QStringLiteral("OskelChatTrust.pin"));
        co_return false;
    };
    links.allowsIncoming = [&calls](QString, QString, OskelAddress, OskelAddress) -> QCoro::Task<bool> {
        calls.record(QStringLiteral("OskelChatTrust.allowsIncoming"));
        co_return false;
    };
    links.sendTyping = [&calls](RelayMessage, TypingIndicatorBackend::IsCurrent) -> QCoro::Task<bool> {
        calls.record(QStringLiteral("OskelOutboundTransportService.sendTyping"));
        co_return false;
    };
    return links;
}
