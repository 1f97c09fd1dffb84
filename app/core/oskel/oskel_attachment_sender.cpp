/*
 * Sends an attachment as a series of relay messages: the stored encrypted object cut into chunks,
 * then a manifest with the media key and the object's digest. sendAttachmentMessage owns the
 * secrets and turns refusals and exceptions into a result; send does the checks, fixes one plan of
 * destinations and hands each message to sendRelayMessageWithRetry. The chunks are read from the
 * sealed file, while the plaintext is decrypted just to obtain the key and inspect the content.
 * The manifest goes out last, after each chunk has been sent.
 */
#include "core/oskel/oskel_attachment_sender.h"

#include "core/async/clock.h"
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "features/identity/identity_store.h"
#include "platform/file_digest.h"
#include "platform/file_system.h"
#include "state/media_storage.h"

#include <sodium.h>

namespace {

const QString kTag = QStringLiteral("OskelAttachments");
const QString kChunkBody = QStringLiteral("Attachment");

void logSend(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::Engine, kTag, event, category);
}

// A refusal on the way: the send gives `failed`, and the log says which
// step refused it (never what the message holds).
class Refused : public std::exception
{
public:
    explicit Refused(QString category) : m_category(std::move(category)) { }
    const QString &category() const { return m_category; }
    const char *what() const noexcept override { return "attachment send refused"; }

private:
    QString m_category;
};

// The message's id stands in only when there is no attachment id at all. One that is present but
// blank trims to an empty string, which send refuses as "no_object".
QString attachmentIdOf(const ChatMessage &message)
{
    return message.attachmentId().value_or(message.id()).trimmed();
}

// The members a chunk and the manifest share with the message.
RelayMessage commonFields(const ChatMessage &message, const ChatThread &chat, const QString &senderName)
{
    // The manifest keeps the id and creation time set here; send overwrites both for each chunk.
    RelayMessage relay;
    relay.messageId = message.id();
    relay.chatId = message.chatId();
    relay.senderId = message.senderId();
    relay.senderName = senderName;
    const QString contactId = chat.contactId().value_or(QString()).trimmed();
    if (!contactId.isEmpty())
        relay.directPeerId = contactId;
    if (const std::optional<MessageReplyPreview> &reply = message.replyTo()) {
        relay.replyToMessageId = reply->messageId();
        relay.replyToSenderId = reply->senderId();
        relay.replyToType = reply->type();
        relay.replyToPreview = reply->previewText();
    }
    relay.createdAt = message.createdAt();
    return relay;
}

qint64 requirePlaintextSize(const ChatMessage &message)
{
    // A missing size becomes 0 and fails the lower bound. Both 1 and kMaxPlaintextBytes itself are
    // accepted.
    const qint64 size = message.attachmentSize().value_or(0);
    if (size < 1 || size > OskelAttachmentSender::kMaxPlaintextBytes)
        throw AttachmentLimitException(QStringLiteral("invalid_plaintext_size"));
    return size;
}

// The lower-case hex SHA-256 of the whole open file, read in pieces from its
// start; none when fewer or more than `length` bytes were there.
std::optional<QString> digestOfOpenFile(FileSystem::ReadableFile &file, qint64 length)
{
    const auto digest = FileSystem::sha256OfFile(file, length);
    if (!digest || digest->second != length)
        return std::nullopt;
    return Bytes::toHex(digest->first);
}

} // namespace

// What a send holds that is secret: the media key handed over once its
// object was authenticated, its base64 text and the plaintext. They live in
// sendAttachmentMessage's frame, which zero-fills them on every way out.
struct OskelAttachmentSender::Secrets
{
    SecretBuffer key;
    SecretBuffer plaintext;
    QString keyB64;

    Secrets() = default;
    // Without copies there is one set of secrets, and the destructor reaches all of it.
    Secrets(const Secrets &) = delete;
    Secrets &operator=(const Secrets &) = delete;
    // A QString does not clear its memory when freed, so the key's text is wiped explicitly.
    ~Secrets() { Bytes::wipe(keyB64); }
};

// The callbacks hold references, so the service and the identity store must outlive the transport.
// The display name is read at each call, so a later send sees a changed name.
OskelAttachmentSender::Transport OskelAttachmentSender::Transport::of(OskelOutboundTransportService &service,
                                                                      IdentityStore &identity)
{
    Transport transport;
    transport.prepareSendPlan = [&service](ChatThreadPtr chat) { return service.prepareSendPlan(std::move(chat)); };
    transport.sendWithPlan = [&service](RelayMessage message, OskelSendPlan plan) {
        return service.sendRelayMessageWithPlan(std::move(message), std::move(plan), false);
    };
    transport.senderName = [&identity] { return identity.identity().displayName; };
    return transport;
}

OskelAttachmentSender::OskelAttachmentSender(MediaStorage &media, Transport transport, HelperRestarts restarts)
    : m_media(media), m_transport(std::move(transport)), m_restarts(std::move(restarts))
{
}

// Replaces the sendAttachment callback alone and returns the other members as they came. The
// sender is captured by reference and must outlive the result.
OskelOutboundTransportService::Media OskelAttachmentSender::sendingThrough(OskelOutboundTransportService::Media media,
                                                                           OskelAttachmentSender &sender)
{
    media.sendAttachment = [&sender](ChatMessagePtr message, ChatThreadPtr chat) {
        return sender.sendAttachmentMessage(std::move(message), std::move(chat));
    };
    return media;
}

// Runs the name, type and size requirements itself, so they also hold for a caller that does not
// come through send. The size given here is that of the plaintext, whereas a chunk states the
// length of the sealed object.
RelayMessage OskelAttachmentSender::buildAttachmentManifestMessage(const ChatMessage &message, const QString &keyB64,
                                                                   const ChatThread &chat, qint64 chunkCount,
                                                                   const QString &digest, const QString &senderName)
{
    RelayAttachmentManifestPayload manifest;
    manifest.attachmentId = attachmentIdOf(message);
    manifest.attachmentName = AttachmentLimits::requireDisplayFilename(message.attachmentName());
    manifest.attachmentMime = AttachmentLimits::requireMime(message.attachmentMime());
    manifest.attachmentSize = requirePlaintextSize(message);
    manifest.attachmentHash = digest;
    manifest.attachmentKeyB64 = keyB64;
    manifest.attachmentChunkCount = chunkCount;
    manifest.attachmentInline = message.attachmentInline();

    RelayMessage relay = commonFields(message, chat, senderName);
    // A blank body becomes, for example, "Attachment: photo.jpg"; a body with text is kept
    // untrimmed. The name is read from the manifest here, before the manifest is moved into the
    // payload.
    relay.body = message.body().trimmed().isEmpty() ? QStringLiteral("Attachment: ") + *manifest.attachmentName
                                                    : message.body();
    relay.payload = std::move(manifest);
    return relay;
}

RelayMessage OskelAttachmentSender::buildAttachmentManifestMessage(const ChatMessage &message, const QString &keyB64,
                                                                   const ChatThread &chat, qint64 chunkCount,
                                                                   const QString &digest) const
{
    return buildAttachmentManifestMessage(message, keyB64, chat, chunkCount, digest,
                                          m_transport.senderName ? m_transport.senderName() : QString());
}

QCoro::Task<OskelMessageTransportResult> OskelAttachmentSender::sendAttachmentMessage(ChatMessagePtr message,
                                                                                      ChatThreadPtr chat)
{
    // Declared outside the try block and passed by reference, so the secrets stay valid while send
    // is suspended and are cleared when this frame ends.
    Secrets secrets;
    OskelMessageTransportResult result = OskelMessageTransportResult::failed;
    // Refused derives from std::exception, so its handler has to come before the general one, or
    // the category would be lost from the log. A cancelled send also ends as failed; just the log
    // tells it apart.
    try {
        if (!message || !chat)
            throw Refused(QStringLiteral("missing"));
        result = co_await m_scope.run(send(std::move(message), std::move(chat), secrets));
    } catch (const Refused &refused) {
        logSend(QStringLiteral("Attachment refused"), refused.category());
        result = OskelMessageTransportResult::failed;
    } catch (const CancelledError &) {
        logSend(QStringLiteral("Attachment send cancelled"), QStringLiteral("cancelled"));
        result = OskelMessageTransportResult::failed;
    } catch (const std::exception &) {
        logSend(QStringLiteral("Attachment send failed"), QStringLiteral("failed"));
        result = OskelMessageTransportResult::failed;
    }
    co_return result;
}

// `secrets` lives in sendAttachmentMessage's frame; the object stays open
// in this frame, which closes it on every way out.
QCoro::Task<OskelMessageTransportResult> OskelAttachmentSender::send(ChatMessagePtr message, ChatThreadPtr chat,
                                                                     Secrets &secrets)
{
    using Result = OskelMessageTransportResult;

    // The message's own checks.
    const QString attachmentId = attachmentIdOf(*message);
    const QString path = message->attachmentPath().value_or(QString()).trimmed();
    const QString name = AttachmentLimits::requireDisplayFilename(message->attachmentName());
    const QString mime = AttachmentLimits::requireMime(message->attachmentMime());
    const qint64 plaintextSize = requirePlaintextSize(*message);
    if (attachmentId.isEmpty() || path.isEmpty())
        throw Refused(QStringLiteral("no_object"));

    // The stored object: exactly the plaintext and the envelope around it.
    const std::optional<QString> file = co_await m_scope.guard(m_media.resolveEncryptedFile(attachmentId, path));
    if (!file)
        throw Refused(QStringLiteral("no_object"));
    // The size, the digest and the chunks all come from this one open handle, so they describe the
    // same file even if another is put at the path meanwhile.
    FileSystem::ReadableFile object = FileSystem::openFileNoFollow(*file);
    if (!object.isOpen())
        throw Refused(QStringLiteral("no_object"));
    const qint64 length = object.size();
    // The length must fit the message exactly: a stated size of 1000 needs an object of 1000 +
    // kEnvelopeOverhead bytes, and one byte more or less is refused.
    if (length < 1 + kEnvelopeOverhead || length > kMaxPlaintextBytes + kEnvelopeOverhead
        || length != plaintextSize + kEnvelopeOverhead)
        throw Refused(QStringLiteral("object_size"));

    // Opened under a key of its own, whose copy the manifest carries.
    SecretBuffer &key = secrets.key;
    // Building the array from pointer and size makes a deep copy, so the key kept here does not
    // share memory with the array handed to the callback.
    std::optional<QByteArray> plaintext = co_await m_scope.guard(m_media.readDecryptedBytes(
        *file, attachmentId, std::nullopt,
        [&key](const QByteArray &handed) { key = SecretBuffer(QByteArray(handed.constData(), handed.size())); }));
    // Moved into the secrets at once, so that the exits below clear it too.
    if (plaintext) {
        secrets.plaintext = SecretBuffer(std::move(*plaintext));
        plaintext.reset();
    }
    // Also covers a read that gave nothing: the buffer is then empty, while plaintextSize is at
    // least 1. A callback that never ran leaves the key empty and is caught the same way.
    if (secrets.plaintext.size() != plaintextSize || secrets.key.size() != kMediaKeyBytes)
        throw Refused(QStringLiteral("unreadable"));
    // The plaintext is dropped right after the inspection, so it is not held through the network
    // waits and retries that follow.
    const AttachmentContentInspection inspection =
        AttachmentContentPolicy::inspectAttachment(secrets.plaintext.bytes(), mime);
    // Only the sealed object leaves this device.
    secrets.plaintext.clear();
    // The type found must equal the stated one exactly, since the stated one is what the chunks
    // and the manifest announce.
    if (inspection.mime != mime)
        throw Refused(QStringLiteral("content_type"));

    // The destinations, fixed for every chunk and the manifest.
    std::optional<OskelSendPlan> plan;
    // Needed approval is a result of its own, not a failure. Other exceptions pass through and
    // become failed in sendAttachmentMessage. No chunk has gone out yet at this point.
    bool approvalNeeded = false;
    try {
        plan = co_await m_scope.guard(m_transport.prepareSendPlan(chat));
    } catch (const OskelApprovalNeeded &) {
        approvalNeeded = true;
    }
    if (approvalNeeded) {
        logSend(QStringLiteral("Attachment needs approval"), QStringLiteral("verification_required"));
        co_return Result::verificationRequired;
    }
    if (!plan) {
        logSend(QStringLiteral("Attachment has no destinations"), QStringLiteral("unavailable"));
        co_return Result::unavailable;
    }

    secrets.keyB64 = Bytes::toBase64(secrets.key.bytes());
    // The digest covers the sealed object, envelope included, not the plaintext. A file that has
    // grown or shrunk since its length was taken gives none.
    const std::optional<QString> digest = digestOfOpenFile(object, length);
    if (!digest)
        throw Refused(QStringLiteral("object_changed"));
    // Rounds up, so a remainder gets a chunk of its own. If kChunkBytes were 4, a length of 10
    // would give (10 + 3) / 4 = 3 chunks of 4, 4 and 2 bytes, and a length of 8 exactly 2.
    const qint64 chunkCount = (length + kChunkBytes - 1) / kChunkBytes;
    if (chunkCount < 1 || chunkCount > kMaxChunks)
        throw AttachmentLimitException(QStringLiteral("invalid_chunk_count"));

    // Read once, so the chunks and the manifest carry the same name even if it changes during the
    // send.
    const QString senderName = m_transport.senderName ? m_transport.senderName() : QString();
    const RelayMessage common = commonFields(*message, *chat, senderName);
    // Chunk 0 must start at the first byte, wherever computing the digest left the read position.
    object.seek(0);
    QByteArray chunk;
    for (qint64 index = 0; index < chunkCount; ++index) {
        const qint64 size = std::min(kChunkBytes, length - index * kChunkBytes);
        chunk.resize(size);
        // Fewer bytes mean that the file shrank after the digest was taken. Chunks sent before
        // stay sent, but no manifest follows them.
        if (object.read(chunk.data(), size) != size)
            throw Refused(QStringLiteral("short_read"));
        RelayAttachmentChunkPayload payload;
        payload.attachmentId = attachmentId;
        payload.attachmentName = name;
        payload.attachmentMime = mime;
        payload.attachmentSize = length;
        payload.attachmentChunkCount = chunkCount;
        payload.attachmentChunkIndex = index;
        payload.attachmentChunkB64 = Bytes::toBase64NonSecret(chunk);
        payload.attachmentInline = message->attachmentInline();
        // The limit applies to the base64 text, which is about a third longer than the bytes it
        // encodes.
        if (payload.attachmentChunkB64.size() > kMaxChunkChars)
            throw Refused(QStringLiteral("chunk_size"));

        RelayMessage relay = common;
        // Attachment "a1" gives "a1_0", "a1_1" and so on. The message is built once for each
        // index, so its retries repeat the same id.
        relay.messageId = attachmentId + QLatin1Char('_') + QString::number(index);
        relay.body = kChunkBody;
        relay.createdAt = Clock::instance().now();
        relay.payload = std::move(payload);
        // Chunks go strictly one after another; the first to use up its tries ends the send, and
        // the manifest with the key is not sent.
        if (!co_await sendRelayMessageWithRetry(std::move(relay), *plan)) {
            logSend(QStringLiteral("Attachment chunk not sent"), QStringLiteral("chunk_failed"));
            co_return Result::failed;
        }
    }

    const bool sent = co_await sendRelayMessageWithRetry(
        buildAttachmentManifestMessage(*message, secrets.keyB64, *chat, chunkCount, *digest, senderName), *plan);
    if (!sent)
        logSend(QStringLiteral("Attachment manifest not sent"), QStringLiteral("manifest_failed"));
    co_return sent ? Result::sent : Result::failed;
}

// Makes at most one try for each entry of kTryWaitsMs and stops at the first that is sent. Any
// other result counts as a failed try, but an exception from a send or a wait is not caught and
// ends the retries.
QCoro::Task<bool> OskelAttachmentSender::sendRelayMessageWithRetry(RelayMessage message, OskelSendPlan plan)
{
    std::optional<quint64> failedAt;
    for (std::size_t attempt = 0; attempt < kTryWaitsMs.size(); ++attempt) {
        if (attempt > 0) {
            // Nothing restarted the helper since the failed try: restart it
            // (or join the restart under way) before trying again.
            if (m_restarts.shouldRestart(failedAt))
                co_await m_scope.guard(m_restarts.restart(kTag));
            // The first try goes out at once, so the table's first entry is not used as a wait. A
            // restart is awaited before the delay, not during it.
            co_await m_scope.delay(kTryWaitsMs[attempt]);
        }
        // A try fails under the generation it began in: a restart while it
        // ran (the one that failed it, say) already gave the next try a
        // fresh helper.
        const quint64 generation = m_restarts.generation();
        // Message and plan are passed without being moved, because a later try needs them again.
        const OskelMessageTransportResult result = co_await m_scope.guard(m_transport.sendWithPlan(message, plan));
        if (result == OskelMessageTransportResult::sent)
            co_return true;
        // If the try began at generation 4 and a restart made it 5 meanwhile, 4 is remembered; the
        // next try sees the difference and asks for no further restart unless one is still
        // running.
        failedAt = generation;
    }
    co_return false;
}
