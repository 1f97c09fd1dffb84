#include "core/oskel/oskel_chat_trust.h"

#include "core/constant_time.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "state/chat_store.h"

bool OskelChatTrust::isDirect(const ChatThread &chat)
{
    return !chat.contactId().value_or(QString()).trimmed().isEmpty();
}

QCoro::Task<std::optional<OskelVerifiedDevice>> OskelChatTrust::pin(OskelAddress localAddress, OskelAddress peerAddress,
                                                                    bool direct)
{
    const std::optional<OskelVerifiedDevice> record = co_await m_verification.forChat(peerAddress, direct);
    if (!record || record->userId != peerAddress.userId || record->deviceId != peerAddress.deviceId
        || record->identityPublicKeyB64.isEmpty() || record->scannableFingerprintB64.isEmpty()
        || record->displayableFingerprint.isEmpty())
        co_return std::nullopt;
    const OskelDeviceIdentity identity{peerAddress, 0, record->identityPublicKeyB64};
    const OskelFingerprint fingerprint = co_await m_bridge.generateFingerprint(localAddress, identity);
    if (!OskelVerificationStore::matchesCurrentIdentity(identity, record, fingerprint))
        co_return std::nullopt;
    co_await m_bridge.requireRemoteIdentity(localAddress, peerAddress, record->identityPublicKeyB64);
    co_return record;
}

QCoro::Task<bool> OskelChatTrust::allowsPeer(ChatThreadPtr chat, QString localUserId, QString peerUserId)
{
    if (!chat)
        co_return false;
    if (isDirect(*chat))
        co_return chat->contactId().value_or(QString()) == peerUserId;
    co_return co_await m_groups.allows(localUserId, chat, peerUserId);
}

QCoro::Task<bool> OskelChatTrust::allowsIncoming(QString chatId, QString payloadContactId, OskelAddress localAddress,
                                                 OskelAddress senderAddress)
{
    const ChatThreadPtr chat = m_chats.getChat(chatId);
    if (chat && !isDirect(*chat)) {
        if (!payloadContactId.isEmpty())
            co_return false;
        co_return co_await allowsPeer(chat, localAddress.userId, senderAddress.userId);
    }
    if (!payloadContactId.isEmpty())
        co_return senderAddress.userId == localAddress.userId || payloadContactId == localAddress.userId;
    if (chatId == ChatStore::directChatIdForContact(localAddress.userId))
        co_return true;
    if (chat)
        co_return chat->contactId().value_or(QString()) == senderAddress.userId;
    co_return false;
}

QCoro::Task<QList<OskelAddress>> OskelChatTrust::directoryPeers(ChatThreadPtr chat, OskelAddress localAddress,
                                                                QList<OskelDeviceIdentity> identities)
{
    QList<OskelAddress> peers;
    if (!chat)
        co_return peers;
    const bool direct = isDirect(*chat);
    for (const OskelDeviceIdentity &identity : identities) {
        if (co_await allowsPeer(chat, localAddress.userId, identity.address.userId)
            && co_await directoryDevice(identity, direct))
            peers.append(identity.address);
    }
    co_return peers;
}

QCoro::Task<bool> OskelChatTrust::directoryDevice(OskelDeviceIdentity identity, bool allowDirectGrant)
{
    const std::optional<OskelVerifiedDevice> record = co_await m_verification.forChat(identity.address, allowDirectGrant);
    co_return OskelVerificationStore::matchesCurrentIdentity(identity, record);
}

bool OskelChatTrust::matchesBundle(const OskelVerifiedDevice &record, const OskelPreKeyBundle &bundle)
{
    return bundle.address.userId == record.userId && bundle.address.deviceId == record.deviceId
        && ConstantTime::equalsUtf8(record.identityPublicKeyB64, bundle.identityPublicKeyB64);
}
