/*
 * Sends chat messages, relay actions and typing signals by encrypting one copy per destination
 * device and handing the batch to the relay. A chat message becomes a relay message, a send plan
 * picks the approved devices, each gets a session and a ciphertext, and trust is checked again
 * just before the relay call. The relay's answer is then reduced to one transport result. Two
 * in-memory records are shared by these steps: a short-lived directory cache and the set of peers
 * whose session was already set up; a rejected destination clears the first and drops that peer
 * from the second. Typing signals take a separate path with no plan, no directory cache and no
 * session repair, and give up as soon as they are out of date.
 */
#include "core/oskel/oskel_outbound_transport_service.h"

#include "core/bytes.h"
#include "core/log.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_directory_validation.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_session_recovery.h"
#include "core/oskel/oskel_store.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "models/voice_waveform.h"
#include "state/chat_store.h"

#include <algorithm>

namespace {

const QString kUnimplemented = QStringLiteral("UNIMPLEMENTED");

// Separates an operation the engine does not offer from one that failed. The former ends as
// "unavailable", the latter as "failed".
bool isUnimplemented(const OskelBridgeError &error)
{
    return error.bridgeCode() == kUnimplemented;
}

// Callers pass fixed event texts and category words, so no user id, device id or message text
// reaches the log. Keep it that way when adding calls.
void logSend(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::Engine, QStringLiteral("OskelTransport"), event, category);
}

// An empty result means the chat has no contact and is handled as a group; a non-empty one means a
// direct chat. Planning, encryption and typing all branch on this, so a contact id made only of
// spaces counts as a group.
QString contactIdOf(const ChatThread &chat)
{
    return chat.contactId().value_or(QString()).trimmed();
}

// User ids are compared exactly, without trimming, unlike in peerKey. Two devices of one user
// differ only by deviceId.
bool sameDevice(const OskelAddress &a, const OskelAddress &b)
{
    return a.userId == b.userId && a.deviceId == b.deviceId;
}

} // namespace

// Each function holds a reference to the client, not a copy, so the client must outlive the
// returned Relay and the service that stores it. Arguments are taken by value and moved on.
OskelOutboundTransportService::Relay OskelOutboundTransportService::Relay::of(OskelRelayClient &client)
{
    Relay relay;
    relay.fetchDevices = [&client](QString userId) { return client.fetchDevices(std::move(userId)); };
    relay.fetchPreKeyBundle = [&client](OskelAddress address) { return client.fetchPreKeyBundle(std::move(address)); };
    relay.fetchGroupDevices = [&client](QString groupId) { return client.fetchGroupDevices(std::move(groupId)); };
    relay.ensureGroup = [&client](QString creator, QString groupId, QString title) {
        return client.ensureGroup(std::move(creator), std::move(groupId), std::move(title));
    };
    relay.sendMessages = [&client](QString id, QList<OskelOutboundEnvelope> envelopes, OskelAddress source) {
        return client.sendMessages(std::move(id), std::move(envelopes), std::move(source));
    };
    return relay;
}

// The store and the bridge are captured by reference and must outlive the result. localAddress is
// read afresh on each call, so an address that appears after ensureReady is seen.
OskelOutboundTransportService::Registration OskelOutboundTransportService::Registration::of(OskelStore &store,
                                                                                            OskelBridge &bridge)
{
    return Registration{[&store, &bridge] { return store.ensureReady(bridge); },
                        [&store] { return store.localAddress(); }};
}

// As with Relay::of, the client is held by reference and has to live as long as these functions
// can be called. isCurrent travels with both calls, so the client can ask whether the signal still
// matters.
OskelOutboundTransportService::Ephemeral OskelOutboundTransportService::Ephemeral::of(OskelEphemeralClient &client)
{
    Ephemeral ephemeral;
    ephemeral.activeTargets = [&client](QList<OskelAddress> destinations, std::optional<QString> groupId,
                                        IsCurrent isCurrent, OskelAddress source) {
        return client.activeTargets(std::move(destinations), std::move(groupId), std::move(isCurrent),
                                    std::move(source));
    };
    ephemeral.send = [&client](QString id, std::optional<QString> groupId, IsCurrent isCurrent,
                               QList<OskelOutboundEnvelope> envelopes, OskelAddress source) {
        return client.send(std::move(id), std::move(groupId), std::move(isCurrent), std::move(envelopes),
                           std::move(source));
    };
    return ephemeral;
}

// The stores, the bridge, the trust object and the peers are kept as references and must outlive
// this service; the function bundles are moved in and owned. An empty clock is allowed, see now().
OskelOutboundTransportService::OskelOutboundTransportService(ChatStore &chats, IdentityStore &identity,
                                                             OskelBridge &bridge, OskelChatTrust &trust,
                                                             OskelPeerStore &peers, Relay relay,
                                                             Registration registration, Ephemeral ephemeral,
                                                             Media media, Clock clock)
    : m_chats(chats), m_identity(identity), m_bridge(bridge), m_trust(trust), m_peers(peers),
      m_relay(std::move(relay)), m_registration(std::move(registration)), m_ephemeral(std::move(ephemeral)),
      m_media(std::move(media)), m_clock(std::move(clock))
{
}

// Falls back to the system time when no clock was given. Cache expiry depends on this value, so a
// supplied clock controls when directories are fetched again.
Timestamp OskelOutboundTransportService::now() const
{
    return m_clock ? m_clock() : Timestamp::now();
}

// Returns an empty string instead of throwing when no identity is loaded. Group resolution reads
// that as having nobody to send as, and gives no peers.
QString OskelOutboundTransportService::localUserId() const
{
    try {
        return m_identity.publicId().trimmed();
    } catch (const StateError &) {
        return {}; // no identity loaded
    }
}

// Builds the key used by the session set and by the check of accepted devices. User " u7 " with
// device 2 gives "u7:2". A blank user id gives no key, and ensureSession then refuses the peer.
std::optional<QString> OskelOutboundTransportService::peerKey(const OskelAddress &address)
{
    const QString user = address.userId.trimmed();
    if (user.isEmpty())
        return std::nullopt;
    return user + QLatin1Char(':') + QString::number(address.deviceId);
}

// Reports only what this object has recorded. False does not prove that the engine has no session,
// only that the next ensureSession will fetch a pre-key bundle for the peer.
bool OskelOutboundTransportService::hasEstablishedSession(const OskelAddress &address) const
{
    const std::optional<QString> key = peerKey(address);
    return key && m_establishedSessions.contains(*key);
}

bool OskelOutboundTransportService::supportsMessage(const ChatMessage &message) const
{
    const QString &type = message.type();
    return type == QLatin1String("text") || type == QLatin1String("sticker") || type == QLatin1String("voice")
        || type == QLatin1String("attachment");
}

// Drops both in-memory records, so the next send reads the directory from the relay and sets up
// each peer from a new bundle. It does not touch the engine's own sessions.
void OskelOutboundTransportService::clearForDataMutation()
{
    m_directoryCache.clear();
    m_establishedSessions.clear();
}

// Checks the type and the chat, then picks a route: attachments and voice run inside
// m_media.runTransfer under a weight, while text and stickers go straight on. Exceptions on the
// two transfer routes become "failed".
QCoro::Task<OskelMessageTransportResult> OskelOutboundTransportService::sendChatMessage(ChatMessagePtr message)
{
    if (!message || !supportsMessage(*message))
        co_return OskelMessageTransportResult::failed;
    const ChatThreadPtr chat = m_chats.getChat(NormalizedId(message->chatId()));
    if (!chat)
        co_return OskelMessageTransportResult::failed;

    if (message->type() == QLatin1String("attachment")) {
        const qint64 size = message->attachmentSize().value_or(0);
        // A missing size was read as 0, so it is refused here together with empty and oversized
        // attachments, before a transfer is asked for.
        if (size < 1 || size > kMaxAttachmentBytes)
            co_return OskelMessageTransportResult::failed;
        OskelMessageTransportResult result = OskelMessageTransportResult::failed;
        try {
            // Attachments are sent by m_media.sendAttachment and do not pass through
            // sendChatMessageInner. The lambda captures the message and chat pointers by value,
            // because it may run after a wait.
            result = co_await m_media.runTransfer(size + 33, [this, message, chat] {
                return m_media.sendAttachment(message, chat);
            });
        } catch (const std::exception &) {
            logSend(QStringLiteral("Attachment send failed"), QStringLiteral("failed"));
            result = OskelMessageTransportResult::failed;
        }
        co_return result;
    }
    if (message->type() == QLatin1String("voice")) {
        OskelMessageTransportResult result = OskelMessageTransportResult::failed;
        try {
            // Voice uses one fixed weight whatever the length of the recording, since the file has
            // not been read yet at this point.
            result = co_await m_media.runTransfer(kVoiceTransferWeight, [this, message, chat] {
                return sendChatMessageInner(message, chat);
            });
        } catch (const std::exception &) {
            logSend(QStringLiteral("Voice send failed"), QStringLiteral("failed"));
            result = OskelMessageTransportResult::failed;
        }
        co_return result;
    }
    co_return co_await sendChatMessageInner(std::move(message), chat);
}

// Building comes first, so a message that cannot be built, such as voice without a readable file,
// ends as "failed" before any directory or session work.
QCoro::Task<OskelMessageTransportResult> OskelOutboundTransportService::sendChatMessageInner(ChatMessagePtr message,
                                                                                             ChatThreadPtr chat)
{
    const std::optional<RelayMessage> relayMessage = co_await buildRelayMessage(message, chat);
    if (!relayMessage)
        co_return OskelMessageTransportResult::failed;
    co_return co_await sendRelayMessage(*relayMessage, chat);
}

// Turns a stored message into its relay form, or gives nothing when it cannot be sent. Text leaves
// the payload at its default and is carried by the body; the other types set a payload of their
// own.
QCoro::Task<std::optional<RelayMessage>> OskelOutboundTransportService::buildRelayMessage(ChatMessagePtr message,
                                                                                          ChatThreadPtr chat)
{
    if (!message || !chat || !supportsMessage(*message))
        co_return std::nullopt;

    RelayMessage relay;
    if (message->type() == QLatin1String("voice")) {
        const QString path = message->voicePath().value_or(QString()).trimmed();
        if (path.isEmpty())
            co_return std::nullopt;
        RelayVoicePayload voice;
        QByteArray bytes;
        bool refused = false;
        // Resolving, reading and inspecting the file may each throw. A throw is turned into a
        // refusal, so the code below still runs and wipes the buffers.
        try {
            const std::optional<QString> file =
                co_await m_media.resolveVoiceFile(message->id(), message->voiceMime(), path);
            if (!file) {
                refused = true;
            } else {
                bytes = co_await m_media.readVoiceBytes(*file, message->id(), message->voiceMime());
                // The type sent to the peer is what inspectVoice returns for the bytes, not the
                // type stored with the message, which is only passed in as a hint.
                voice.voiceMime = m_media.inspectVoice(bytes, message->voiceMime().value_or(QString()));
                voice.voiceB64 = Bytes::toBase64NonSecret(bytes);
                // The limit applies to the encoded text, not the file. Base64 writes 4 characters
                // for 3 bytes, so 3,000 bytes count as 4,000 characters.
                if (voice.voiceB64.size() > kMaxVoiceBase64Chars)
                    refused = true;
            }
        } catch (const std::exception &) {
            refused = true;
        }
        // The raw audio is wiped on success and on refusal alike; the encoded copy is wiped only
        // on refusal, because on success it moves into the payload.
        Bytes::wipe(bytes);
        if (refused) {
            Bytes::wipe(voice.voiceB64);
            co_return std::nullopt;
        }
        voice.voiceDurationMs = message->voiceDurationMs();
        if (message->voiceWaveform())
            voice.setVoiceWaveform(VoiceWaveform::parse(*message->voiceWaveform()));
        relay.payload = std::move(voice);
    } else if (message->type() == QLatin1String("sticker")) {
        relay.payload = RelayStickerPayload{message->stickerPackId().value_or(QString()),
                                            message->stickerId().value_or(QString()), message->stickerVariant()};
    } else if (message->type() == QLatin1String("attachment")) {
        // The manifest is left empty here. Whoever uses this result for an attachment has to fill
        // it in before sending.
        relay.payload = RelayAttachmentManifestPayload{};
    }

    relay.messageId = message->id();
    relay.chatId = message->chatId();
    relay.senderId = message->senderId();
    relay.senderName = m_identity.identity().displayName;
    const QString contactId = contactIdOf(*chat);
    // Set only for direct chats, so a group message carries no direct peer.
    if (!contactId.isEmpty())
        relay.directPeerId = contactId;
    relay.body = message->body();
    if (const std::optional<MessageReplyPreview> &reply = message->replyTo()) {
        relay.replyToMessageId = reply->messageId();
        relay.replyToSenderId = reply->senderId();
        relay.replyToType = reply->type();
        relay.replyToPreview = reply->previewText();
    }
    relay.createdAt = message->createdAt();
    co_return relay;
}

// Entry point for a relay message that is already built. The chat is looked up by the message's
// own chatId, and requireAllDestinations makes a partly delivered action count as not sent.
QCoro::Task<OskelMessageTransportResult> OskelOutboundTransportService::sendRelayAction(RelayMessage message,
                                                                                        bool requireAllDestinations)
{
    const ChatThreadPtr chat = m_chats.getChat(NormalizedId(message.chatId));
    if (!chat)
        co_return OskelMessageTransportResult::failed;
    co_return co_await sendRelayMessage(std::move(message), chat, requireAllDestinations);
}

// Asks for permission first, then plans, then sends. The checks that need no network come before
// planning, which may call the relay.
QCoro::Task<OskelMessageTransportResult> OskelOutboundTransportService::sendRelayMessage(RelayMessage message,
                                                                                         ChatThreadPtr chat,
                                                                                         bool requireAllDestinations)
{
    if (!co_await m_media.permitsOutgoing(message))
        co_return OskelMessageTransportResult::invalidRecipient;
    // Typing signals are refused here because they have their own route, sendTyping, which is tied
    // to a currency check and limits its targets.
    if (message.kind() == RelayKind::Typing)
        co_return OskelMessageTransportResult::invalidEnvelope;
    std::optional<OskelSendPlan> plan;
    bool approvalNeeded = false;
    try {
        // Only OskelApprovalNeeded is turned into a result here: the peers have devices, but none
        // is approved. Any other exception from planning passes to the caller. An empty plan means
        // something else, that no destination was found.
        plan = co_await prepareSendPlan(chat);
    } catch (const OskelApprovalNeeded &) {
        approvalNeeded = true;
    }
    if (approvalNeeded) {
        logSend(QStringLiteral("Send needs approval"), QStringLiteral("verification_required"));
        co_return OskelMessageTransportResult::verificationRequired;
    }
    if (!plan) {
        logSend(QStringLiteral("Send has no destinations"), QStringLiteral("unavailable"));
        co_return OskelMessageTransportResult::unavailable;
    }
    co_return co_await sendRelayMessageWithPlan(std::move(message), *plan, requireAllDestinations);
}

// Works out who receives the message: the peers' approved devices, plus this user's other devices
// in a direct chat. Gives nothing when there is no local address or nobody is left.
QCoro::Task<std::optional<OskelSendPlan>> OskelOutboundTransportService::prepareSendPlan(ChatThreadPtr chat)
{
    // Registration has to finish before localAddress is read, since the whole plan is built around
    // that address.
    co_await m_registration.ensureReady();
    const std::optional<OskelAddress> local = m_registration.localAddress();
    if (!local || !chat)
        co_return std::nullopt;
    const QString contactId = contactIdOf(*chat);
    QList<OskelAddress> peers = contactId.isEmpty() ? co_await resolveGroupPeerAddresses(chat, *local)
                                                    : co_await resolvePeerAddresses(chat, *local);
    // Own devices are added only when there is already a peer. Without this, a direct chat with no
    // reachable contact would still yield a plan made of copies alone.
    if (!peers.isEmpty() && isOwnCopyChat(contactId, *local))
        peers += co_await ownOtherDevices(*local);
    // Takes this very device out of the list. In a chat with one's own user id the directory
    // describes the local user, so this device could otherwise be its own destination.
    QList<OskelAddress> destinations;
    for (const OskelAddress &peer : peers) {
        if (!sameDevice(peer, *local))
            destinations.append(peer);
    }
    if (destinations.isEmpty())
        co_return std::nullopt;
    co_return OskelSendPlan{*local, destinations};
}

// Finds the devices of a direct contact. An empty list leads to "unavailable", while
// OskelApprovalNeeded leads to "verification required", so the two cases must stay apart.
QCoro::Task<QList<OskelAddress>> OskelOutboundTransportService::resolvePeerAddresses(ChatThreadPtr chat,
                                                                                     OskelAddress localAddress)
{
    const QString contactId = contactIdOf(*chat);
    if (contactId.isEmpty())
        co_return QList<OskelAddress>{};
    const std::optional<OskelDevicesResponse> directory = co_await directDirectory(localAddress, contactId);
    if (!directory) {
        // Used when the relay gives no directory at all, for example while offline. The remembered
        // device must still belong to this contact, and ensureSession pins it later like any other
        // peer.
        const std::optional<OskelAddress> cached = co_await m_peers.getForContact(contactId);
        if (cached && cached->userId == contactId) {
            logSend(QStringLiteral("Directory unavailable, using the cached device"), QStringLiteral("cached_peer"));
            co_return QList<OskelAddress>{*cached};
        }
        co_return QList<OskelAddress>{};
    }
    const QList<OskelAddress> peers = co_await m_trust.directoryPeers(chat, localAddress, directory->devices);
    // The directory lists devices but trust let none through, so the user has to approve one. An
    // empty directory does not throw, as there is nothing to approve.
    if (peers.isEmpty() && !directory->devices.isEmpty())
        throw OskelApprovalNeeded();
    co_return peers;
}

// True for a direct chat with someone else. In a chat with one's own id the user's other devices
// are the real peers, so they must not be treated as optional copies.
bool OskelOutboundTransportService::isOwnCopyChat(const QString &contactId, const OskelAddress &localAddress)
{
    return !contactId.isEmpty() && contactId != localAddress.userId.trimmed();
}

// This user's other devices that this device approved after comparing
// safety numbers (a direct grant is not enough: the receiving device takes
// its own user's messages only from a device it approved). What this device
// sends in a direct chat reaches them too, so that every device of the user
// holds the conversation. A directory that cannot be read leaves them out.
QCoro::Task<QList<OskelAddress>> OskelOutboundTransportService::ownOtherDevices(OskelAddress localAddress)
{
    QList<OskelAddress> devices;
    const std::optional<OskelDevicesResponse> directory = co_await directDirectory(localAddress, localAddress.userId);
    if (!directory || !directory->ok || directory->identityChanged)
        co_return devices;
    for (const OskelDeviceIdentity &identity : directory->devices) {
        // The directory also lists this device, and copies are meant only for the same user's
        // other devices.
        if (identity.address.userId != localAddress.userId || sameDevice(identity.address, localAddress))
            continue;
        if (co_await m_trust.directoryDevice(identity, false))
            devices.append(identity.address);
    }
    co_return devices;
}

// Gives the contact's device list, from the cache while it is fresh and otherwise from the relay.
// The answer is handed back even when it is not cacheable, so callers must check ok and
// identityChanged where it matters to them.
QCoro::Task<std::optional<OskelDevicesResponse>> OskelOutboundTransportService::directDirectory(OskelAddress localAddress,
                                                                                                QString contactId)
{
    // The local device is part of the key, as in "u1:2:u7" for user u1, device 2, asking about u7.
    // An entry is therefore not reused after the local address changes.
    const QString key = localAddress.userId + QLatin1Char(':') + QString::number(localAddress.deviceId)
        + QLatin1Char(':') + contactId;
    const Timestamp start = now();
    for (const CachedDirectory &entry : std::as_const(m_directoryCache)) {
        if (entry.key == key && entry.until.micros() > start.micros()) {
            OskelDevicesResponse response = entry.response;
            co_return response;
        }
    }
    const OskelRelayResult<OskelDevicesResponse> response = co_await m_relay.fetchDevices(contactId);
    // Only a good, unchanged and non-empty answer is kept. An identity change or an empty list is
    // asked for again on the next send, so a correction on the relay shows up at once.
    if (response && response->ok && !response->identityChanged && !response->devices.isEmpty()) {
        // The time is read again because the fetch may have taken a while. The entry's lifetime
        // counts from the answer, not from the request.
        const Timestamp fetched = now();
        m_directoryCache.removeIf([&fetched](const CachedDirectory &entry) {
            return entry.until.micros() <= fetched.micros();
        });
        // A send that fetched the same key meanwhile is replaced by this one.
        m_directoryCache.removeIf([&key](const CachedDirectory &entry) { return entry.key == key; });
        // New entries go to the end, so the first one is the oldest. Expired entries and the same
        // key were removed above, so a live entry is dropped only when the cache is really full.
        if (m_directoryCache.size() >= kDirectoryCacheEntries)
            m_directoryCache.removeFirst();
        m_directoryCache.append(CachedDirectory{key, *response, fetched.addMillis(kDirectoryCacheMs)});
    }
    std::optional<OskelDevicesResponse> copy = response.toOptional();
    co_return copy;
}

// Makes sure the relay knows the group, then reads its devices and keeps those that trust accepts.
// No identity, a refused group or a failed fetch each give an empty list, which ends as
// "unavailable".
QCoro::Task<QList<OskelAddress>> OskelOutboundTransportService::resolveGroupPeerAddresses(ChatThreadPtr chat,
                                                                                          OskelAddress localAddress)
{
    const QString localUser = localUserId();
    if (localUser.isEmpty())
        co_return QList<OskelAddress>{};
    if (!co_await m_relay.ensureGroup(localUser, chat->id(), chat->title()))
        co_return QList<OskelAddress>{};
    const OskelRelayResult<OskelGroupDevicesResponse> group = co_await m_relay.fetchGroupDevices(chat->id());
    if (!group)
        co_return QList<OskelAddress>{};
    const QList<OskelAddress> peers = co_await m_trust.directoryPeers(chat, localAddress, group->devices);
    if (peers.isEmpty()) {
        // Approval is asked for only if another user has a device in the group. A group that lists
        // nothing but this user's own devices simply has no peers.
        for (const OskelDeviceIdentity &device : group->devices) {
            if (device.address.userId != localAddress.userId)
                throw OskelApprovalNeeded();
        }
    }
    co_return peers;
}

// Makes sure the peer is pinned and has a session, fetching a bundle only the first time. False
// means the peer is left out; errors other than "not implemented" are thrown.
QCoro::Task<bool> OskelOutboundTransportService::ensureSession(OskelAddress localAddress, OskelAddress peer,
                                                               bool direct)
{
    const std::optional<QString> key = peerKey(peer);
    if (!key)
        co_return false;
    // The pin is checked before the shortcut below, so a known session does not spare a peer the
    // trust check. Swapping the two would keep sending to a device whose approval was withdrawn.
    const std::optional<OskelVerifiedDevice> record = co_await m_trust.pin(localAddress, peer, direct);
    if (!record)
        co_return false;
    if (m_establishedSessions.contains(*key))
        co_return true;
    const OskelRelayResult<OskelPreKeyBundle> bundle = co_await m_relay.fetchPreKeyBundle(peer);
    if (!bundle)
        co_return false;
    // The bundle is checked against the address and against the pinned record before the engine
    // sees it. Keys that differ from the approved device therefore never start a session.
    OskelDirectoryValidation::preKeyForAddress(*bundle, peer);
    if (!OskelChatTrust::matchesBundle(*record, *bundle))
        co_return false;
    bool unimplemented = false;
    try {
        co_await m_bridge.processPreKeyBundle(localAddress, *bundle);
    } catch (const OskelBridgeError &error) {
        if (!isUnimplemented(error))
            throw;
        unimplemented = true;
    }
    if (unimplemented)
        co_return false;
    // Recorded only after the engine accepted the bundle. A failure before this point leaves the
    // peer unrecorded, and the next send tries again.
    m_establishedSessions.insert(*key);
    co_return true;
}

// Gives one device's ciphertext, or nothing when no session could be set up.
// OskelSessionRecovery::encrypt receives two functions: one that encrypts and one that rebuilds
// the session.
QCoro::Task<std::optional<OskelCiphertext>> OskelOutboundTransportService::encryptForPeer(bool direct,
                                                                                          OskelAddress localAddress,
                                                                                          OskelAddress peer,
                                                                                          QByteArray payload)
{
    if (!co_await ensureSession(localAddress, peer, direct))
        co_return std::nullopt;
    std::optional<OskelCiphertext> ciphertext = co_await OskelSessionRecovery::encrypt(
        [this, localAddress, peer, payload] { return m_bridge.encrypt(localAddress, peer, payload); },
        [this, localAddress, peer, direct]() -> QCoro::Task<bool> {
            // The frame keeps copies: the function object may go first.
            return [](OskelOutboundTransportService *self, OskelAddress local, OskelAddress remote,
                      bool isDirect) -> QCoro::Task<bool> {
                // The key has to go before ensureSession runs. Otherwise ensureSession would find
                // the peer in the set and return true without fetching a new bundle for the
                // session archived below.
                if (const std::optional<QString> key = peerKey(remote))
                    self->m_establishedSessions.remove(*key);
                co_await self->m_bridge.archiveSession(local, remote);
                co_return co_await self->ensureSession(local, remote, isDirect);
            }(this, localAddress, peer, direct);
        });
    co_return ciphertext;
}

// Wraps sendWithPlan so that exceptions become results: an engine operation that is not
// implemented gives "unavailable", everything else "failed".
QCoro::Task<OskelMessageTransportResult> OskelOutboundTransportService::sendRelayMessageWithPlan(
    RelayMessage message, OskelSendPlan plan, bool requireAllDestinations)
{
    OskelMessageTransportResult result = OskelMessageTransportResult::failed;
    try {
        result = co_await sendWithPlan(std::move(message), std::move(plan), requireAllDestinations);
    } catch (const OskelBridgeError &error) {
        result = isUnimplemented(error) ? OskelMessageTransportResult::unavailable
                                        : OskelMessageTransportResult::failed;
        logSend(QStringLiteral("Send failed in the engine"), isUnimplemented(error) ? QStringLiteral("unavailable")
                                                                                     : QStringLiteral("engine"));
    } catch (const std::exception &) {
        logSend(QStringLiteral("Send failed"), QStringLiteral("failed"));
        result = OskelMessageTransportResult::failed;
    }
    co_return result;
}

// Encrypts for every planned device, checks trust again, sends one batch and judges the answer.
// The result depends on the peers' devices alone; copies for this user's own devices neither
// rescue nor spoil it.
QCoro::Task<OskelMessageTransportResult> OskelOutboundTransportService::sendWithPlan(RelayMessage message,
                                                                                     OskelSendPlan plan,
                                                                                     bool requireAllDestinations)
{
    const OskelAddress local = plan.localAddress;
    const QString localUser = local.userId.trimmed();
    // The sender named in the message must be the user of the sending address, or the receivers
    // would see a sender that does not match the envelope's source.
    if (message.senderId.trimmed() != localUser)
        co_return OskelMessageTransportResult::invalidEnvelope;
    // Edits and profile controls must reach every peer device even if the caller did not ask for
    // it, since a partial delivery would leave devices showing different states.
    const bool requireAll = requireAllDestinations || message.kind() == RelayKind::MessageEdit
        || message.isProfileControl();
    ChatThreadPtr chat = m_chats.getChat(NormalizedId(message.chatId));
    if (!chat)
        co_return OskelMessageTransportResult::invalidRecipient;
    const QString contactId = contactIdOf(*chat);
    const bool direct = !contactId.isEmpty();
    // Encoded once and then encrypted separately for each device, so every recipient gets the same
    // clear content.
    const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(message, contactId);
    // The copies for this user's other devices (direct chats only) need
    // their device approval, ride along with the send and never decide its
    // result: at least one device of the peers must be reached.
    const bool copies = isOwnCopyChat(contactId, local);
    const auto isCopy = [copies, &localUser](const OskelAddress &address) {
        return copies && address.userId.trimmed() == localUser;
    };
    const auto peersOnly = [&isCopy](QList<OskelAddress> addresses) {
        addresses.removeIf(isCopy);
        return addresses;
    };

    QList<OskelOutboundEnvelope> envelopes;
    for (const OskelAddress &destination : std::as_const(plan.destinations)) {
        // Looked up again on each round, because encrypting the previous envelope may have waited
        // and the chat may have been removed meanwhile.
        const ChatThreadPtr current = m_chats.getChat(NormalizedId(message.chatId));
        if (!current)
            continue;
        const bool copy = isCopy(destination);
        if (!copy && !co_await m_trust.allowsPeer(current, localUser, destination.userId))
            continue;
        // A copy is pinned with direct set to false even though the chat is direct, so a grant for
        // the contact does not open the way to an own device.
        const std::optional<OskelCiphertext> ciphertext =
            co_await encryptForPeer(direct && !copy, local, destination, payload);
        if (!ciphertext)
            continue;
        envelopes.append(OskelOutboundEnvelope{destination, *ciphertext});
    }
    const qsizetype toPeers = std::count_if(envelopes.cbegin(), envelopes.cend(),
                                            [&isCopy](const OskelOutboundEnvelope &e) { return !isCopy(e.destination); });
    // With two peer devices and one copy, suppose one peer and the copy were encrypted. toPeers is
    // 1, so a normal send goes on, but one that requires all stops, as 1 is less than 2.
    if (toPeers == 0 || (requireAll && toPeers < peersOnly(plan.destinations).size())) {
        logSend(QStringLiteral("Send encrypted for too few devices"), QStringLiteral("unavailable"));
        co_return OskelMessageTransportResult::unavailable;
    }

    // Encrypting may have taken several network calls, so the chat, the approvals and the
    // permission are all checked again from here. Only envelopes that still pass go to the relay.
    chat = m_chats.getChat(NormalizedId(message.chatId));
    if (!chat)
        co_return OskelMessageTransportResult::invalidRecipient;
    QList<OskelOutboundEnvelope> approved;
    for (const OskelOutboundEnvelope &envelope : std::as_const(envelopes)) {
        const bool copy = isCopy(envelope.destination);
        // A peer that lost its approval stops the whole send, so the user is told. A copy that
        // lost it is left out silently and the others still go.
        if ((copy || co_await m_trust.allowsPeer(chat, localUser, envelope.destination.userId))
            && co_await m_trust.pin(local, envelope.destination, direct && !copy)) {
            approved.append(envelope);
        } else if (!copy) {
            logSend(QStringLiteral("Approval changed before sending"), QStringLiteral("verification_required"));
            co_return OskelMessageTransportResult::verificationRequired;
        }
    }
    envelopes = approved;
    if (!co_await m_media.permitsOutgoing(message))
        co_return OskelMessageTransportResult::invalidRecipient;

    const OskelRelayResult<OskelSendResult> response = co_await m_relay.sendMessages(message.messageId, envelopes, local);
    if (!response) {
        logSend(QStringLiteral("Send refused by the relay"), relayFailureCategoryText(response.category()));
        co_return resultForFailureCategory(response.category());
    }
    // A rejection suggests that the stored device list is stale. Clearing the cache and forgetting
    // these sessions makes the next send fetch the directory and new bundles, even if this send
    // still succeeds.
    if (!response->rejected.isEmpty()) {
        m_directoryCache.clear();
        for (const OskelRejectedDestination &rejected : response->rejected) {
            if (const std::optional<QString> key = peerKey(OskelAddress{rejected.userId, rejected.deviceId}))
                m_establishedSessions.remove(*key);
        }
    }
    const QList<OskelAddress> acceptedPeers = peersOnly(response->accepted);
    QList<OskelRejectedDestination> rejectedPeers = response->rejected;
    rejectedPeers.removeIf([&isCopy](const OskelRejectedDestination &rejected) {
        return isCopy(OskelAddress{rejected.userId, rejected.deviceId});
    });
    // Rejection reasons decide the result only when no peer accepted. With one peer accepted and
    // one rejected, a send that does not require all goes on and can still count as sent.
    if (acceptedPeers.isEmpty() && !rejectedPeers.isEmpty())
        co_return resultForRejectedDestinations(rejectedPeers);
    // Also covers an answer in which only own copies were accepted, because acceptedPeers leaves
    // them out.
    if (!response->ok || acceptedPeers.isEmpty())
        co_return OskelMessageTransportResult::failed;
    if (requireAll) {
        QSet<QString> accepted;
        for (const OskelAddress &address : acceptedPeers) {
            if (const std::optional<QString> key = peerKey(address))
                accepted.insert(*key);
        }
        // Compares with the plan, not with the envelopes sent, so a device dropped along the way
        // counts as missed.
        for (const OskelAddress &destination : peersOnly(plan.destinations)) {
            const std::optional<QString> key = peerKey(destination);
            if (key && !accepted.contains(*key))
                co_return OskelMessageTransportResult::failed;
        }
    }
    co_return OskelMessageTransportResult::sent;
}

// Reduces several reasons to one result, by the order of the checks and not of the list. "
// Rate_Limited " and "unknown_device" together give recipientNotFound, since that is tested first;
// the rate limit counts only when nothing above it matches.
OskelMessageTransportResult
OskelOutboundTransportService::resultForRejectedDestinations(const QList<OskelRejectedDestination> &rejected)
{
    QSet<QString> reasons;
    for (const OskelRejectedDestination &destination : rejected) {
        const QString reason = destination.reason.trimmed().toLower();
        if (!reason.isEmpty())
            reasons.insert(reason);
    }
    const auto any = [&reasons](std::initializer_list<const char *> names) {
        for (const char *name : names) {
            if (reasons.contains(QString::fromLatin1(name)))
                return true;
        }
        return false;
    };
    if (any({"unknown_device", "recipient_not_found"}))
        return OskelMessageTransportResult::recipientNotFound;
    if (any({"invalid_recipient", "unknown_user"}))
        return OskelMessageTransportResult::invalidRecipient;
    if (any({"invalid_envelope", "ciphertext_too_large"}))
        return OskelMessageTransportResult::invalidEnvelope;
    if (any({"rate_limited"}))
        return OskelMessageTransportResult::rateLimited;
    return OskelMessageTransportResult::failed;
}

// Carries a failed relay call over to the transport result of the same name. An unknown category
// leaves the switch and becomes "failed".
OskelMessageTransportResult OskelOutboundTransportService::resultForFailureCategory(RelayFailureCategory category)
{
    using C = RelayFailureCategory;
    using R = OskelMessageTransportResult;
    switch (category) {
    case C::unauthorized:
        return R::unauthorized;
    case C::recipientNotFound:
        return R::recipientNotFound;
    case C::invalidRecipient:
        return R::invalidRecipient;
    case C::invalidEnvelope:
        return R::invalidEnvelope;
    case C::rateLimited:
        return R::rateLimited;
    case C::networkError:
        return R::networkError;
    case C::timeout:
        return R::timeout;
    case C::backendError:
        return R::backendError;
    case C::unknown:
        break;
    }
    return R::failed;
}

// Typing is best effort: every failure, including an exception, comes back as false and no result
// code is given. The clear payload is kept in this frame so that it can be wiped whatever happens
// inside.
QCoro::Task<bool> OskelOutboundTransportService::sendTyping(RelayMessage message, IsCurrent isCurrent)
{
    QByteArray payload;
    bool sent = false;
    try {
        sent = co_await sendTypingInner(std::move(message), std::move(isCurrent), payload);
    } catch (const std::exception &) {
        logSend(QStringLiteral("Typing send failed"), QStringLiteral("failed"));
        sent = false;
    }
    Bytes::wipe(payload);
    co_return sent;
}

// `payload` lives in sendTyping's frame, which wipes it on every path.
QCoro::Task<bool> OskelOutboundTransportService::sendTypingInner(RelayMessage message, IsCurrent isCurrent,
                                                                 QByteArray &payload)
{
    // An empty isCurrent means the signal does not go out of date. The check is repeated after
    // waits, because the user may have stopped typing by then.
    const auto current = [&isCurrent] { return !isCurrent || isCurrent(); };
    const auto *typing = message.as<RelayTypingPayload>();
    if (!current() || !typing)
        co_return false;
    const ChatThreadPtr chat = m_chats.getChat(NormalizedId(message.chatId));
    if (!chat)
        co_return false;
    // Registration is not started from here. If the device has no address yet, the signal is
    // dropped.
    const std::optional<OskelAddress> localAddress = m_registration.localAddress();
    if (!localAddress)
        co_return false;
    const OskelAddress local = *localAddress;
    if (message.senderId.trimmed() != local.userId.trimmed())
        co_return false;

    const QString contactId = contactIdOf(*chat);
    const bool direct = !contactId.isEmpty();
    QList<OskelDeviceIdentity> devices;
    if (direct) {
        // Asks the relay directly instead of going through directDirectory, so typing neither
        // reads nor fills the directory cache.
        const OskelRelayResult<OskelDevicesResponse> directory = co_await m_relay.fetchDevices(contactId);
        if (!directory || directory->identityChanged)
            co_return false;
        devices = directory->devices;
    } else if (const OskelRelayResult<OskelGroupDevicesResponse> group = co_await m_relay.fetchGroupDevices(chat->id())) {
        devices = group->devices;
    }
    const QList<OskelAddress> peers = co_await m_trust.directoryPeers(chat, local, devices);
    if (!current())
        co_return false;
    const std::optional<QString> groupId = direct ? std::nullopt : std::optional<QString>(chat->id());

    QList<OskelAddress> candidates;
    for (const OskelAddress &peer : peers) {
        // This user's own devices get no typing signals, and the number of targets is capped so
        // that a large group does not cause a burst of encryption.
        if (peer.userId != local.userId && candidates.size() < kMaxTypingTargets)
            candidates.append(peer);
    }
    const QList<OskelAddress> active = co_await m_ephemeral.activeTargets(candidates, groupId, isCurrent, local);
    if (!current() || active.isEmpty())
        co_return false;

    // Encoded only once there is an active target, so a signal nobody would see never produces
    // clear bytes.
    payload = RelayClient::encodePaddedClearPayloadBytes(message, contactId);
    QList<OskelOutboundEnvelope> envelopes;
    for (const OskelAddress &target : active) {
        if (!current())
            co_return false;
        // The ephemeral client's answer is not taken as it stands: a target must also be among the
        // peers that trust returned, and is skipped if it is not.
        const bool listed = std::any_of(peers.cbegin(), peers.cend(),
                                        [&target](const OskelAddress &peer) { return sameDevice(peer, target); });
        if (!listed || !co_await m_trust.allowsPeer(chat, local.userId, target.userId))
            continue;
        // Passes false for direct even in a direct chat, so the pin is requested in the same way
        // as for groups and own copies.
        const bool ready = co_await ensureSession(local, target, false);
        if (!current())
            co_return false;
        if (!ready)
            continue;
        // Calls the bridge directly, without the session rebuilding of encryptForPeer. An engine
        // error here ends the whole attempt, and sendTyping returns false.
        const OskelCiphertext ciphertext = co_await m_bridge.encrypt(local, target, payload);
        if (!current())
            co_return false;
        envelopes.append(OskelOutboundEnvelope{target, ciphertext});
    }
    if (!current() || envelopes.isEmpty())
        co_return false;
    co_return co_await m_ephemeral.send(message.messageId, groupId, isCurrent, envelopes, local);
}
