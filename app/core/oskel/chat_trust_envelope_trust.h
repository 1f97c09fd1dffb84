/*
 * Answers the trust questions of envelope handling by passing each one to the store that holds the
 * answer: device approvals, chat trust or peer addresses. It keeps no state and decides nothing
 * itself. Where a store returns an optional device record, callers get only whether there was one.
 */
#pragma once

#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_envelope_trust.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_verification_store.h"

// The device trust as incoming decoding and thread routing ask it: the
// device approvals, the chat trust and the peer address cache.
class ChatTrustEnvelopeTrust final : public OskelEnvelopeTrust
{
public:
    ChatTrustEnvelopeTrust(OskelVerificationStore &verification, OskelChatTrust &chatTrust, OskelPeerStore &peers)
        : m_verification(verification), m_chatTrust(chatTrust), m_peers(peers)
    {
    }

    // Arguments are taken by value and moved on, so nothing the caller owns has to last until the
    // coroutine ends.
    QCoro::Task<bool> getVerifiedDevice(QString userId, qint64 deviceId) override
    {
        const std::optional<OskelVerifiedDevice> record =
            co_await m_verification.getVerifiedDevice(std::move(userId), deviceId);
        co_return record.has_value();
    }
    QCoro::Task<bool> pin(OskelAddress localAddress, OskelAddress peerAddress, bool direct) override
    {
        // An empty record means that no pin came back, which the caller sees as false.
        const std::optional<OskelVerifiedDevice> record =
            co_await m_chatTrust.pin(std::move(localAddress), std::move(peerAddress), direct);
        co_return record.has_value();
    }
    void dropPin(const OskelAddress &localAddress, const OskelAddress &peerAddress) override
    {
        m_chatTrust.dropPin(localAddress, peerAddress);
    }
    QCoro::Task<bool> allowsIncoming(QString chatId, QString payloadContactId, OskelAddress localAddress,
                                     OskelAddress senderAddress) override
    {
        const bool allowed = co_await m_chatTrust.allowsIncoming(std::move(chatId), std::move(payloadContactId),
                                                                 std::move(localAddress), std::move(senderAddress));
        co_return allowed;
    }
    QCoro::Task<void> setForContact(OskelAddress address, QString contactId) override
    {
        co_await m_peers.setForContact(std::move(address), std::move(contactId));
    }

private:
    // Borrowed: all three must outlive this object and its unfinished calls, since the coroutines
    // reach them through `this`.
    OskelVerificationStore &m_verification;
    OskelChatTrust &m_chatTrust;
    OskelPeerStore &m_peers;
};
