#pragma once

#include "core/async/completer.h"
#include "widgets/voice_audio_player.h"

#include <memory>
#include <optional>

class QAudioOutput;
class QBuffer;
class QMediaPlayer;

// The voice player of the desktop: Qt Multimedia's player and audio output
// reading the note from a buffer in memory. The player reads lazily, so the
// buffer stays until the source changes or the player is cleared or
// released; it is wiped then.
class MediaVoiceAudioPlayer : public VoiceAudioPlayer
{
    Q_OBJECT

public:
    // How long a new source may take to be read before it counts as failed.
    static constexpr qint64 kLoadTimeoutMs = 10000;

    explicit MediaVoiceAudioPlayer(QObject *parent = nullptr);
    ~MediaVoiceAudioPlayer() override;

    QCoro::Task<void> setVolume(double volume) override;
    QCoro::Task<void> setReleaseMode(ReleaseMode mode) override;
    QCoro::Task<void> setAudioContext(AudioContext context) override;
    QCoro::Task<void> setSourceBytes(QByteArray bytes, QString mime) override;
    QCoro::Task<void> clearSource() override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> seek(qint64 positionMs) override;
    QCoro::Task<void> setPlaybackRate(double rate) override;
    QCoro::Task<void> release() override;

    // The bytes the player holds now (tests).
    qsizetype heldBytes() const { return m_bytes.size(); }

private:
    void dropSource();
    void throwIfReleased() const;

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    std::unique_ptr<QBuffer> m_buffer;
    QByteArray m_bytes;
    // The hand-over under way, if any.
    std::optional<Completer<void>> m_loading;
    ReleaseMode m_releaseMode = ReleaseMode::Release;
    AudioContext m_context;
    bool m_released = false;
    bool m_playing = false;
};
