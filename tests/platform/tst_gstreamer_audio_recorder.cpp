/*
 * Runs the recorder end to end on a generated tone chosen through an environment variable, then
 * looks at what it left on disk. The recording tests go through start, a pause in which events are
 * still handled, and stop or cancel, and check the recorder's state and the file afterwards. The
 * variable is shared by the whole process: initTestCase() sets it, and the test with a broken
 * source must put it back.
 */
#include "support/test_support.h"

#include "core/attachments/attachment_content_policy.h"
#include "core/errors.h"
#include "platform/gstreamer_audio_recorder.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>

using TestSupport::await;

namespace {

QCoro::Task<void> pause(int ms)
{
    // Suspends instead of blocking the thread, so the recorder's signals can be delivered
    // meanwhile.
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

} // namespace

// Lets the enum travel through the QTest data columns, which store their values as QMetaType
// types.
Q_DECLARE_METATYPE(AudioEncoder)

// Real recordings from the test source (a live tone standing in for the
// microphone): each format writes a file whose content the voice checks
// recognise as its type, with the level reported as it goes.
class TstGStreamerAudioRecorder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("OSKEL_TEST_AUDIO_SOURCE", "audiotestsrc is-live=true wave=sine volume=0.5"); }

    void testSourceCountsAsAnInputDevice()
    {
        GStreamerAudioRecorder recorder;
        QVERIFY(GStreamerAudioRecorder::usesTestSource());
        QVERIFY(await(recorder.hasPermission()));
    }

    void recordsEachFormat_data()
    {
        QTest::addColumn<AudioEncoder>("encoder");
        QTest::addColumn<int>("bitRate");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<QString>("mime");
        QTest::newRow("opus") << AudioEncoder::Opus << 16000 << 16000 << QStringLiteral("audio/opus");
        QTest::newRow("amr-nb") << AudioEncoder::AmrNb << 12200 << 8000 << QStringLiteral("audio/3gpp");
        QTest::newRow("aac-lc") << AudioEncoder::AacLc << 32000 << 16000 << QStringLiteral("audio/mp4");
    }
    void recordsEachFormat()
    {
        QFETCH(AudioEncoder, encoder);
        QFETCH(int, bitRate);
        QFETCH(int, sampleRate);
        QFETCH(QString, mime);
        GStreamerAudioRecorder recorder;
        // A missing encoder fails the row here, before any recording starts; it is not skipped.
        QVERIFY(await(recorder.isEncoderSupported(encoder)));
        QTemporaryDir dir;
        // The name has no extension, so the type found below can only come from the bytes.
        const QString path = dir.filePath(QStringLiteral("note"));
        // Attached before start(), so that no early level is missed.
        QSignalSpy levels(&recorder, &AudioRecorder::amplitude);
        AudioRecordConfig config;
        config.encoder = encoder;
        config.bitRate = bitRate;
        config.sampleRate = sampleRate;
        await(recorder.start(config, path));
        QVERIFY(recorder.isRecording());
        // 1200 ms should give about 12 levels; asking for only 5 leaves room for a slow start.
        await(pause(1200));
        const std::optional<QString> written = await(recorder.stop());
        QCOMPARE(written, std::optional<QString>(path));
        QVERIFY(!recorder.isRecording());

        // About one level each 100 ms, in dBFS: a tone at half volume peaks
        // near -6 dB.
        QVERIFY2(levels.size() >= 5, qPrintable(QString::number(levels.size())));
        const double peak = levels.last().first().toDouble();
        QVERIFY2(peak > -30 && peak <= 0, qPrintable(QString::number(peak)));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.size() > 100);
        const std::optional<QString> detected = AttachmentContentPolicy::detectVoiceType(bytes);
        QVERIFY(detected);
        QVERIFY2(AttachmentContentPolicy::voiceTypesCompatible(mime, *detected), qPrintable(*detected));
        // Given the declared type as well, the inspection must reach the same answer as plain
        // detection.
        QCOMPARE(AttachmentContentPolicy::inspectVoice(bytes, mime), *detected);
    }

    // A cancel ends the recording and leaves no file.
    void cancelRemovesTheFile()
    {
        GStreamerAudioRecorder recorder;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("note"));
        await(recorder.start(AudioRecordConfig{}, path));
        await(pause(300));
        await(recorder.cancel());
        QVERIFY(!recorder.isRecording());
        QVERIFY(!QFile::exists(path));
        // After a cancel there is no recording to finish, so stop() answers with no path and does
        // not throw.
        QCOMPARE(await(recorder.stop()), std::nullopt);
    }

    // A source that does not exist fails the start and leaves nothing.
    void badSourceFailsTheStart()
    {
        qputenv("OSKEL_TEST_AUDIO_SOURCE", "nosuchsource-element");
        GStreamerAudioRecorder recorder;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("note"));
        // The failure has to surface from start() itself, as a StateError, so a caller does not
        // wait on a recording that never began.
        QVERIFY_THROWS_EXCEPTION(StateError, await(recorder.start(AudioRecordConfig{}, path)));
        QVERIFY(!recorder.isRecording());
        QVERIFY(!QFile::exists(path));
        qputenv("OSKEL_TEST_AUDIO_SOURCE", "audiotestsrc is-live=true wave=sine volume=0.5");
    }
};

QTEST_GUILESS_MAIN(TstGStreamerAudioRecorder)
#include "tst_gstreamer_audio_recorder.moc"
