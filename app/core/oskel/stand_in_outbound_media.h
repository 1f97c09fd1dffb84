#pragma once

#include "core/attachments/attachment_limits.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/store/store_persistence_queue.h"
#include "state/stand_ins/profile_photo_sync_service.h"
#include "state/stand_ins/stand_in_calls.h"
#include "state/stand_ins/voice_note_storage.h"

#include <memory>

// Placeholder of the outbound transfer limiter until attachments are
// transferred: one task at a time, the others waiting in call order; a
// weight outside 0..64 MiB is refused ("transfer_weight_rejected"), and so
// is a task when 8 wait already or the waiting weight would pass 64 MiB
// ("transfer_backpressure"). Never suspended.
class StandInOutboundTransferLimiter
{
public:
    static constexpr qint64 kMaxWeight = 64LL * 1024 * 1024;
    static constexpr int kMaxWaiting = 8;

    template<typename T>
    QCoro::Task<T> run(qint64 weight, std::function<QCoro::Task<T>()> task)
    {
        if (weight < 0 || weight > kMaxWeight)
            throw AttachmentLimitException(QStringLiteral("transfer_weight_rejected"));
        if (m_state->running > 0
            && (m_state->waiting >= kMaxWaiting || m_state->waitingWeight + weight > kMaxWeight))
            throw AttachmentLimitException(QStringLiteral("transfer_backpressure"));
        const bool waits = m_state->running > 0;
        if (waits) {
            ++m_state->waiting;
            m_state->waitingWeight += weight;
        }
        ++m_state->running;
        return m_queue.run<T>([state = m_state, weight, waits, task = std::move(task)]() -> QCoro::Task<T> {
            return runTask(state, weight, waits, task);
        });
    }

    bool isIdle() const { return m_state->running == 0; }

private:
    struct State
    {
        int running = 0; // queued or running
        int waiting = 0;
        qint64 waitingWeight = 0;
    };
    struct Leave
    {
        std::shared_ptr<State> state;
        ~Leave() { --state->running; }
    };

    template<typename T>
    static QCoro::Task<T> runTask(std::shared_ptr<State> state, qint64 weight, bool waited,
                                  std::function<QCoro::Task<T>()> task)
    {
        Leave leave{state};
        if (waited) {
            --state->waiting;
            state->waitingWeight -= weight;
        }
        co_return co_await task();
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
    StorePersistenceQueue m_queue;
};

// What a send asks of the media, contacts and profile-photo services, over
// their placeholders until they exist: the profile-photo gate of
// ProfilePhotoSyncService; the voice file and its bytes from
// VoiceNoteStorage (which finds none, so a voice send fails); voice bytes
// checked only for their size (1 to 563,200 bytes) and an audio MIME type;
// transfers through the limiter above; an attachment send that answers
// `failed` (announced through StandInCalls).
inline OskelOutboundTransportService::Media standInOutboundMedia(StandInCalls &calls, VoiceNoteStorage &voiceNotes,
                                                                 ProfilePhotoSyncService &profilePhotos)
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
    media.inspectVoice = [](const QByteArray &bytes, const QString &voiceMime) -> QString {
        const QString mime = voiceMime.trimmed().toLower();
        if (bytes.isEmpty() || bytes.size() > OskelOutboundTransportService::kVoiceTransferWeight
            || !mime.startsWith(QLatin1String("audio/")))
            throw AttachmentLimitException(QStringLiteral("voice_rejected"));
        return mime;
    };
    auto limiter = std::make_shared<StandInOutboundTransferLimiter>();
    media.runTransfer = [limiter](qint64 weight, std::function<QCoro::Task<OskelMessageTransportResult>()> task) {
        return limiter->run<OskelMessageTransportResult>(weight, std::move(task));
    };
    media.sendAttachment = [&calls](ChatMessagePtr, ChatThreadPtr) -> QCoro::Task<OskelMessageTransportResult> {
        calls.record(QStringLiteral("OskelOutboundTransportService.sendAttachmentMessage"));
        co_return OskelMessageTransportResult::failed;
    };
    return media;
}
