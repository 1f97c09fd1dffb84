/*
 * Turns the base64 text of a received voice note into a stored file and answers its path with the
 * detected type. ingest() refuses bad ids and empty or oversized text before any work is queued,
 * then hands decodeAndStore() to the inbound limiter. There the bytes are decoded, inspected and
 * stored in that order, and an exception at either level becomes an empty result.
 */
#include "state/incoming_voice_note_ingest.h"

#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/bytes.h"
#include "state/voice_note_storage.h"

namespace {

using Result = std::optional<IncomingVoiceNote>;

QCoro::Task<Result> decodeAndStore(VoiceNoteStorage *storage, QString voiceMime, QString text, QString envelopeId)
{
    QByteArray bytes;
    Result result;
    try {
        bytes = AttachmentLimits::decodeVoice(text);
        const QString detected = AttachmentContentPolicy::inspectVoice(bytes, voiceMime);
        const std::optional<QString> path = co_await storage->storeBytes(bytes, envelopeId, detected);
        // The detected type is kept with the path, not the one the sender declared.
        if (path && !path->isEmpty())
            result = IncomingVoiceNote{*path, detected};
    } catch (const std::exception &) {
        result.reset();
    }
    // Reached after success and after a caught exception alike, since the catch block does not
    // return.
    Bytes::wipe(bytes);
    co_return result;
}

} // namespace

IncomingVoiceNoteIngest::IncomingVoiceNoteIngest(VoiceNoteStorage &storage, AttachmentTransferCoordinator &transfers)
    : m_storage(storage), m_transfers(transfers)
{
}

QCoro::Task<std::optional<IncomingVoiceNote>> IncomingVoiceNoteIngest::ingest(QString voiceMime, QString voiceB64,
                                                                              QString envelopeId)
{
    const QString text = voiceB64.trimmed();
    if (!AttachmentStoragePolicy::isValidProtocolIdentifier(envelopeId) || text.isEmpty()
        || text.size() > AttachmentLimits::kMaxVoiceChars) {
        co_return std::nullopt;
    }
    VoiceNoteStorage *storage = &m_storage;
    try {
        // Four base64 characters carry three bytes, so 4000 characters are announced to the
        // limiter as 3000 bytes.
        co_return co_await m_transfers.inbound().run<Result>(
            [storage, voiceMime, text, envelopeId]() { return decodeAndStore(storage, voiceMime, text, envelopeId); },
            qint64(text.size()) * 3 / 4);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}
