/*
 * Connects typing indicators to the ephemeral client, the engine and the wired links. An incoming
 * envelope passes two gates: its sender's device must be pinned before decryption, and the chat
 * named inside must admit that sender afterwards. Polls, sends and lease closing are handed
 * straight on.
 */
#include "core/oskel/production_typing_backend.h"

#include "core/bytes.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/relay/relay_client.h"

ProductionTypingBackend::ProductionTypingBackend(OskelEphemeralClient &client, OskelBridge &bridge, Links links)
    : m_client(client), m_bridge(bridge), m_links(std::move(links))
{
}

QCoro::Task<std::optional<EphemeralPoll>> ProductionTypingBackend::poll(QString mailboxId, ChatThreadPtr chat,
                                                                        IsCurrent isCurrent)
{
    const QString contactId = chat->contactId().value_or(QString()).trimmed();
    // The client gets either the chat id or the contact id, never both; a blank contact id counts
    // as none.
    if (contactId.isEmpty())
        co_return co_await m_client.poll(chat->id(), std::move(isCurrent), mailboxId, std::nullopt);
    co_return co_await m_client.poll(std::nullopt, std::move(isCurrent), mailboxId, contactId);
}

QCoro::Task<std::optional<RelayMessage>> ProductionTypingBackend::decrypt(OskelAddress localAddress,
                                                                          OskelInboundEnvelope envelope)
{
    if (!co_await m_links.pin(localAddress, envelope.source))
        co_return std::nullopt;
    QByteArray buffer;
    try {
        QList<qint64> plaintext = co_await m_bridge.decrypt(localAddress, envelope);
        const bool fits = plaintext.size() <= kMaxPlaintextBytes;
        if (fits) {
            buffer.resize(plaintext.size());
            // Each list element carries one byte, and the mask keeps its low eight bits, so -1 and
            // 255 both give 0xFF.
            for (qsizetype i = 0; i < plaintext.size(); ++i)
                buffer[i] = char(plaintext[i] & 0xff);
        }
        // Zeroed before the size check returns, so an oversized plaintext is overwritten too.
        std::fill(plaintext.begin(), plaintext.end(), 0);
        if (!fits)
            co_return std::nullopt; // larger than any typing message
        const RelayDecodeResult decoded = RelayClient::decodePayloadBytes(
            buffer, Timestamp::fromMillis(envelope.serverTimestampMs, true), envelope.envelopeId);
        Bytes::wipe(buffer);
        if (!decoded.message)
            co_return std::nullopt;
        const RelayMessage &message = *decoded.message;
        // This check has to follow decoding, because the chat and peer ids come from the decrypted
        // payload; a missing peer id is passed as an empty string.
        if (!co_await m_links.allowsIncoming(message.chatId.trimmed(), message.directPeerId.value_or(QString()).trimmed(),
                                             localAddress, envelope.source))
            co_return std::nullopt;
        co_return message;
    } catch (...) {
        // Covers a throw before the wipe above, such as from decoding; the exception still reaches
        // the caller, unlike a refused message, which gives nullopt.
        Bytes::wipe(buffer);
        throw;
    }
}

QCoro::Task<bool> ProductionTypingBackend::send(RelayMessage message, IsCurrent isCurrent)
{
    co_return co_await m_links.sendTyping(std::move(message), std::move(isCurrent));
}

QCoro::Task<bool> ProductionTypingBackend::supported()
{
    co_return co_await m_client.supported();
}

QCoro::Task<void> ProductionTypingBackend::closeLease(QString mailboxId)
{
    co_await m_client.closeLease(std::move(mailboxId));
}
