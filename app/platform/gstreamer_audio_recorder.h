#pragma once

#include "platform/audio_recorder.h"

#include <QByteArray>
#include <memory>

// The recorder on GStreamer: the platform's input source (or, in the
// development flavour, the source described by OSKEL_TEST_AUDIO_SOURCE,
// which then also counts as an input device), converted and resampled to
// the format's rate in mono, through the voice processing (gain control and
// noise suppression), the level meter (every 100 ms) and the encoder into
// its container, written to the file.
//
// The pipeline's messages are read on the event loop; stopping waits for
// the encoder and the container to finish the file without blocking it.
class GStreamerAudioRecorder : public AudioRecorder
{
    Q_OBJECT

public:
    explicit GStreamerAudioRecorder(QObject *parent = nullptr);
    // A recording still running is cancelled (its file deleted).
    ~GStreamerAudioRecorder() override;

    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<bool> isEncoderSupported(AudioEncoder encoder) override;
    QCoro::Task<void> start(AudioRecordConfig config, QString path) override;
    QCoro::Task<std::optional<QString>> stop() override;
    QCoro::Task<void> cancel() override;
    bool isRecording() const override;

    // The source element's description: the test source where the build
    // and the environment give one, else the platform's device.
    static QByteArray sourceDescription();
    // Whether the source is the test source.
    static bool usesTestSource();
    // The pipeline from the source to the file sink (named "sink"), with
    // the encoder chosen for `config`; empty when this machine lacks an
    // element it needs.
    static QByteArray pipelineDescription(const AudioRecordConfig &config, const QByteArray &source);

private:
    void pollBus();
    void tearDown();

    struct Private;
    std::unique_ptr<Private> d;
};
