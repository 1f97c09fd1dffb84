#pragma once

#include "core/oskel/oskel_message_transport.h"
#include "core/oskel/oskel_outbound_envelope.h"
#include "core/oskel/oskel_relay_records.h"
#include "core/oskel/oskel_relay_result.h"
#include "core/timestamp.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class ChatStore;
class IdentityStore;
class OskelBridge;
class OskelChatTrust;
class OskelEphemeralClient;
class OskelPeerStore;
class OskelRelayClient;
class OskelStore;

// The destinations of one send: this device and the peer devices, in
// directory order (in a direct chat, then this user's other approved
// devices), never this device itself and never empty.
struct OskelSendPlan
{
    OskelAddress localAddress;
    QList<OskelAddress> destinations;
};

// The directory lists devices of other users, none approved for the chat.
class OskelApprovalNeeded : public OskelError
{
public:
    OskelApprovalNeeded() : OskelError(QStringLiteral("OskelApprovalNeeded")) { }
    QString typeName() const override { return QStringLiteral("OskelApprovalNeeded"); }
};

// Turns one outgoing message into one Signal-encrypted envelope per approved
// peer device and posts them to the relay in one send request; maps the
// relay's answer to one OskelMessageTransportResult. Sessions are set up from
// checked pre-key bundles (each approval is pinned before every use) and
// rebuilt once when broken. Typing goes to the relay's ephemeral interface.
//
// Two caches, both emptied by clearForDataMutation(): the direct directory
// cache (at most 32 successful, unchanged, non-empty directories, 20 s each)
// and the set of peers whose session this service set up.
class OskelOutboundTransportService final : public OskelMessageTransport
{
public:
    static constexpr int kDirectoryCacheEntries = 32;
    static constexpr qint64 kDirectoryCacheMs = 20000;
    static constexpr qint64 kMaxAttachmentBytes = 16777216;
    static constexpr qint64 kVoiceTransferWeight = 563200;
    static constexpr qsizetype kMaxVoiceBase64Chars = 750936;
    static constexpr int kMaxTypingTargets = 32;

    using IsCurrent = std::function<bool()>;

    // What is asked of the relay's REST interface; of(client) in the
    // application, fakes in tests.
    struct Relay
    {
        std::function<QCoro::Task<OskelRelayResult<OskelDevicesResponse>>(QString userId)> fetchDevices;
        std::function<QCoro::Task<OskelRelayResult<OskelPreKeyBundle>>(OskelAddress address)> fetchPreKeyBundle;
        std::function<QCoro::Task<OskelRelayResult<OskelGroupDevicesResponse>>(QString groupId)> fetchGroupDevices;
        std::function<QCoro::Task<OskelRelayResult<OskelGroupResponse>>(QString creatorUserId, QString groupId,
                                                                        QString title)>
            ensureGroup;
        std::function<QCoro::Task<OskelRelayResult<OskelSendResult>>(QString clientMessageId,
                                                                     QList<OskelOutboundEnvelope> envelopes,
                                                                     OskelAddress source)>
            sendMessages;

        static Relay of(OskelRelayClient &client);
    };

    // This device's registration: catch up (register, refresh pre-keys) and
    // the address it gives.
    struct Registration
    {
        std::function<QCoro::Task<bool>()> ensureReady;
        std::function<std::optional<OskelAddress>()> localAddress;

        static Registration of(OskelStore &store, OskelBridge &bridge);
    };

    // The relay's ephemeral interface (typing).
    struct Ephemeral
    {
        std::function<QCoro::Task<QList<OskelAddress>>(QList<OskelAddress> destinations,
                                                       std::optional<QString> groupId, IsCurrent isCurrent,
                                                       OskelAddress source)>
            activeTargets;
        std::function<QCoro::Task<bool>(QString clientMessageId, std::optional<QString> groupId, IsCurrent isCurrent,
                                        QList<OskelOutboundEnvelope> envelopes, OskelAddress source)>
            send;

        static Ephemeral of(OskelEphemeralClient &client);
    };

    // What a send needs of the media, contacts and profile-photo services.
    struct Media
    {
        // The profile-photo gate: whether a relay message may still leave.
        std::function<QCoro::Task<bool>(RelayMessage message)> permitsOutgoing;
        // The stored voice file of a voice message, or none.
        std::function<QCoro::Task<std::optional<QString>>(QString messageId, std::optional<QString> voiceMime,
                                                          QString recordedPath)>
            resolveVoiceFile;
        // The unsealed bytes of a voice file; fails when they cannot be read.
        std::function<QCoro::Task<QByteArray>(QString file, QString messageId, std::optional<QString> voiceMime)>
            readVoiceBytes;
        // The MIME type to send for checked voice bytes; fails on refused
        // content.
        std::function<QString(const QByteArray &bytes, const QString &voiceMime)> inspectVoice;
        // Runs one outgoing attachment or voice transfer within the limits
        // of the outbound transfer limiter; fails when the limiter refuses.
        std::function<QCoro::Task<OskelMessageTransportResult>(
            qint64 weight, std::function<QCoro::Task<OskelMessageTransportResult>()> task)>
            runTransfer;
        // Sends an attachment in chunks.
        std::function<QCoro::Task<OskelMessageTransportResult>(ChatMessagePtr message, ChatThreadPtr chat)>
            sendAttachment;
    };

    using Clock = std::function<Timestamp()>;

    // Keeps references only; `clock` defaults to the process clock.
    OskelOutboundTransportService(ChatStore &chats, IdentityStore &identity, OskelBridge &bridge,
                                  OskelChatTrust &trust, OskelPeerStore &peers, Relay relay,
                                  Registration registration, Ephemeral ephemeral, Media media, Clock clock = {});
    OskelOutboundTransportService(const OskelOutboundTransportService &) = delete;
    OskelOutboundTransportService &operator=(const OskelOutboundTransportService &) = delete;

    bool supportsMessage(const ChatMessage &message) const override;
    QCoro::Task<OskelMessageTransportResult> sendChatMessage(ChatMessagePtr message) override;
    QCoro::Task<OskelMessageTransportResult> sendRelayAction(RelayMessage message,
                                                             bool requireAllDestinations) override;
    void clearForDataMutation() override;

    // The relay message of a text, sticker, voice or attachment message, or
    // none.
    QCoro::Task<std::optional<RelayMessage>> buildRelayMessage(ChatMessagePtr message, ChatThreadPtr chat);
    QCoro::Task<OskelMessageTransportResult> sendRelayMessage(RelayMessage message, ChatThreadPtr chat,
                                                              bool requireAllDestinations = false);
    // Whether a typing message went to at least one device; `isCurrent` is
    // asked again after every wait.
    QCoro::Task<bool> sendTyping(RelayMessage message, IsCurrent isCurrent);

    // The destinations of a send to the chat: none when this device has no
    // address or no peer is left; raises OskelApprovalNeeded when the
    // directory lists only unapproved devices of other users.
    QCoro::Task<std::optional<OskelSendPlan>> prepareSendPlan(ChatThreadPtr chat);
    // Encrypts for every destination of the plan and sends; every failure
    // becomes a result.
    QCoro::Task<OskelMessageTransportResult> sendRelayMessageWithPlan(RelayMessage message, OskelSendPlan plan,
                                                                      bool requireAllDestinations);

    // The result for a send that nobody accepted, from the rejection reasons.
    static OskelMessageTransportResult resultForRejectedDestinations(const QList<OskelRejectedDestination> &rejected);
    // The result for the category of a send the relay client gave up.
    static OskelMessageTransportResult resultForFailureCategory(RelayFailureCategory category);
    // user id + ":" + device id; none for a blank user id.
    static std::optional<QString> peerKey(const OskelAddress &address);

    // Inspection for tests and the devtool.
    int directoryCacheSize() const { return int(m_directoryCache.size()); }
    bool hasEstablishedSession(const OskelAddress &address) const;

private:
    struct CachedDirectory
    {
        QString key;
        OskelDevicesResponse response;
        Timestamp until;
    };

    QCoro::Task<OskelMessageTransportResult> sendChatMessageInner(ChatMessagePtr message, ChatThreadPtr chat);
    QCoro::Task<QList<OskelAddress>> resolvePeerAddresses(ChatThreadPtr chat, OskelAddress localAddress);
    QCoro::Task<QList<OskelAddress>> resolveGroupPeerAddresses(ChatThreadPtr chat, OskelAddress localAddress);
    QCoro::Task<std::optional<OskelDevicesResponse>> directDirectory(OskelAddress localAddress, QString contactId);
    // A direct chat with another user: sends to it copy this user's other devices.
    static bool isOwnCopyChat(const QString &contactId, const OskelAddress &localAddress);
    QCoro::Task<QList<OskelAddress>> ownOtherDevices(OskelAddress localAddress);
    QCoro::Task<bool> ensureSession(OskelAddress localAddress, OskelAddress peer, bool direct);
    QCoro::Task<std::optional<OskelCiphertext>> encryptForPeer(bool direct, OskelAddress localAddress,
                                                               OskelAddress peer, QByteArray payload);
    QCoro::Task<OskelMessageTransportResult> sendWithPlan(RelayMessage message, OskelSendPlan plan,
                                                          bool requireAllDestinations);
    QCoro::Task<bool> sendTypingInner(RelayMessage message, IsCurrent isCurrent, QByteArray &payload);
    QString localUserId() const;
    Timestamp now() const;

    ChatStore &m_chats;
    IdentityStore &m_identity;
    OskelBridge &m_bridge;
    OskelChatTrust &m_trust;
    OskelPeerStore &m_peers;
    Relay m_relay;
    Registration m_registration;
    Ephemeral m_ephemeral;
    Media m_media;
    Clock m_clock;

    QList<CachedDirectory> m_directoryCache; // insertion order
    QSet<QString> m_establishedSessions;
};
