#pragma once

#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "state/profile_photo_sync_service.h"
#include "state/stand_ins/stand_in_calls.h"
#include "state/voice_note_storage.h"

#include <memory>

// What a send asks of the media, contacts and profile-photo services, over
// their placeholders until they exist: the profile-photo gate of
// ProfilePhotoSyncService; the voice file and its bytes from
// VoiceNoteStorage (a stored note read back and opened); voice bytes
// checked by the content policy; transfers through the outbound limiter; an
// attachment send that answers `failed` (announced through StandInCalls)
// until OskelAttachmentSender::sendingThrough puts the sender in its place.
inline OskelOutboundTransportService::Media standInOutboundMedia(StandInCalls &calls, VoiceNoteStorage &voiceNotes,
                                                                 ProfilePhotoSyncService &profilePhotos,
                                                                 AttachmentTransferCoordinator &transfers)
{
    OskelOutboundTransportService::Media media;
    media.permitsOutgoing = [&profilePhotos](RelayMessage message) -> QCoro::Task<bool> {
        co_return profilePhotos.permitsOutgoing(message);
    };
    media.resolveVoiceFile = [&voiceNotes](QString messageId, std::optional<QString> voiceMime, QString path) {
        return voiceNotes.resolveReadableFile(std::move(messageId), std::move(voiceMime), std::move(path));
    };
    media.readVoiceBytes = [&voiceNotes](QString file, QString messageId, std::optional<QString> voiceMime) {
        return voiceNotes.readBytes(std::move(file), std::move(messageId), voiceMime.value_or(QString()));
    };
    media.inspectVoice = [](const QByteArray &bytes, const QString &voiceMime) {
        return AttachmentContentPolicy::inspectVoice(bytes, voiceMime);
    };
    media.runTransfer = [&transfers](qint64 weight, std::function<QCoro::Task<OskelMessageTransportResult>()> task) {
        return transfers.outbound().run<OskelMessageTransportResult>(std::move(task), weight);
    };
    media.sendAttachment = [&calls](ChatMessagePtr, ChatThreadPtr) -> QCoro::Task<OskelMessageTransportResult> {
        calls.record(QStringLiteral("OskelOutboundTransportService.sendAttachmentMessage"));
        co_return OskelMessageTransportResult::failed;
    };
    return media;
}
