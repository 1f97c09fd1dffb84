#pragma once

#include "core/oskel/oskel_models.h"
#include "core/oskel/oskel_verified_device.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <memory>
#include <optional>

class ChatStore;
class OskelBridge;
class OskelGroupTrustStore;
class OskelVerificationStore;

// Decides whether a peer device may take part in a chat: whether a message
// or typing indicator may be encrypted to it, whether a decrypted message
// may enter the chat it names, and whether a fetched pre-key bundle belongs
// to the approved device. A direct chat (one whose contact id is not blank)
// takes the chat's contact only, with a device approval or a direct grant; a
// group chat takes members with a group approval whose devices have a device
// approval. The approved identity key is pinned in the engine before use.
class OskelChatTrust
{
public:
    OskelChatTrust(OskelVerificationStore &verification, OskelGroupTrustStore &groups, ChatStore &chats,
                   OskelBridge &bridge)
        : m_verification(verification), m_groups(groups), m_chats(chats), m_bridge(bridge)
    {
    }
    OskelChatTrust(const OskelChatTrust &) = delete;
    OskelChatTrust &operator=(const OskelChatTrust &) = delete;

    // The approval of the peer device (the direct grant counts only when
    // `direct`), after pinning its key; none, and nothing pinned, when there
    // is none or its safety number no longer matches the engine's. Engine
    // failures propagate.
    QCoro::Task<std::optional<OskelVerifiedDevice>> pin(OskelAddress localAddress, OskelAddress peerAddress,
                                                        bool direct = false);

    // While a holder keeps a pin pass, a peer device pinned once is not
    // pinned in the engine again: its record is still read and checked each
    // time, and the pin holds while it is the very record pinned, neither the
    // device approvals nor the group approvals changed (their generations),
    // the engine's state was not replaced (its generation: another helper
    // process, an import, a reset) and the engine reported no identity change
    // for the device. The pass ends when its last holder lets go.
    class PinPass;
    std::shared_ptr<PinPass> openPinPass();
    // The engine refused the peer's identity: its pin is dropped.
    void dropPin(const OskelAddress &localAddress, const OskelAddress &peerAddress);
    QCoro::Task<bool> allowsPeer(ChatThreadPtr chat, QString localUserId, QString peerUserId);
    // `chatId` and `payloadContactId` trimmed ("" when the message has none).
    QCoro::Task<bool> allowsIncoming(QString chatId, QString payloadContactId, OskelAddress localAddress,
                                     OskelAddress senderAddress);
    // The addresses, in directory order, of the devices allowed and approved
    // for the chat.
    QCoro::Task<QList<OskelAddress>> directoryPeers(ChatThreadPtr chat, OskelAddress localAddress,
                                                    QList<OskelDeviceIdentity> identities);
    // Whether the stored approval of the identity's device names its key.
    QCoro::Task<bool> directoryDevice(OskelDeviceIdentity identity, bool allowDirectGrant);
    static bool matchesBundle(const OskelVerifiedDevice &record, const OskelPreKeyBundle &bundle);

    static bool isDirect(const ChatThread &chat);

private:
    OskelVerificationStore &m_verification;
    OskelGroupTrustStore &m_groups;
    ChatStore &m_chats;
    OskelBridge &m_bridge;
    std::weak_ptr<PinPass> m_pinPass;
};

class OskelChatTrust::PinPass
{
public:
    struct Pin
    {
        OskelVerifiedDevice record;
        quint64 devices = 0;
        quint64 groups = 0;
        quint64 engine = 0;
    };
    QHash<QString, Pin> pins;
};
