/*
 * Plays one notification tone at a time from a local file and logs a line when a tone cannot be
 * played. configure only arms the player; the first real tone after it makes the output, and
 * release stops that output and disarms the player until the next configure. play silences
 * whatever still sounds, turns the reference into a path and hands over only a file that exists.
 */
#include "screens/conversation/thread_tone_player.h"

#include "core/log.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QRegularExpression>
#include <QUrl>

namespace {

class MediaToneOutput : public ToneOutput
{
public:
    MediaToneOutput()
    {
        m_player.setAudioOutput(&m_audio);
        m_audio.setVolume(1.0);
        m_player.setLoops(1);
        // Qt's desktop player has no audio use to mark a notification by.
        QObject::connect(&m_player, &QMediaPlayer::errorOccurred, &m_player, [this](QMediaPlayer::Error error) {
            if (error != QMediaPlayer::NoError && failed)
                failed();
        });
    }

    void stop() override { m_player.stop(); }

    void playFile(const QString &path) override
    {
        m_player.setSource(QUrl::fromLocalFile(path));
        m_player.play();
    }

private:
    QAudioOutput m_audio;
    QMediaPlayer m_player;
};

} // namespace

std::unique_ptr<ToneOutput> makeMediaToneOutput()
{
    return std::make_unique<MediaToneOutput>();
}

ThreadTonePlayer::ThreadTonePlayer(OutputFactory factory) : m_factory(std::move(factory)) { }

ThreadTonePlayer::~ThreadTonePlayer() = default;

void ThreadTonePlayer::configure()
{
    m_configured = true;
    m_outputTried = false;
}

void ThreadTonePlayer::ensureOutput()
{
    // One try per configure: after a failed make m_outputTried stays true, so later tones do not
    // repeat it until configure clears the flag.
    if (m_output || !m_configured || m_outputTried)
        return;
    m_outputTried = true;
    try {
        m_output = m_factory ? m_factory() : makeMediaToneOutput();
    } catch (...) {
        m_output.reset();
    }
    // Set before a file is handed over, so an error that arrives after play has returned is still
    // logged. The callback holds no pointer to this object.
    if (m_output)
        m_output->failed = [] { logFailure(); };
}

void ThreadTonePlayer::release()
{
    m_configured = false;
    if (!m_output)
        return;
    try {
        m_output->stop();
    } catch (...) {
    }
    m_output.reset();
}

std::optional<QString> ThreadTonePlayer::localPathOf(const QString &uri)
{
    const QString text = uri.trimmed();
    // Looked for before the URL parse, which would take the letter of "C:/tones/a.ogg" for a
    // scheme and so refuse the path.
    static const QRegularExpression drivePath(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    if (text.isEmpty() || drivePath.match(text).hasMatch())
        return text;
    const QUrl url(text);
    const QString scheme = url.isValid() ? url.scheme() : QString();
    if (scheme.isEmpty())
        return text;
    if (scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString path = url.toLocalFile();
    return path.isEmpty() ? text : path;
}

void ThreadTonePlayer::play(const std::optional<QString> &uri)
{
    if (!uri || uri->trimmed().isEmpty())
        return;
    ensureOutput();
    if (m_output) {
        try {
            m_output->stop();
        } catch (...) {
        }
    }
    const std::optional<QString> path = localPathOf(*uri);
    // The previous tone has been stopped by now, so a refused or missing file leaves silence.
    // isFile also turns away a folder.
    if (!m_output || !path || !QFileInfo(*path).isFile()) {
        logFailure();
        return;
    }
    try {
        m_output->playFile(*path);
    } catch (...) {
        logFailure();
    }
}

void ThreadTonePlayer::logFailure()
{
    OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Tone"), QStringLiteral("play failed"), QStringLiteral("unavailable"));
}
