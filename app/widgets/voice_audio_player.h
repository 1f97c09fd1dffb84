#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

// What a voice note plays through: set-up, a source held in memory, the
// transport controls, and the events of playback. Every operation may
// fail; a failure reaches the caller of the task.
class VoiceAudioPlayer : public QObject
{
    Q_OBJECT

public:
    enum class ReleaseMode {
        // The source stays after the end: a seek or a resume plays it again.
        Stop,
        // The source goes at the end.
        Release,
    };

    enum class Route { Loudspeaker, Earpiece };

    // Where and how the audio goes. Desktop players follow only what they
    // can (a phone's earpiece, speakerphone and usage have no counterpart).
    struct AudioContext
    {
        Route route = Route::Loudspeaker;
        bool gainFocus = true;
        bool playInSilentMode = true;
        bool stayAwake = false;
        bool speakerphone = true;
        bool communicationMode = true;
        bool speechContent = true;
        bool voiceCommunicationUsage = true;

        bool operator==(const AudioContext &) const = default;
    };

    using QObject::QObject;
    ~VoiceAudioPlayer() override = default;

    virtual QCoro::Task<void> setVolume(double volume) = 0;
    virtual QCoro::Task<void> setReleaseMode(ReleaseMode mode) = 0;
    virtual QCoro::Task<void> setAudioContext(AudioContext context) = 0;
    // Takes a copy of `bytes` (the caller wipes its own) and completes once
    // the player has it as its source; the copy it held before is wiped.
    virtual QCoro::Task<void> setSourceBytes(QByteArray bytes, QString mime) = 0;
    // Drops the source and wipes the copy it held.
    virtual QCoro::Task<void> clearSource() = 0;
    virtual QCoro::Task<void> resume() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> seek(qint64 positionMs) = 0;
    virtual QCoro::Task<void> setPlaybackRate(double rate) = 0;
    // Stops and lets go of the source and the output for good.
    virtual QCoro::Task<void> release() = 0;

Q_SIGNALS:
    // The source played to its end.
    void completed();
    void playingChanged(bool playing);
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
};
