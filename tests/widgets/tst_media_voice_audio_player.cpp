/*
 * Plays a real Opus note through the desktop voice player against a PulseAudio daemon started for
 * the run, so the machine's own sound setup is not needed. initTestCase() starts the daemon,
 * points this process at its socket and encodes the note with GStreamer; the tests then load,
 * play, clear or release it, and cleanupTestCase() stops the daemon. The tests share the encoded
 * bytes, which therefore must stay unchanged.
 */
#include "core/bytes.h"
#include "support/test_support.h"
#include "widgets/media_voice_audio_player.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;

// The desktop's voice player, for real: a note held only in memory plays to
// its end on a sound server of the test's own whose only output is a null
// sink.
class TstMediaVoiceAudioPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString server = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        const QString encoder = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
        if (server.isEmpty() || encoder.isEmpty())
            QFAIL("pulseaudio and gst-launch-1.0 are needed (scripts/install-deps.sh installs them)");
        QVERIFY(m_dir.isValid());
        startSoundServer(server);

        // 1.2 s of tone as Opus in Ogg, as voice notes are recorded.
        const QString note = m_dir.filePath(QStringLiteral("note.ogg"));
        QProcess encode;
        // 60 buffers of 960 samples are 57600 samples, which at 48000 a second last 1.2 s.
        encode.start(encoder, {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=60"),
                               QStringLiteral("samplesperbuffer=960"), QStringLiteral("!"),
                               QStringLiteral("audio/x-raw,rate=48000,channels=1"), QStringLiteral("!"), QStringLiteral("audioconvert"),
                               QStringLiteral("!"), QStringLiteral("opusenc"), QStringLiteral("!"), QStringLiteral("oggmux"),
                               QStringLiteral("!"), QStringLiteral("filesink"), QStringLiteral("location=") + note});
        QVERIFY(encode.waitForFinished(60000));
        QCOMPARE(encode.exitCode(), 0);
        QFile file(note);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_note = file.readAll();
        // Ogg pages begin with these four letters, so this shows that the encoder wrote the
        // expected container.
        QVERIFY(m_note.startsWith("OggS"));
    }
    void cleanupTestCase()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(5000))
                m_server.kill();
        }
    }

    void aNotePlaysToItsEnd()
    {
        MediaVoiceAudioPlayer player;
        QSignalSpy completed(&player, &VoiceAudioPlayer::completed);
        QSignalSpy playing(&player, &VoiceAudioPlayer::playingChanged);
        QSignalSpy durations(&player, &VoiceAudioPlayer::durationChanged);
        await(player.setVolume(1.0));
        await(player.setReleaseMode(VoiceAudioPlayer::ReleaseMode::Stop));
        await(player.setAudioContext({}));

        QByteArray bytes = m_note;
        // QByteArray copies share their data; without the detach, wiping bytes could reach m_note,
        // which is still needed below and in other tests.
        bytes.detach();
        await(player.setSourceBytes(bytes, QStringLiteral("audio/ogg")));
        // The caller's buffer goes at once; the player reads its own copy.
        Bytes::wipe(bytes);
        QCOMPARE(player.heldBytes(), m_note.size());

        await(player.resume());
        QVERIFY(completed.wait(30000));
        QVERIFY(!durations.isEmpty());
        // The duration is in milliseconds, so the 1.2 s tone has to give more than 1000. The last
        // value is taken, as more than one may arrive.
        QVERIFY(durations.last().at(0).toLongLong() > 1000);
        QVERIFY(!playing.isEmpty());
        QCOMPARE(playing.first().at(0).toBool(), true);
        // The change to not playing may come after completed, so it is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(playing.last().at(0).toBool(), false, 5000);
        // Stopped at the end, the note stays for another play.
        QCOMPARE(player.heldBytes(), m_note.size());

        await(player.clearSource());
        QCOMPARE(player.heldBytes(), 0);
    }

    void bytesThatAreNoAudioFail()
    {
        MediaVoiceAudioPlayer player;
        // The audio/ogg type is only a claim here; the load must fail on the content.
        const QString failure = TestSupport::failureOf(player.setSourceBytes(QByteArray(4096, 'x'), QStringLiteral("audio/ogg")));
        QVERIFY2(!failure.isEmpty(), "garbage was accepted as a voice note");
        QCOMPARE(player.heldBytes(), 0);
        QVERIFY(!TestSupport::failureOf(player.resume()).isEmpty());
    }

    void aReleasedPlayerRefusesWork()
    {
        MediaVoiceAudioPlayer player;
        await(player.setSourceBytes(m_note, QStringLiteral("audio/ogg")));
        await(player.release());
        QCOMPARE(player.heldBytes(), 0);
        QVERIFY(!TestSupport::failureOf(player.resume()).isEmpty());
        // Releasing a second time must be accepted.
        await(player.release());
    }

private:
    // A PulseAudio daemon in a runtime directory of this test with a null
    // sink as its default output; the player's connection goes there.
    void startSoundServer(const QString &server)
    {
        const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(runtime));
        // An XDG runtime directory is meant to be open to its owner alone, which is mode 0700.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The changed environment is given to the daemon only, which then keeps its files under
        // the test's directory.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("HOME"), m_dir.path());
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With -n the default start script is left out, so just the modules named here are asked
        // for. Without daemonizing, the daemon stays a child process that m_server can stop.
        m_server.start(server, {QStringLiteral("--daemonize=no"), QStringLiteral("-n"), QStringLiteral("--exit-idle-time=-1"),
                                QStringLiteral("--disallow-exit"), QStringLiteral("--log-level=error"),
                                QStringLiteral("--load=module-null-sink sink_name=oskel_null"),
                                QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1")});
        QVERIFY(m_server.waitForStarted(10000));
        const QString socket = QDir(runtime).filePath(QStringLiteral("pulse/native"));
        // A started process is not yet listening, so the socket file is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 15000);
        // The PulseAudio client library reads this when it connects, so it has to be set before
        // the first player is made.
        qputenv("PULSE_SERVER", ("unix:" + socket).toLocal8Bit());
    }

    // Declared before the server and so destroyed after it: the daemon's socket lives in here.
    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_note;
};

QTEST_MAIN(TstMediaVoiceAudioPlayer)
#include "tst_media_voice_audio_player.moc"
