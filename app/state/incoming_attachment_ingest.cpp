/*
 * Turns relay messages that carry an attachment's manifest or one of its chunks into a stored chat
 * message. Both entry points check their fields, hand the piece to the assembler under the inbound
 * limiter and then call tryAssemble, so the piece that completes the transfer also finishes it.
 * tryAssemble joins the chunks, checks size and digest, decrypts, inspects the content, stores the
 * still encrypted envelope and adds the message. Lasting refusals of a transfer drop its pieces
 * and mostly leave a placeholder message, while passing failures are reported as retryable. The
 * State is shared with the running work.
 */
#include "state/incoming_attachment_ingest.h"

#include "core/async/off_loop.h"
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/log.h"
#include "models/message_reply_preview.h"
#include "platform/file_system.h"
#include "state/attachment_assembler.h"
#include "state/attachment_assembly_state.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"

using Status = IncomingAttachmentIngestStatus;
using Result = IncomingAttachmentIngestResult;

namespace {

const QString kTag = QStringLiteral("AttachmentIngest");
// The envelope is read whole into memory, so this limit also bounds that buffer.
constexpr qint64 kMaxEnvelopeBytes = AttachmentAssembler::kMaxTotalBytes;

void log(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::State, kTag, event, category);
}

// An error with a code gives that code, a CodedError without one gives "unknown", and another
// exception gives "io". The codes are more than log text: the ingest work compares them to tell a
// full quota from a lasting refusal.
QString codeOf(const std::exception &error)
{
    if (const auto *coded = dynamic_cast<const CodedError *>(&error))
        return coded->code().value_or(QStringLiteral("unknown"));
    return QStringLiteral("io");
}

std::optional<QString> optionalText(const Json &map, const char *key)
{
    return JsonCodec::optString(map, key);
}

// Leaves the key out when there is no value, so that fromMap can tell an absent field from an
// empty one.
void putWhenGiven(Json &map, const char *key, const std::optional<QString> &value)
{
    if (value)
        map[key] = JsonCodec::str(*value);
}

// The manifest of one attachment after every field was checked; what the
// assembler keeps as the transfer's manifest (toMap).
struct ValidatedManifest
{
    // Names the transfer in the assembler and the encrypted object in the media storage.
    QString attachmentId;
    QString messageId;
    QString senderId;
    QString body;
    Timestamp createdAt;
    QString attachmentName;
    QString attachmentMime;
    // Bytes of the plaintext; the assembled envelope is larger by kEnvelopeOverhead.
    qint64 attachmentSize = 0;
    // SHA-256 of the encrypted envelope, not of the plaintext: it is compared with the digest of
    // the assembled file before decryption.
    QString attachmentHash;
    QString attachmentKeyB64;
    qint64 attachmentChunkCount = 0;
    bool attachmentInline = false;
    std::optional<QString> replyToMessageId;
    std::optional<QString> replyToSenderId;
    std::optional<QString> replyToType;
    std::optional<QString> replyToPreview;

    // Has to write the keys that fromMap reads, because the stored map goes through fromMap again
    // at each assembly attempt. A required key missing here would make the stored manifest
    // invalid.
    Json toMap() const
    {
        Json map = Json::object();
        map["attachmentId"] = JsonCodec::str(attachmentId);
        map["messageId"] = JsonCodec::str(messageId);
        map["senderId"] = JsonCodec::str(senderId);
        map["body"] = JsonCodec::str(body);
        map["createdAt"] = JsonCodec::str(createdAt.toIso8601());
        map["attachmentName"] = JsonCodec::str(attachmentName);
        map["attachmentMime"] = JsonCodec::str(attachmentMime);
        map["attachmentSize"] = attachmentSize;
        map["attachmentHash"] = JsonCodec::str(attachmentHash);
        map["attachmentKeyB64"] = JsonCodec::str(attachmentKeyB64);
        map["attachmentChunkCount"] = attachmentChunkCount;
        map["attachmentInline"] = attachmentInline;
        putWhenGiven(map, "replyToMessageId", replyToMessageId);
        putWhenGiven(map, "replyToSenderId", replyToSenderId);
        putWhenGiven(map, "replyToType", replyToType);
        putWhenGiven(map, "replyToPreview", replyToPreview);
        return map;
    }

    // Checks in a fixed order and throws the first refusal.
    static ValidatedManifest fromMap(const Json &map)
    {
        if (!map.is_object())
            throw AttachmentLimitException(QStringLiteral("invalid_manifest"));
        ValidatedManifest m;
        m.attachmentId =
            AttachmentStoragePolicy::requireProtocolIdentifier(optionalText(map, "attachmentId").value_or(QString()));
        m.messageId = optionalText(map, "messageId").value_or(QString()).trimmed();
        m.senderId = optionalText(map, "senderId").value_or(QString()).trimmed();
        // The limits count UTF-8 bytes, not characters: a message id of 129 letters "é" takes 258
        // bytes and is refused. Trimming comes first, so an id of blanks counts as empty.
        if (m.messageId.isEmpty() || m.senderId.isEmpty() || m.messageId.toUtf8().size() > 256
            || m.senderId.toUtf8().size() > 512) {
            throw AttachmentLimitException(QStringLiteral("invalid_manifest_identity"));
        }
        m.attachmentName = AttachmentLimits::requireDisplayFilename(optionalText(map, "attachmentName"));
        m.attachmentMime = AttachmentLimits::requireMime(optionalText(map, "attachmentMime"));
        const auto size = map.find("attachmentSize");
        const std::optional<qint64> plaintextSize =
            size == map.end() ? std::nullopt : AttachmentAssemblyState::parseInt(*size);
        // A missing or unreadable size is refused like one out of range. The smallest size is 1,
        // so an empty attachment does not pass.
        if (!plaintextSize || *plaintextSize < 1 || *plaintextSize > AttachmentLimits::kMaxPlaintextBytes)
            throw AttachmentLimitException(QStringLiteral("invalid_plaintext_size"));
        m.attachmentSize = *plaintextSize;
        m.attachmentHash = AttachmentLimits::requireSha256(optionalText(map, "attachmentHash"));
        m.attachmentKeyB64 = optionalText(map, "attachmentKeyB64").value_or(QString()).trimmed();
        // Decoded just for the check, so a bad key fails here and not after all chunks have come;
        // the manifest keeps the text, and tryAssemble decodes it again.
        QByteArray key = AttachmentLimits::decodeAttachmentKey(m.attachmentKeyB64);
        Bytes::wipe(key);
        const auto count = map.find("attachmentChunkCount");
        const std::optional<qint64> chunkCount =
            count == map.end() ? std::nullopt : AttachmentAssemblyState::parseInt(*count);
        // ingestChunk holds the count in each chunk to this same range.
        if (!chunkCount || *chunkCount < 1 || *chunkCount > AttachmentAssembler::kMaxChunks)
            throw AttachmentLimitException(QStringLiteral("invalid_chunk_count"));
        m.attachmentChunkCount = *chunkCount;
        const std::optional<Timestamp> created =
            Timestamp::tryParse(optionalText(map, "createdAt").value_or(QString()));
        if (!created)
            throw AttachmentLimitException(QStringLiteral("invalid_manifest_timestamp"));
        m.createdAt = created->toUtc();
        m.body = optionalText(map, "body").value_or(QString());
        const auto inlineFlag = map.find("attachmentInline");
        // A missing flag, or one of another type such as the text "true", counts as false and does
        // not refuse the manifest.
        m.attachmentInline = inlineFlag != map.end() && inlineFlag->is_boolean() && inlineFlag->get<bool>();
        m.replyToMessageId = optionalText(map, "replyToMessageId");
        m.replyToSenderId = optionalText(map, "replyToSenderId");
        m.replyToType = optionalText(map, "replyToType");
        m.replyToPreview = optionalText(map, "replyToPreview");
        // Measured on the map as it will be stored, so unknown keys in the input do not count.
        // This is also the limit for the body and the reply fields, which have no length check of
        // their own above.
        if (JsonCodec::encode(m.toMap()).size() > AttachmentAssembler::kMaxRecordBytes)
            throw AttachmentLimitException(QStringLiteral("manifest_too_large"));
        return m;
    }

    // Builds the map that fromMap expects instead of checking the fields itself, so a manifest
    // from the relay and one read back from the assembler meet the same rules. Optional values
    // that are absent stay out of the map; a missing size or chunk count is then refused there.
    static ValidatedManifest fromRelay(const RelayMessage &message)
    {
        const auto *payload = message.as<RelayAttachmentManifestPayload>();
        Json map = Json::object();
        if (payload)
            map["attachmentId"] = JsonCodec::str(payload->attachmentId);
        map["messageId"] = JsonCodec::str(message.messageId);
        map["senderId"] = JsonCodec::str(message.senderId);
        map["body"] = JsonCodec::str(message.body);
        map["createdAt"] = JsonCodec::str(message.createdAt.toIso8601());
        if (payload) {
            putWhenGiven(map, "attachmentName", payload->attachmentName);
            putWhenGiven(map, "attachmentMime", payload->attachmentMime);
            if (payload->attachmentSize)
                map["attachmentSize"] = *payload->attachmentSize;
            map["attachmentHash"] = JsonCodec::str(payload->attachmentHash);
            putWhenGiven(map, "attachmentKeyB64", payload->attachmentKeyB64);
            if (payload->attachmentChunkCount)
                map["attachmentChunkCount"] = *payload->attachmentChunkCount;
            map["attachmentInline"] = payload->attachmentInline.value_or(false);
        }
        putWhenGiven(map, "replyToMessageId", message.replyToMessageId);
        putWhenGiven(map, "replyToSenderId", message.replyToSenderId);
        putWhenGiven(map, "replyToType", message.replyToType);
        putWhenGiven(map, "replyToPreview", message.replyToPreview);
        return fromMap(map);
    }
};

// A reply needs both the message id and its sender; with one of them blank the attachment is
// stored without a reply preview. A blank type becomes "text".
std::optional<MessageReplyPreview> replyPreviewOf(const ValidatedManifest &manifest)
{
    const QString id = manifest.replyToMessageId.value_or(QString()).trimmed();
    const QString sender = manifest.replyToSenderId.value_or(QString()).trimmed();
    if (id.isEmpty() || sender.isEmpty())
        return std::nullopt;
    QString type = manifest.replyToType.value_or(QString()).trimmed();
    if (type.isEmpty())
        type = QStringLiteral("text");
    return MessageReplyPreview(id, sender, type, manifest.replyToPreview.value_or(QString()));
}

// Whether the limiter itself refused, rather than the work it ran.
struct WorkFailure
{
    // Stays null unless the work threw; onLimiter reads it after the run.
    std::exception_ptr error;
};

} // namespace

struct IncomingAttachmentIngest::State
{
    // Borrowed, as are the four below: they must outlive this State, which running work can keep
    // alive after the ingest object is gone.
    AttachmentAssembler &assembler;
    AttachmentTransferCoordinator &transfers;
    MediaCipher &cipher;
    MediaStorage &media;
    MessageStore &messages;

    // Commit::withPage adds the message through the store's unsaved call, without a wait;
    // otherwise addIncomingMessage is awaited. The message id is passed for both id arguments. The
    // result can be null, and both callers treat that as a refusal.
    QCoro::Task<ChatMessagePtr> store(Commit commit, QString chatId, QString senderId, QString body, Timestamp createdAt,
                                      QString id, MessageDraft draft)
    {
        if (commit == Commit::withPage)
            co_return messages.addIncomingMessageUnsaved(chatId, senderId, body, createdAt, id, id, std::move(draft));
        co_return co_await messages.addIncomingMessage(chatId, senderId, body, createdAt, id, id, std::move(draft));
    }

    // Swallows the error because the outcome is already decided when this runs. After the message
    // is stored, a throw from here could reach handlers that delete the file the message points
    // to.
    QCoro::Task<void> cleanupQuietly(QString identifier)
    {
        try {
            co_await assembler.cleanup(identifier);
        } catch (const std::exception &error) {
            log(QStringLiteral("cleanup_failed"), codeOf(error));
        }
    }

    // The copy of this attachment whose media the user removed, from the
    // same sender; its media is not taken again.
    ChatMessagePtr removedCopy(const RelayMessage &message, const QString &chatId, const QString &attachmentId) const
    {
        // A message without the expected payload has an empty identifier, which names no transfer
        // and must not match a stored message.
        if (attachmentId.isEmpty())
            return nullptr;
        for (const ChatMessagePtr &stored : messages.getMessagesForChat(chatId)) {
            if (stored->localMediaRemoved() && stored->attachmentId() == attachmentId
                && stored->senderId() == message.senderId) {
                return stored;
            }
        }
        return nullptr;
    }

    // Stores a text message in place of an attachment that was refused. A message already stored
    // under this id is returned unchanged, so a repeated delivery adds no second one. When the
    // store throws, the result is retryable; when it returns no message, or an id is blank, it is
    // permanent.
    QCoro::Task<Result> placeholder(Commit commit, QString chatId, QString messageId, QString senderId,
                                    Timestamp createdAt)
    {
        if (messageId.isEmpty() || senderId.isEmpty())
            co_return Result::of(Status::invalidPermanent);
        if (const ChatMessagePtr existing = messages.getMessage(chatId, messageId))
            co_return Result::invalidWithMessage(existing);
        try {
            const ChatMessagePtr stored =
                co_await store(commit, chatId, senderId, placeholderText(), createdAt, messageId, MessageDraft{});
            if (!stored)
                co_return Result::of(Status::invalidPermanent);
            log(QStringLiteral("placeholder_stored"), QStringLiteral("rejected"));
            co_return Result::invalidWithMessage(stored);
        } catch (const std::exception &error) {
            log(QStringLiteral("placeholder_failed"), codeOf(error));
            co_return Result::of(Status::retryableFailure);
        }
    }

    // Serves manifests that were refused, so the ids come straight from the relay message, trimmed
    // as fromMap would do. It is no coroutine itself: placeholder takes its parameters by value,
    // so its task does not refer to `message` after the return.
    QCoro::Task<Result> placeholderFromRelay(Commit commit, RelayMessage message, QString chatId)
    {
        return placeholder(commit, chatId, message.messageId.trimmed(), message.senderId.trimmed(), message.createdAt);
    }

    // Ends a transfer for good: the pieces are dropped first, then the placeholder takes the
    // attachment's place. The result is the placeholder's own, so it can still be retryable when
    // that message cannot be stored.
    QCoro::Task<Result> giveUp(Commit commit, QString identifier, ValidatedManifest manifest, QString chatId)
    {
        co_await cleanupQuietly(identifier);
        co_return co_await placeholder(commit, chatId, manifest.messageId, manifest.senderId, manifest.createdAt);
    }

    // Counts one more failure for the transfer and gives up once the count exceeds
    // kFailuresTolerated: with a tolerance of n, failure n + 1 is the last. The pieces stay in the
    // assembler until then, so a later attempt can use them.
    QCoro::Task<Result> retryableFailure(Commit commit, QString identifier, ValidatedManifest manifest, QString chatId)
    {
        qint64 failures = 0;
        try {
            failures = co_await assembler.recordFailure(identifier);
        } catch (const std::exception &error) {
            log(QStringLiteral("failure_not_counted"), codeOf(error));
            // Without a count there is no ground for giving up, so the transfer stays open.
            co_return Result::of(Status::retryableFailure);
        }
        if (failures <= kFailuresTolerated)
            co_return Result::of(Status::retryableFailure);
        log(QStringLiteral("assembly_given_up"), QStringLiteral("failures"));
        co_return co_await giveUp(commit, identifier, manifest, chatId);
    }

    // Runs `work` on the inbound limiter: a refusal of the limiter is a
    // retryable failure, the work's own failures reach the caller.
    static QCoro::Task<Result> onLimiter(std::shared_ptr<State> state, qint64 weight,
                                         std::function<QCoro::Task<Result>()> work)
    {
        // Carries the work's exception around the limiter. If the work threw an
        // AttachmentLimitException straight through run(), the handler below would take it for a
        // refusal by the limiter.
        auto failure = std::make_shared<WorkFailure>();
        Result result;
        try {
            result = co_await state->transfers.inbound().run<Result>(
                [work, failure]() -> QCoro::Task<Result> {
                    try {
                        co_return co_await work();
                    } catch (...) {
                        failure->error = std::current_exception();
                        // Just ends the run; this value is dropped, because the stored exception
                        // is thrown again below.
                        co_return Result::of(Status::retryableFailure);
                    }
                },
                weight);
        } catch (const AttachmentLimitException &error) {
            log(QStringLiteral("limiter_refused"), codeOf(error));
            co_return Result::of(Status::retryableFailure);
        }
        if (failure->error)
            std::rethrow_exception(failure->error);
        co_return result;
    }

    // Static, with the state passed by value: the coroutine's own pointer keeps the State alive
    // over its waits, even if the ingest object is destroyed meanwhile.
    static QCoro::Task<Result> tryAssemble(std::shared_ptr<State> state, Commit commit, QString identifier,
                                           QString chatId);
};

// Runs after each stored manifest or chunk and goes as far as the pieces allow. Without a
// manifest, or with chunks missing, it ends as storedPartial and a later piece tries again. From
// there on a result is final or retryable: bad content leads to giveUp, other failures to
// retryableFailure.
QCoro::Task<Result> IncomingAttachmentIngest::State::tryAssemble(std::shared_ptr<State> state, Commit commit,
                                                                 QString identifier, QString chatId)
{
    const std::optional<Json> stored = co_await state->assembler.readManifest(identifier);
    if (!stored)
        co_return Result::of(Status::storedPartial);
    std::optional<ValidatedManifest> validated;
    try {
        validated = ValidatedManifest::fromMap(*stored);
        // The manifest has to name the transfer it was stored under, since the identifier selects
        // the chunks and later the stored object.
        if (validated->attachmentId != identifier)
            throw AttachmentStorageException(QStringLiteral("manifest_identifier_mismatch"));
    } catch (const std::exception &error) {
        log(QStringLiteral("stored_manifest_invalid"), codeOf(error));
        // Needed for the mismatch above, which throws after `validated` was filled. Left set, it
        // would pass the test below.
        validated.reset();
    }
    if (!validated) {
        co_await state->cleanupQuietly(identifier);
        // No placeholder here: there is no valid manifest to take the message id and sender from.
        co_return Result::of(Status::invalidPermanent);
    }
    const ValidatedManifest manifest = *validated;

    // A piece can come again after the message was stored; its transfer data is then dropped. An
    // attachment message counts as completed, while another kind, such as the placeholder, is
    // reported as invalid with that message.
    if (const ChatMessagePtr existing = state->messages.getMessage(chatId, manifest.messageId)) {
        co_await state->cleanupQuietly(identifier);
        co_return existing->isAttachment() ? Result::completed(existing) : Result::invalidWithMessage(existing);
    }
    if (!co_await state->assembler.hasAllChunks(identifier, manifest.attachmentChunkCount))
        co_return Result::of(Status::storedPartial);

    std::optional<AssembledAttachment> assembled;
    // C++ does not allow co_await inside a catch handler, so the handler sets a flag and the
    // awaited follow-up runs after it. The other flags in this code serve the same purpose.
    bool assemblyFailed = false;
    try {
        assembled = co_await state->assembler.assembleToFile(identifier, manifest.attachmentChunkCount);
    } catch (const std::exception &error) {
        log(QStringLiteral("assembly_failed"), codeOf(error));
        assemblyFailed = true;
    }
    if (assemblyFailed)
        co_return co_await state->retryableFailure(commit, identifier, manifest, chatId);
    // The envelope must be exactly the plaintext size plus the overhead: for 1000 bytes, 1000 +
    // kEnvelopeOverhead. A wrong size or digest ends the transfer without counting failures, since
    // joining the same chunks again would give the same bytes.
    if (!assembled || assembled->size != manifest.attachmentSize + kEnvelopeOverhead
        || !ConstantTime::equalsUtf8(assembled->sha256Hex, manifest.attachmentHash)) {
        // The category "digest" covers a wrong size too; "incomplete" means the assembler returned
        // nothing.
        log(QStringLiteral("assembled_rejected"), assembled ? QStringLiteral("digest") : QStringLiteral("incomplete"));
        co_return co_await state->giveUp(commit, identifier, manifest, chatId);
    }

    QByteArray envelope;
    QByteArray key;
    QByteArray plaintext;
    // Called in two places: before the returns inside the try, which skip the code after the
    // handlers, and once after the handlers.
    const auto wipeAll = [&envelope, &key, &plaintext] {
        Bytes::wipe(envelope);
        Bytes::wipe(key);
        Bytes::wipe(plaintext);
    };
    // Lives outside the try so that the code after the handlers can delete the file. Its `created`
    // flag tells whether this call made the object; one that was there before may belong to
    // another message and is left alone.
    std::optional<StoredEncryptedObject> object;
    bool giveUpNow = false;
    try {
        // Time has passed since the assembler measured the file, so its length is taken again; a
        // changed file ends the transfer.
        if (FileSystem::fileLength(assembled->path) != assembled->size)
            throw AttachmentLimitException(QStringLiteral("assembled_size_changed"));
        envelope = co_await AttachmentLimits::readFileBounded(assembled->path, kMaxEnvelopeBytes, assembled->size);
        if (envelope.size() < AttachmentAssembler::kMinAssembledBytes || envelope.size() > kMaxEnvelopeBytes)
            throw AttachmentLimitException(QStringLiteral("invalid_encrypted_size"));
        key = AttachmentLimits::decodeAttachmentKey(manifest.attachmentKeyB64);
        bool opened = false;
        // The inner try keeps decryption errors from the general handler below, which would lead
        // to a retry. An envelope that does not open with the manifest's key ends the transfer
        // instead.
        try {
            MediaCipher *cipher = &state->cipher;
            // The work off the loop gets its own QByteArray copies, which share the data until one
            // is changed, and not references into this coroutine.
            const QByteArray sealed = envelope;
            const QByteArray attachmentKey = key;
            plaintext = co_await Async::offLoop(
                [cipher, sealed, attachmentKey] { return cipher->decrypt(sealed, attachmentKey); });
            opened = true;
        } catch (const std::exception &error) {
            log(QStringLiteral("decryption_failed"), codeOf(error));
        }
        if (!opened) {
            giveUpNow = true;
        } else {
            if (plaintext.size() != manifest.attachmentSize)
                throw AttachmentLimitException(QStringLiteral("decrypted_size_mismatch"));
            // The inspection needs the plaintext, so it comes after decryption, and it comes
            // before storing, so that refused content never reaches the media storage.
            const AttachmentContentInspection inspection =
                AttachmentContentPolicy::inspectAttachment(plaintext, manifest.attachmentMime);
            Bytes::wipe(plaintext);
            // The envelope is stored as received, still encrypted; the plaintext served for the
            // checks alone. This precedes the message, so that the message's path points to an
            // existing object.
            object = co_await state->media.storeEncryptedBytesRawWithResult(envelope, identifier, key);
            MessageDraft draft;
            draft.type = QStringLiteral("attachment");
            draft.attachmentId = identifier;
            draft.attachmentName = manifest.attachmentName;
            // The type found by the inspection, not the one the manifest claims.
            draft.attachmentMime = inspection.mime;
            draft.attachmentSize = manifest.attachmentSize;
            draft.attachmentPath = object->path;
            // The sender's wish alone is not enough: the inspected content must be previewable
            // too.
            draft.attachmentInline = manifest.attachmentInline && inspection.previewable;
            draft.replyTo = replyPreviewOf(manifest);
            const QString body = manifest.body.isEmpty() ? QStringLiteral("Attachment") : manifest.body;
            const ChatMessagePtr message = co_await state->store(commit, chatId, manifest.senderId, body,
                                                                 manifest.createdAt, manifest.messageId, draft);
            // Comes after the message is stored: an earlier failure leaves the chunks in place for
            // another attempt.
            co_await state->cleanupQuietly(identifier);
            wipeAll();
            if (message) {
                log(QStringLiteral("attachment_stored"), QStringLiteral("completed"));
                co_return Result::completed(message);
            }
            log(QStringLiteral("message_refused"), QStringLiteral("store"));
            // No message refers to the object, so it is deleted, but only if this call created it.
            if (object->created)
                co_await state->media.deleteEncryptedAttachment(identifier, object->path);
            co_return Result::of(Status::invalidPermanent);
        }
    } catch (const AttachmentLimitException &error) {
        log(QStringLiteral("attachment_rejected"), codeOf(error));
        // This handler and the next two cover errors in the content itself, which a repeat would
        // not change. They stand before the std::exception handler, which would otherwise catch
        // them first.
        giveUpNow = true;
    } catch (const AttachmentContentException &error) {
        log(QStringLiteral("attachment_rejected"), codeOf(error));
        giveUpNow = true;
    } catch (const FormatError &error) {
        log(QStringLiteral("attachment_rejected"), QStringLiteral("format"));
        giveUpNow = true;
    } catch (const std::exception &error) {
        // Here giveUpNow stays false, so trouble such as a failed write goes on to the counted
        // retry below.
        log(QStringLiteral("attachment_store_failed"), codeOf(error));
    }
    wipeAll();
    if (giveUpNow) {
        // An object this call made belongs to no message now.
        if (object && object->created) {
            // An object that cannot be deleted must not stop the transfer from being given up.
            try {
                co_await state->media.deleteEncryptedAttachment(identifier, object->path);
            } catch (const std::exception &) {
            }
        }
        co_return co_await state->giveUp(commit, identifier, manifest, chatId);
    }
    // The message may be in the store although a step failed, for instance when saving it threw.
    // This test has to precede the deletion below, or a stored message would lose its file.
    if (const ChatMessagePtr existing = state->messages.getMessage(chatId, manifest.messageId)) {
        co_await state->cleanupQuietly(identifier);
        co_return Result::completed(existing);
    }
    // The retry starts again from the chunks and stores the object anew, so the one made by this
    // call is not kept.
    if (object && object->created) {
        try {
            co_await state->media.deleteEncryptedAttachment(identifier, object->path);
        } catch (const std::exception &) {
        }
    }
    co_return co_await state->retryableFailure(commit, identifier, manifest, chatId);
}

IncomingAttachmentIngest::IncomingAttachmentIngest(AttachmentAssembler &assembler,
                                                   AttachmentTransferCoordinator &transfers, MediaCipher &cipher,
                                                   MediaStorage &media, MessageStore &messages)
    : d(std::make_shared<State>(State{assembler, transfers, cipher, media, messages}))
{
}

IncomingAttachmentIngest::~IncomingAttachmentIngest() = default;

QString IncomingAttachmentIngest::placeholderText()
{
    return QStringLiteral("Attachment unavailable: rejected for safety.");
}

// Validates the manifest before it takes a place on the limiter, stores it and then tries to
// assemble, since the chunks may already be there. A refused manifest leaves a placeholder if the
// relay message has both ids.
QCoro::Task<Result> IncomingAttachmentIngest::ingestManifest(RelayMessage message, QString chatId, Commit commit)
{
    const std::shared_ptr<State> state = d;
    const auto *payload = message.as<RelayAttachmentManifestPayload>();
    const QString identifier = payload ? payload->attachmentId : QString();
    if (const ChatMessagePtr copy = state->removedCopy(message, chatId, identifier))
        co_return Result::completed(copy);

    std::optional<ValidatedManifest> validated;
    try {
        AttachmentStoragePolicy::requireProtocolIdentifier(identifier);
        validated = ValidatedManifest::fromRelay(message);
    } catch (const std::exception &error) {
        log(QStringLiteral("manifest_rejected"), codeOf(error));
    }
    if (!validated) {
        // Pieces stored earlier under this identifier are dropped; a malformed identifier is never
        // handed to the assembler.
        if (AttachmentStoragePolicy::isValidProtocolIdentifier(identifier))
            co_await state->cleanupQuietly(identifier);
        co_return co_await state->placeholderFromRelay(commit, message, chatId);
    }
    const ValidatedManifest manifest = *validated;
    // The weight is the claimed plaintext size, already checked against its limit. The work
    // captures values only, `state` included, so it depends neither on this call's locals nor on
    // the ingest object.
    co_return co_await State::onLimiter(
        state, manifest.attachmentSize, [state, commit, identifier, manifest, message, chatId]() -> QCoro::Task<Result> {
            // Refused for good: the transfer goes and the placeholder stands
            // for it.
            bool refused = false;
            try {
                co_await state->assembler.storeManifest(identifier, manifest.toMap());
            } catch (const AttachmentLimitException &error) {
                const QString code = codeOf(error);
                log(QStringLiteral("manifest_refused"), code);
                // These two codes concern the room taken by transfers, not this manifest, so the
                // same manifest can succeed later. Nothing is cleaned up then, and no placeholder
                // is stored.
                if (code == QLatin1String("partial_disk_quota") || code == QLatin1String("active_transfer_limit"))
                    co_return Result::of(Status::retryableFailure);
                refused = true;
            } catch (const AttachmentStorageException &error) {
                log(QStringLiteral("manifest_refused"), codeOf(error));
                refused = true;
            } catch (const std::exception &error) {
                log(QStringLiteral("manifest_not_stored"), codeOf(error));
                co_return Result::of(Status::retryableFailure);
            }
            if (refused) {
                co_await state->cleanupQuietly(identifier);
                co_return co_await state->placeholderFromRelay(commit, message, chatId);
            }
            co_return co_await State::tryAssemble(state, commit, identifier, chatId);
        });
}

// Works without knowing whether the manifest has come: the chunk is stored under its identifier,
// and tryAssemble finds out what is still missing. Unlike a refused manifest, a refused chunk
// neither drops the transfer nor leaves a placeholder.
QCoro::Task<Result> IncomingAttachmentIngest::ingestChunk(RelayMessage message, QString chatId, Commit commit)
{
    const std::shared_ptr<State> state = d;
    const auto *payload = message.as<RelayAttachmentChunkPayload>();
    const QString identifier = payload ? payload->attachmentId : QString();
    if (const ChatMessagePtr copy = state->removedCopy(message, chatId, identifier))
        co_return Result::completed(copy);
    const QString text = payload ? payload->attachmentChunkB64.trimmed() : QString();
    const std::optional<qint64> count = payload ? payload->attachmentChunkCount : std::nullopt;
    // Without a payload the index is -1, which the range test below refuses.
    const qint64 index = payload ? payload->attachmentChunkIndex : -1;
    // Indexes count from zero: with a count of 3, the indexes 0, 1 and 2 pass and 3 is refused.
    // The count is tested for presence before it is read.
    if (!AttachmentStoragePolicy::isValidProtocolIdentifier(identifier) || !count || *count < 1
        || *count > AttachmentAssembler::kMaxChunks || index < 0 || index >= *count || text.isEmpty()
        || text.size() > AttachmentLimits::kMaxChunkChars) {
        log(QStringLiteral("chunk_rejected"), QStringLiteral("fields"));
        co_return Result::of(Status::invalidPermanent);
    }
    const qint64 chunkCount = *count;
    // Base64 holds 3 bytes in 4 characters, so a text of 4000 characters weighs 3000 bytes. The
    // weight is needed before the text is decoded.
    co_return co_await State::onLimiter(
        state, qint64(text.size()) * 3 / 4,
        [state, commit, identifier, text, index, chunkCount, chatId]() -> QCoro::Task<Result> {
            // Declared outside the try so that the handlers can reach it too.
            QByteArray bytes;
            try {
                bytes = AttachmentLimits::decodeChunk(text);
                co_await state->assembler.storeChunk(identifier, bytes, index, chunkCount);
                Bytes::wipe(bytes);
            } catch (const AttachmentLimitException &error) {
                Bytes::wipe(bytes);
                const QString code = codeOf(error);
                log(QStringLiteral("chunk_refused"), code);
                // The same two codes as for a manifest: the chunk is fine and may be offered again
                // once there is room.
                if (code == QLatin1String("partial_disk_quota") || code == QLatin1String("active_transfer_limit"))
                    co_return Result::of(Status::retryableFailure);
                co_return Result::of(Status::invalidPermanent);
            } catch (const AttachmentStorageException &error) {
                Bytes::wipe(bytes);
                log(QStringLiteral("chunk_refused"), codeOf(error));
                co_return Result::of(Status::invalidPermanent);
            } catch (const std::exception &error) {
                Bytes::wipe(bytes);
                log(QStringLiteral("chunk_not_stored"), codeOf(error));
                co_return Result::of(Status::retryableFailure);
            }
            // The commit mode matters just when this chunk lets the transfer finish, for it is
            // then that a message is stored.
            co_return co_await State::tryAssemble(state, commit, identifier, chatId);
        });
}
