// The texts of the mailbox sync service, its page pass and the delivered
// receipts of stored incoming messages.

#include "core/oskel/oskel_mailbox_sync_service.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_mailbox_page_commit.h"
#include "core/oskel/oskel_mailbox_sync_state.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_session_recovery.h"
#include "core/oskel/oskel_verified_device.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "state/chat_store.h"

#include <QRegularExpression>

namespace {

const QString kTag = QStringLiteral("OskelSync");

QString millisText(const Timestamp &at)
{
    const qint64 micros = at.micros();
    // Whole milliseconds, rounded down.
    const qint64 millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    return QString::number(millis);
}

QString typeOrText(const QString &type)
{
    const QString trimmed = type.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("text") : trimmed;
}

QString collapsedBody(const QString &body)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString text = body;
    text.replace(space, QStringLiteral(" "));
    text = text.trimmed();
    return text.isEmpty() ? QStringLiteral("New message") : text;
}

QString attachmentPreview(const std::optional<QString> &mime, const std::optional<QString> &name)
{
    const QString type = mime.value_or(QString()).trimmed().toLower();
    if (type.startsWith(QLatin1String("image/")))
        return QStringLiteral("Photo");
    if (type.startsWith(QLatin1String("video/")))
        return QStringLiteral("Video");
    const QString trimmed = name.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Attachment") : trimmed;
}

QString peerKey(const OskelAddress &peer)
{
    return peer.userId + QLatin1Char(':') + QString::number(peer.deviceId);
}

QString opt(const std::optional<QString> &text)
{
    return text.value_or(QString());
}

QString optNumber(const std::optional<qint64> &value, qint64 absent)
{
    return QString::number(value.value_or(absent));
}

const RelayAttachmentFields *attachmentOf(const RelayMessage &message)
{
    if (const auto *chunk = message.as<RelayAttachmentChunkPayload>())
        return chunk;
    return message.as<RelayAttachmentManifestPayload>();
}

} // namespace

// Texts.

QString OskelMailboxSyncService::desktopPreviewForMessage(const RelayMessage &message)
{
    switch (relayKindFromText(message.kindText().trimmed().toLower())) {
    case RelayKind::Voice:
        return QStringLiteral("Voice note");
    case RelayKind::Sticker:
        return QStringLiteral("Sticker");
    case RelayKind::AttachmentChunk:
    case RelayKind::AttachmentManifest:
        if (const RelayAttachmentFields *attachment = attachmentOf(message))
            return attachmentPreview(attachment->attachmentMime, attachment->attachmentName);
        return attachmentPreview(std::nullopt, std::nullopt);
    default:
        return collapsedBody(message.body);
    }
}

QString OskelMailboxSyncService::previewForStoredMessage(const ChatMessage &message)
{
    if (message.isVoiceNote())
        return QStringLiteral("Voice note");
    if (message.isSticker())
        return QStringLiteral("Sticker");
    if (message.isAttachment())
        return attachmentPreview(message.attachmentMime(), message.attachmentName());
    return collapsedBody(message.body());
}

QString OskelMailboxSyncService::notificationTitle(const QString &chatId, const QString &title) const
{
    if (!title.trimmed().isEmpty())
        return title.trimmed();
    if (const ChatThreadPtr chat = m_services.chats->getChat(NormalizedId(chatId))) {
        if (!chat->title().trimmed().isEmpty())
            return chat->title().trimmed();
    }
    return QStringLiteral("The Oskel");
}

bool OskelMailboxSyncService::isSelfSender(const QString &senderId) const
{
    const QString sender = senderId.trimmed();
    if (sender.isEmpty() || sender == QLatin1String("local"))
        return true;
    QString own;
    try {
        own = m_services.identity->publicId().trimmed();
    } catch (const StateError &) {
        return false;
    }
    return !own.isEmpty() && sender == own;
}

QString OskelMailboxSyncService::receiptId(const QString &chatId, const QString &localUserId, const OskelAddress &peer,
                                           const QString &messageKey)
{
    const QString text = QStringLiteral("receipt|delivered|") + chatId + QLatin1Char('|') + localUserId.trimmed()
        + QLatin1Char('|') + peer.userId + QLatin1Char('|') + QString::number(peer.deviceId) + QLatin1Char('|')
        + messageKey;
    return QStringLiteral("rcpt_") + Bytes::sha256Hex(text.toUtf8());
}

QString OskelMailboxSyncService::signatureOf(const ChatMessage &message)
{
    const QString sticker = message.isSticker()
        ? opt(message.stickerPackId()) + QLatin1Char('|') + opt(message.stickerId()) + QLatin1Char('|')
            + opt(message.stickerVariant())
        : QString();
    const QString attachment = message.isAttachment()
        ? opt(message.attachmentId()) + QLatin1Char('|') + opt(message.attachmentName()) + QLatin1Char('|')
            + optNumber(message.attachmentSize(), 0)
        : QString();
    return QStringList{message.chatId(),
                       message.senderId(),
                       millisText(message.createdAt()),
                       typeOrText(message.type()),
                       optNumber(message.voiceDurationMs(), 0),
                       sticker,
                       attachment,
                       message.body()}
        .join(QLatin1Char('|'));
}

QString OskelMailboxSyncService::signatureOf(const RelayMessage &message, const QString &chatId)
{
    const auto *voice = message.as<RelayVoicePayload>();
    const auto *sticker = message.as<RelayStickerPayload>();
    const RelayAttachmentFields *attachment = attachmentOf(message);
    const auto *chunk = message.as<RelayAttachmentChunkPayload>();
    const auto *manifest = message.as<RelayAttachmentManifestPayload>();
    const auto *receipt = message.as<RelayReceiptPayload>();
    const auto *reaction = message.as<RelayReactionPayload>();
    return QStringList{chatId.trimmed(),
                       message.senderId,
                       millisText(message.createdAt),
                       typeOrText(message.kindText()),
                       optNumber(voice ? voice->voiceDurationMs : std::nullopt, 0),
                       QString::number(voice ? voice->voiceB64.size() : 0),
                       sticker ? sticker->stickerPackId : QString(),
                       sticker ? sticker->stickerId : QString(),
                       sticker ? opt(sticker->stickerVariant) : QString(),
                       attachment ? attachment->attachmentId : QString(),
                       optNumber(chunk ? std::optional(chunk->attachmentChunkIndex) : std::nullopt, -1),
                       optNumber(attachment ? attachment->attachmentChunkCount : std::nullopt, -1),
                       manifest ? manifest->attachmentHash : QString(),
                       manifest ? opt(manifest->attachmentKeyB64) : QString(),
                       receipt ? QString(receiptKindText(receipt->kind)) : QString(),
                       receipt ? receipt->messageId : QString(),
                       opt(message.replyToMessageId),
                       opt(message.replyToSenderId),
                       opt(message.replyToPreview),
                       reaction ? reaction->targetMessageId : QString(),
                       reaction ? reaction->emoji : QString(),
                       reaction ? QString(reactionActionText(reaction->action)) : QString(),
                       message.body}
        .join(QLatin1Char('|'));
}

// The page pass.

QCoro::Task<OskelMailboxPageResult>
OskelMailboxSyncService::pollMailboxPage(bool headless, std::optional<LocalPage> localPage)
{
    OskelMailboxPageCommit page(*this, headless, std::move(localPage));
    co_return co_await page.run();
}

// Delivered receipts.

QCoro::Task<void> OskelMailboxSyncService::sendDeliveredReceipt(QString messageKey, QString chatId, OskelAddress peer,
                                                               std::shared_ptr<OskelChatTrust::PinPass> pins)
{
    // The receipt belongs to the pass that stored the message: it uses the
    // pins of that pass until it ends.
    Q_UNUSED(pins);
    const std::shared_ptr<State> state = d;
    const std::optional<OskelAddress> local = localAddress();
    const QString key = messageKey.trimmed();
    if (!local || key.isEmpty())
        co_return;
    const QString dedupe = peerKey(peer) + QLatin1Char('|') + key;
    if (state->sentReceipts.contains(dedupe))
        co_return;
    const QString localUserId = local->userId.trimmed();
    const QString id = receiptId(chatId, localUserId, peer, key);
    const ChatThreadPtr chat = m_services.chats->getChat(NormalizedId(chatId));
    if (!chat || !co_await m_services.chatTrust->allowsPeer(chat, localUserId, peer.userId))
        co_return;
    const bool direct = chat->contactId().has_value();

    RelayMessage receipt;
    receipt.body = QString();
    receipt.chatId = chatId;
    receipt.createdAt = now().toLocal();
    if (direct)
        receipt.directPeerId = peer.userId.trimmed();
    receipt.messageId = id;
    receipt.senderId = localUserId.isEmpty() ? QStringLiteral("local") : localUserId;
    try {
        receipt.senderName = m_services.identity->identity().displayName;
    } catch (const StateError &) {
    }
    receipt.payload = RelayReceiptPayload{ReceiptKind::Delivered, key};

    enum class Failure { none, platform, unexpected } failure = Failure::none;
    try {
        const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(receipt);
        const std::optional<OskelCiphertext> ciphertext = co_await encryptForPeer(direct, *local, peer, payload);
        if (!ciphertext)
            co_return;
        const QList<OskelOutboundEnvelope> envelopes{OskelOutboundEnvelope{peer, *ciphertext}};
        const std::shared_ptr<OskelMailboxRelay> relay = m_relay;
        const std::optional<OskelSendResult> result = co_await relay->send(id, envelopes, *local);
        if (result && result->ok && !result->accepted.isEmpty() && !state->sentReceipts.contains(dedupe)) {
            state->sentReceipts.insert(dedupe);
            state->sentReceiptOrder.append(dedupe);
            while (state->sentReceiptOrder.size() > kMaxSentReceipts)
                state->sentReceipts.remove(state->sentReceiptOrder.takeFirst());
        }
    } catch (const OskelBridgeError &error) {
        if (error.bridgeCode() != QLatin1String("UNIMPLEMENTED"))
            failure = Failure::platform;
    } catch (...) {
        failure = Failure::unexpected;
    }
    if (failure != Failure::none)
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("delivered receipt failed"),
                        failure == Failure::platform ? QStringLiteral("platform") : QStringLiteral("unexpected"));
}

QCoro::Task<bool> OskelMailboxSyncService::ensureSession(bool direct, OskelAddress local, OskelAddress peer)
{
    const std::shared_ptr<State> state = d;
    const std::optional<OskelVerifiedDevice> record = co_await m_services.chatTrust->pin(local, peer, direct);
    if (!record)
        co_return false;
    const QString key = peerKey(peer);
    if (state->sessionReady.contains(key))
        co_return true;
    // The receipts of one page run side by side: they share one set-up of
    // the peer's session. Each set-up from a bundle starts a new session
    // and pushes the earlier ones back; dozens at once pushed out the one
    // the peer's messages arrive under, and its later messages no longer
    // decrypted.
    if (const auto running = state->sessionBuilds.constFind(key); running != state->sessionBuilds.cend()) {
        SharedFuture<bool> build = *running;
        co_return co_await build;
    }
    SharedFuture<bool> build = Async::share(buildSession(local, peer, *record));
    state->sessionBuilds.insert(key, build);
    bool ready = false;
    try {
        ready = co_await build;
    } catch (...) {
        state->sessionBuilds.remove(key);
        throw;
    }
    state->sessionBuilds.remove(key);
    co_return ready;
}

QCoro::Task<bool> OskelMailboxSyncService::buildSession(OskelAddress local, OskelAddress peer, OskelVerifiedDevice record)
{
    const std::shared_ptr<State> state = d;
    const std::shared_ptr<OskelMailboxRelay> relay = m_relay;
    const std::optional<OskelPreKeyBundle> bundle = co_await relay->preKeyBundle(peer);
    if (!bundle || !OskelChatTrust::matchesBundle(record, *bundle))
        co_return false;
    bool unimplemented = false;
    try {
        co_await m_services.bridge->processPreKeyBundle(local, *bundle);
    } catch (const OskelBridgeError &error) {
        if (error.bridgeCode() != QLatin1String("UNIMPLEMENTED"))
            throw;
        unimplemented = true;
    }
    if (unimplemented)
        co_return false;
    state->sessionReady.insert(peerKey(peer));
    co_return true;
}

QCoro::Task<std::optional<OskelCiphertext>> OskelMailboxSyncService::encryptForPeer(bool direct, OskelAddress local,
                                                                                    OskelAddress peer,
                                                                                    QByteArray payload)
{
    if (!co_await ensureSession(direct, local, peer))
        co_return std::nullopt;
    OskelBridge *bridge = m_services.bridge;
    OskelChatTrust *trust = m_services.chatTrust;
    const std::shared_ptr<State> state = d;
    std::optional<OskelCiphertext> ciphertext;
    try {
        ciphertext = co_await OskelSessionRecovery::encrypt(
            [bridge, local, peer, payload]() { return bridge->encrypt(local, peer, payload); },
            [this, bridge, state, direct, local, peer]() -> QCoro::Task<bool> {
                state->sessionReady.remove(peerKey(peer));
                co_await bridge->archiveSession(local, peer);
                co_return co_await ensureSession(direct, local, peer);
            });
    } catch (const OskelBridgeError &error) {
        if (error.bridgeCode() == QLatin1String("oskel_untrusted_identity"))
            trust->dropPin(local, peer);
        throw;
    }
    co_return ciphertext;
}
