#pragma once

#include "core/oskel/oskel_models.h"
#include "core/relay/relay_message.h"

#include <QCoro/QCoroTask>

class ChatStore;
class OskelBridge;
class OskelEnvelopeTrust;

// Decrypts one inbound envelope and accepts it only when the sender, the
// addressed user, the chat and the local trust records agree. A refusal is
// the result without a message (marked encrypted) and never says why;
// failures of the engine and of the trust records pass on.
class OskelEnvelopeDecoder
{
public:
    // The base64 ciphertext of an envelope: 1 to this many characters.
    static constexpr qsizetype kMaxCiphertextChars = 2097152;
    // The decrypted plaintext: at most this many bytes.
    static constexpr qsizetype kMaxPlaintextBytes = 1048576;

    OskelEnvelopeDecoder(OskelBridge &bridge, OskelEnvelopeTrust &trust, ChatStore &chats)
        : m_bridge(&bridge), m_trust(&trust), m_chats(&chats)
    {
    }

    // The same checks, decrypting with another engine.
    OskelEnvelopeDecoder withBridge(OskelBridge &bridge) const { return {bridge, *m_trust, *m_chats}; }

    QCoro::Task<RelayDecodeResult> decrypt(OskelInboundEnvelope envelope, OskelAddress localAddress) const;

    // The same in two steps, so that several decrypts can be in flight in
    // the order they were checked: check() runs the checks before the engine
    // (the peer pinned); decryptChecked() sends the engine's decrypt before
    // it first waits, then runs the checks of the plaintext.
    struct Checked
    {
        OskelInboundEnvelope envelope;
        OskelAddress localAddress;
        OskelAddress source;
        bool deviceApproved = false;
        bool refused = true;
    };
    QCoro::Task<Checked> check(OskelInboundEnvelope envelope, OskelAddress localAddress) const;
    QCoro::Task<RelayDecodeResult> decryptChecked(Checked checked) const;

    // What every refusal returns.
    static RelayDecodeResult refusal() { return RelayDecodeResult{std::nullopt, true}; }

private:
    OskelBridge *m_bridge;
    OskelEnvelopeTrust *m_trust;
    ChatStore *m_chats;
};
