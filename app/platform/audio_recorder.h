#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

// The encoders a voice note may be written with, each in the container the
// content checks recognise: Opus in Ogg, AMR-NB as a raw "#!AMR\n" file,
// AAC-LC in MP4.
enum class AudioEncoder
{
    Opus,
    AmrNb,
    AacLc,
};

// How one recording is made. Recordings are always mono; the processing
// switches are on unless a caller turns them off.
struct AudioRecordConfig
{
    AudioEncoder encoder = AudioEncoder::Opus;
    int bitRate = 16000;
    int sampleRate = 16000;
    int channels = 1;
    bool autoGain = true;
    bool echoCancel = true;
    bool noiseSuppress = true;
};

// The microphone as a recorder: one recording at a time, written to a file
// the caller names, with the input level reported while it runs. One
// implementation per platform; tests use their own.
class AudioRecorder : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~AudioRecorder() override = default;

    // Whether the application may record: there is an input device.
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Whether a recording with `encoder` can be made here.
    virtual QCoro::Task<bool> isEncoderSupported(AudioEncoder encoder) = 0;
    // Starts writing to `path` (replacing what is there). Fails when the
    // device or the encoder cannot be started; nothing is left running then.
    virtual QCoro::Task<void> start(AudioRecordConfig config, QString path) = 0;
    // Ends the recording and finishes its file: the path written, or none
    // when nothing usable was written (or nothing was recording).
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Ends the recording and deletes what it wrote.
    virtual QCoro::Task<void> cancel() = 0;
    virtual bool isRecording() const = 0;

Q_SIGNALS:
    // The input level in dBFS (0 full scale, more negative quieter),
    // every 100 ms while recording.
    void amplitude(double decibels);
};
