/*
 * Judges peers, devices and incoming messages from the stored approvals and the chat list, and
 * pins approved identity keys in the engine. Whether a chat is direct or a group selects the rule
 * that applies. The pinning path reads the approval on every call and skips the engine only while
 * an open pass holds a matching entry. That pass is reached through a weak pointer, so it lives in
 * the hands of the callers, and the generation counters tell when its entries have gone stale.
 */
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

namespace {

// The direct flag is part of the key, so a pin made with direct grants counted is not found by a
// lookup that excludes them. User a on device 1 and peer b on device 2 give the lines a, 1, b, 2
// and then d or a.
QString pinKey(const OskelAddress &local, const OskelAddress &peer, bool direct)
{
    return local.userId + QLatin1Char('\n') + QString::number(local.deviceId) + QLatin1Char('\n') + peer.userId
        + QLatin1Char('\n') + QString::number(peer.deviceId) + (direct ? QStringLiteral("\nd") : QStringLiteral("\na"));
}

// The user and device alone are not enough: an approval renewed with another key or safety number
// must count as a different record, or an old pin would cover it.
bool sameRecord(const OskelVerifiedDevice &a, const OskelVerifiedDevice &b)
{
    return a.userId == b.userId && a.deviceId == b.deviceId
        && ConstantTime::equalsUtf8(a.identityPublicKeyB64, b.identityPublicKeyB64)
        && ConstantTime::equalsUtf8(a.scannableFingerprintB64, b.scannableFingerprintB64)
        && ConstantTime::equalsUtf8(a.displayableFingerprint, b.displayableFingerprint);
}

} // namespace

std::shared_ptr<OskelChatTrust::PinPass> OskelChatTrust::openPinPass()
{
    // Overlapping holders get the same pass, so a device pinned for one is already pinned for the
    // other.
    if (std::shared_ptr<PinPass> open = m_pinPass.lock())
        return open;
    auto pass = std::make_shared<PinPass>();
    // Only a weak reference stays here. A caller that discards the returned pointer ends the pass
    // at once, and nothing is remembered.
    m_pinPass = pass;
    return pass;
}

void OskelChatTrust::dropPin(const OskelAddress &localAddress, const OskelAddress &peerAddress)
{
    if (const std::shared_ptr<PinPass> pass = m_pinPass.lock()) {
        // Both variants go, since the refusal concerns the device's identity and not the kind of
        // approval it was pinned under.
        pass->pins.remove(pinKey(localAddress, peerAddress, true));
        pass->pins.remove(pinKey(localAddress, peerAddress, false));
    }
}

QCoro::Task<std::optional<OskelVerifiedDevice>> OskelChatTrust::pin(OskelAddress localAddress, OskelAddress peerAddress,
                                                                    bool direct)
{
    // The generations are read before the first suspension. A change during any later await then
    // shows as a difference, whereas reading them afterwards would file an old record under new
    // numbers.
    const quint64 devices = m_verification.generation();
    const quint64 groups = m_groups.generation();
    const quint64 engine = m_bridge.stateGeneration();
    const std::optional<OskelVerifiedDevice> record = co_await m_verification.forChat(peerAddress, direct);
    // The record must name exactly this device and carry all three values, since the comparisons
    // further down have nothing to work with when one is empty.
    if (!record || record->userId != peerAddress.userId || record->deviceId != peerAddress.deviceId
        || record->identityPublicKeyB64.isEmpty() || record->scannableFingerprintB64.isEmpty()
        || record->displayableFingerprint.isEmpty())
        co_return std::nullopt;
    const QString key = pinKey(localAddress, peerAddress, direct);
    // The pass is locked anew after each suspension, because its last holder may have let go
    // meanwhile. Without one, the full check simply runs on every call.
    if (const std::shared_ptr<PinPass> pass = m_pinPass.lock()) {
        const auto pinned = pass->pins.constFind(key);
        // Pinned at device generation 4 and asked again at 5, the entry no longer fits even if the
        // record is equal; it is removed and the engine is asked again.
        if (pinned != pass->pins.cend() && pinned->devices == devices && pinned->groups == groups
            && pinned->engine == engine && sameRecord(pinned->record, *record))
            co_return record;
        pass->pins.remove(key);
    }
    const OskelDeviceIdentity identity{peerAddress, 0, record->identityPublicKeyB64};
    const OskelFingerprint fingerprint = co_await m_bridge.generateFingerprint(localAddress, identity);
    // The check comes before the pin, so a safety number that no longer matches leaves the
    // engine's trusted key as it was.
    if (!OskelVerificationStore::matchesCurrentIdentity(identity, record, fingerprint))
        co_return std::nullopt;
    co_await m_bridge.requireRemoteIdentity(localAddress, peerAddress, record->identityPublicKeyB64);
    // Kept only when nothing changed while the engine pinned it.
    if (const std::shared_ptr<PinPass> pass = m_pinPass.lock()) {
        // If the group generation went from 7 to 8 during the awaits, the entry is not stored and
        // the next call repeats the engine work.
        if (m_verification.generation() == devices && m_groups.generation() == groups
            && m_bridge.stateGeneration() == engine)
            pass->pins.insert(key, PinPass::Pin{*record, devices, groups, engine});
    }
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
    const ChatThreadPtr chat = m_chats.getChat(NormalizedId(chatId));
    if (chat && !isDirect(*chat)) {
        if (!payloadContactId.isEmpty())
            co_return false;
        co_return co_await allowsPeer(chat, localAddress.userId, senderAddress.userId);
    }
    // A named contact settles the matter: the sender is another device of this user, or the
    // contact is this user. For local user a, a message from b naming a passes, while one from b
    // naming c does not.
    if (!payloadContactId.isEmpty())
        co_return senderAddress.userId == localAddress.userId || payloadContactId == localAddress.userId;
    if (chatId == ChatStore::directChatIdForContact(NormalizedId(localAddress.userId)))
        co_return true;
    // With no contact named, a known direct chat takes messages from its own contact only, and an
    // unknown chat takes none.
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
    // The list is a by-value parameter and so lives in the coroutine frame, which keeps these
    // references valid across the awaits. The user is checked first, so no device record is read
    // for a user the chat does not allow.
    for (const OskelDeviceIdentity &identity : identities) {
        if (co_await allowsPeer(chat, localAddress.userId, identity.address.userId)
            && co_await directoryDevice(identity, direct))
            peers.append(identity.address);
    }
    co_return peers;
}

QCoro::Task<bool> OskelChatTrust::directoryDevice(OskelDeviceIdentity identity, bool allowDirectGrant)
{
    // No engine fingerprint takes part here, so a true answer pins nothing; that is left to pin.
    const std::optional<OskelVerifiedDevice> record = co_await m_verification.forChat(identity.address, allowDirectGrant);
    co_return OskelVerificationStore::matchesCurrentIdentity(identity, record);
}

// The approved key under another device id is refused too: an approval for device 2 does not cover
// a bundle from device 3.
bool OskelChatTrust::matchesBundle(const OskelVerifiedDevice &record, const OskelPreKeyBundle &bundle)
{
    return bundle.address.userId == record.userId && bundle.address.deviceId == record.deviceId
        && ConstantTime::equalsUtf8(record.identityPublicKeyB64, bundle.identityPublicKeyB64);
}
