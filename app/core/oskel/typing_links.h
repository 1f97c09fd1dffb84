#pragma once

#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/production_typing_backend.h"

// The typing backend's links to the device registration (this device's
// address and mailbox) and the chat trust (typing goes to, and is taken
// from, devices with a device approval only: `pin` without the direct
// grant), and the outbound transport's typing send.
inline ProductionTypingBackend::Links typingLinks(OskelStore &registration, OskelChatTrust &trust,
                                                  OskelOutboundTransportService &transport)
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
    links.sendTyping = [&transport](RelayMessage message, TypingIndicatorBackend::IsCurrent isCurrent) {
        return transport.sendTyping(std::move(message), std::move(isCurrent));
    };
    return links;
}
