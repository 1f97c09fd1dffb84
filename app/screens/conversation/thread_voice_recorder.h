#pragma once

#include "models/message_reply_preview.h"
#include "platform/audio_recorder.h"
#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class ThreadScreen;

// The conversation's voice-note recording: the recorder, the live waveform
// and elapsed time, the size watch, stop-and-send, and the pending voice
// draft a recording becomes when it reaches the size limit (sent or
// discarded from the composer).
//
// Every operation that waits captures the chat and the screen's voice
// session first and, after each wait, goes on only while the screen still
// shows that chat in the same session: a chat switch or the screen's
// removal abandons it (deleting the recording where it says so), and
// nothing is ever recorded in another chat. The busy flag serialises start,
// stop-and-send, the size-limit stop and the draft's send; a cancel may run
// during any of them and leaves the flag as it found it.
class ThreadVoiceRecorder : public QObject
{
    Q_OBJECT

public:
    // The snack-bar texts.
    static const QString kPermissionDenied;
    static const QString kRecordingFailed;
    static const QString kMaxLengthReached;
    static const QString kExceededSizeLimit;
    static const QString kExceedsSizeLimitNotQueued;
    // The limit of a voice note, and the size at which a recording stops
    // by itself (8 KiB below it, for what the encoder still holds).
    static constexpr qint64 kMaxVoiceBytes = 563200;
    static constexpr qint64 kSizeWatchBytes = 555008;

    // A recording format; the three are tried in the order of formats().
    struct Format
    {
        AudioEncoder encoder;
        int bitRate;
        int sampleRate;
        QString mime;
    };
    static const QList<Format> &formats();

    struct PendingDraft
    {
        QString id;
        QString path;
        std::optional<QString> mime;
        std::optional<qint64> durationMs;
        std::optional<QList<double>> waveform;
    };

    // The recorder is made by `services.makeAudioRecorder`, or is the
    // platform's.
    ThreadVoiceRecorder(ThreadScreenServices services, ThreadScreen &screen, QObject *parent = nullptr);
    ~ThreadVoiceRecorder() override;

    // The composer's buttons.
    QCoro::Task<void> startRecording();
    QCoro::Task<void> stopAndSend();
    QCoro::Task<void> cancelRecording();
    QCoro::Task<void> sendPendingDraft();
    void discardPendingDraft();

    // The first format the recorder supports (asked anew each time).
    QCoro::Task<Format> pickFormat();
    // The size watch, run each second while recording.
    QCoro::Task<void> checkRecordingFileSize();
    QCoro::Task<void> stopDueToSizeLimit();

    // The chat changes: the recording cancelled (its file deleted) and the
    // draft discarded. The screen goes: the recorder cancelled and released
    // and the waveform dropped; a draft's file is left to the cache.
    void resetForChatChange();
    void release();

    bool isRecording() const;
    bool isBusy() const;
    QString recordingId() const;
    QString recordingMime() const;
    QString recordingPath() const;
    int elapsedSeconds() const;
    bool sizeLimitStopped() const;
    const std::optional<PendingDraft> &pendingDraft() const;
    AudioRecorder *recorder() const;

Q_SIGNALS:
    // The state the composer's rows show changed.
    void changed();

private:
    std::optional<QList<double>> takeRecordedWaveform();
    void resetRecordingState();
    void stopTimerAndLevels();
    void startTicks();
    static QCoro::Task<void> runTicks(QPointer<ThreadVoiceRecorder> self, quint64 generation);
    // Stores the checked recording, adds the voice message and queues it.
    QCoro::Task<void> finishAndSend(QString chatId, int session, QString senderId, QString id, QString mime, QString path,
                                    std::optional<qint64> durationMs, std::optional<QList<double>> waveform,
                                    std::optional<MessageReplyPreview> replyTo);

    struct Private;
    std::unique_ptr<Private> d;
};
