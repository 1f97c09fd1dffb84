#pragma once

#include "core/oskel/typing_indicator_backend.h"

class OskelBridge;
class OskelEphemeralClient;

// The application's typing backend: the ephemeral relay client for polls,
// leases and the capability probe, the engine for decryption, the chat
// trust for who may type where, and the outbound transport's typing send.
// The calls into the device registration, the chat trust and the outbound
// transport come in as `Links`, which the application context wires.
class ProductionTypingBackend final : public TypingIndicatorBackend
{
public:
    // Decrypted typing messages larger than this are ignored.
    static constexpr qsizetype kMaxPlaintextBytes = 12288;

    struct Links
    {
        std::function<std::optional<OskelAddress>()> localAddress;
        std::function<QString()> deviceMailboxId;
        // Whether a device approval (never a direct grant) authorises the
        // sender's device; its identity is pinned in the engine when it does.
        std::function<QCoro::Task<bool>(OskelAddress localAddress, OskelAddress sender)> pin;
        // Whether a decrypted message may enter the chat it names (trimmed
        // chat id, trimmed contact id or "").
        std::function<QCoro::Task<bool>(QString chatId, QString payloadContactId, OskelAddress localAddress,
                                        OskelAddress sender)>
            allowsIncoming;
        // The outbound transport's typing send.
        std::function<QCoro::Task<bool>(RelayMessage message, IsCurrent isCurrent)> sendTyping;
    };

    ProductionTypingBackend(OskelEphemeralClient &client, OskelBridge &bridge, Links links);

    std::optional<OskelAddress> localAddress() override { return m_links.localAddress(); }
    QString deviceMailboxId() override { return m_links.deviceMailboxId(); }
    QCoro::Task<std::optional<EphemeralPoll>> poll(QString mailboxId, ChatThreadPtr chat, IsCurrent isCurrent) override;
    QCoro::Task<std::optional<RelayMessage>> decrypt(OskelAddress localAddress, OskelInboundEnvelope envelope) override;
    QCoro::Task<bool> send(RelayMessage message, IsCurrent isCurrent) override;
    QCoro::Task<bool> supported() override;
    QCoro::Task<void> closeLease(QString mailboxId) override;

private:
    OskelEphemeralClient &m_client;
    OskelBridge &m_bridge;
    Links m_links;
};
