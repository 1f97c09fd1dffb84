#pragma once

#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/production_typing_backend.h"
#include "state/stand_in_calls.h"

// The typing backend's links to the device registration (this device's
// address and mailbox) and the chat trust (typing goes to, and is taken
// from, devices with a device approval only: `pin` without the direct
// grant). The typing send is a placeholder until the outbound transport
// offers it: nothing is sent, and the call is announced through
// StandInCalls.
inline ProductionTypingBackend::Links typingLinks(StandInCalls &calls, OskelStore &registration,
                                                  OskelChatTrust &trust)
{
    ProductionTypingBackend::Links links;
    links.localAddress = [&registration] { return registration.localAddress(); };
    links.deviceMailboxId = [&registration] { return registration.deviceMailboxId(); };
    links.pin = [&trust](OskelAddress localAddress, OskelAddress peerAddress) -> QCoro::Task<bool> {
        const std::optional<OskelVerifiedDevice> record =
            co_await trust.pin(std::move(localAddress), std::move(peerAddress), false);
        co_return record.has_value();
    };
    links.allowsIncoming = [&trust](QString chatId, QString payloadContactId, OskelAddress localAddress,
                                    OskelAddress senderAddress) -> QCoro::Task<bool> {
        const bool allowed = co_await trust.allowsIncoming(std::move(chatId), std::move(payloadContactId),
                                                           std::move(localAddress), std::move(senderAddress));
        co_return allowed;
    };
    links.sendTyping = [&calls](RelayMessage, TypingIndicatorBackend::IsCurrent) -> QCoro::Task<bool> {
        calls.record(QStringLiteral("OskelOutboundTransportService.sendTyping"));
        co_return false;
    };
    return links;
}
