/*
 * Plays a voice note from memory through Qt's media player. setSourceBytes() copies the bytes,
 * gives the player a buffer over them and waits until the media is loaded, has failed or has run
 * out of time; resume() needs that buffer. The buffer points into m_bytes and the player reads
 * from the buffer, so dropSource() takes them apart in order: player, buffer, bytes. After
 * release() the controls throw, except clearSource() and release() itself. The methods are
 * coroutines, so those errors reach the caller when it awaits the task.
 */
#include "widgets/media_voice_audio_player.h"

#include "core/async/async.h"
#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/errors.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>

namespace {

// A name whose extension tells the backend the container when the bytes
// alone do not.
QUrl sourceHint(const QString &mime)
{
    // Case and outer spaces do not matter: " AUDIO/MPEG " gives voice-note.mp3, while an unlisted
    // or empty type gives voice-note.m4a.
    const QString type = mime.trimmed().toLower();
    QString extension = QStringLiteral("m4a");
    if (type == QLatin1String("audio/ogg") || type == QLatin1String("audio/opus"))
        extension = QStringLiteral("ogg");
    else if (type == QLatin1String("audio/amr"))
        extension = QStringLiteral("amr");
    else if (type == QLatin1String("audio/mpeg"))
        extension = QStringLiteral("mp3");
    else if (type == QLatin1String("audio/wav") || type == QLatin1String("audio/x-wav"))
        extension = QStringLiteral("wav");
    return QUrl(QStringLiteral("voice-note.") + extension);
}

} // namespace

MediaVoiceAudioPlayer::MediaVoiceAudioPlayer(QObject *parent) : VoiceAudioPlayer(parent)
{
    m_player = new QMediaPlayer(this);
    m_output = new QAudioOutput(this);
    m_player->setAudioOutput(m_output);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        const bool playing = state == QMediaPlayer::PlayingState;
        // Only a change between playing and not playing is reported; going from paused to stopped
        // emits nothing.
        if (playing != std::exchange(m_playing, playing))
            emit playingChanged(playing);
    });
    connect(m_player, &QMediaPlayer::positionChanged, this, &VoiceAudioPlayer::positionChanged);
    connect(m_player, &QMediaPlayer::durationChanged, this, &VoiceAudioPlayer::durationChanged);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::EndOfMedia)
            return;
        // In Release mode the source is gone before completed() is emitted, so a listener that
        // calls resume() gets an error until new bytes are set.
        if (m_releaseMode == ReleaseMode::Release)
            dropSource();
        emit completed();
    });
}

MediaVoiceAudioPlayer::~MediaVoiceAudioPlayer()
{
    // A hand-over still waiting ends now rather than at its deadline.
    if (m_loading)
        m_loading->completeError(std::make_exception_ptr(CancelledError()));
    // The player is a child object, destroyed after this class's members, so it must let go of the
    // buffer while the buffer still exists.
    dropSource();
}

void MediaVoiceAudioPlayer::dropSource()
{
    if (m_player)
        m_player->setSourceDevice(nullptr);
    m_buffer.reset();
    // clear() alone would give up the storage with the audio still in it, so the bytes are wiped
    // first.
    Bytes::wipe(m_bytes);
    m_bytes.clear();
}

void MediaVoiceAudioPlayer::throwIfReleased() const
{
    if (m_released)
        throw StateError(QStringLiteral("The voice player was released."));
}

QCoro::Task<void> MediaVoiceAudioPlayer::setVolume(double volume)
{
    throwIfReleased();
    m_output->setVolume(float(std::clamp(volume, 0.0, 1.0)));
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::setReleaseMode(ReleaseMode mode)
{
    throwIfReleased();
    m_releaseMode = mode;
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::setAudioContext(AudioContext context)
{
    // The desktop has one output: the system's. The route and the phone
    // settings are kept but change nothing here.
    throwIfReleased();
    m_context = context;
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::setSourceBytes(QByteArray bytes, QString mime)
{
    throwIfReleased();
    dropSource();
    // A copy of our own, shared with no one, so that wiping it touches
    // every clear byte it held.
    m_bytes = QByteArray(bytes.constData(), bytes.size());
    m_buffer = std::make_unique<QBuffer>(&m_bytes);
    m_buffer->open(QIODevice::ReadOnly);

    Completer<void> loaded;
    m_loading = loaded;
    auto settle = [loaded](QMediaPlayer::MediaStatus status) mutable {
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
            loaded.complete();
        else if (status == QMediaPlayer::InvalidMedia)
            loaded.completeError(std::make_exception_ptr(StateError(QStringLiteral("The voice note could not be read."))));
    };
    // Both handlers are in place before the source is handed over, so a status or error signalled
    // during that call is not missed.
    const QMetaObject::Connection statusWatch = connect(m_player, &QMediaPlayer::mediaStatusChanged, this, settle);
    const QMetaObject::Connection errorWatch = connect(m_player, &QMediaPlayer::errorOccurred, this, [loaded](QMediaPlayer::Error error) mutable {
        if (error != QMediaPlayer::NoError)
            loaded.completeError(std::make_exception_ptr(StateError(QStringLiteral("The voice note could not be played."))));
    });
    m_player->setSourceDevice(m_buffer.get(), sourceHint(mime));
    // Covers a load that is already done or refused by now, for which no further signal need come.
    settle(m_player->mediaStatus());
    const QPointer<MediaVoiceAudioPlayer> self(this);
    std::exception_ptr failure;
    try {
        co_await Async::withDeadline(
            [](SharedFuture<void> future) -> QCoro::Task<void> { co_await future; }(loaded.future()), kLoadTimeoutMs,
            QStringLiteral("The voice note took too long to load."));
    } catch (...) {
        failure = std::current_exception();
    }
    // The player may have been destroyed during the wait. Disconnecting uses only the local
    // handles; members are touched only once the guard has shown that the object still exists.
    disconnect(statusWatch);
    disconnect(errorWatch);
    if (!self)
        throw CancelledError();
    m_loading.reset();
    if (failure) {
        // A failed or timed-out load leaves no source behind, so a later resume() throws instead
        // of trying to play it.
        dropSource();
        std::rethrow_exception(failure);
    }
}

// Works after release() as well, since the player object itself lives until this one is destroyed.
QCoro::Task<void> MediaVoiceAudioPlayer::clearSource()
{
    m_player->stop();
    dropSource();
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::resume()
{
    throwIfReleased();
    if (!m_buffer)
        throw StateError(QStringLiteral("The voice player has no source."));
    m_player->play();
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::pause()
{
    throwIfReleased();
    m_player->pause();
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::stop()
{
    throwIfReleased();
    m_player->stop();
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::seek(qint64 positionMs)
{
    throwIfReleased();
    // A negative position is taken as the start: -250 becomes 0.
    m_player->setPosition(std::max<qint64>(0, positionMs));
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::setPlaybackRate(double rate)
{
    throwIfReleased();
    m_player->setPlaybackRate(rate);
    co_return;
}

QCoro::Task<void> MediaVoiceAudioPlayer::release()
{
    if (m_released)
        co_return;
    m_released = true;
    m_player->stop();
    dropSource();
    co_return;
}
