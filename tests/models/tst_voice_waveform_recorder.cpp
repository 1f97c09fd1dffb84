#include "core/json/json_codec.h"
#include "models/voice_waveform.h"
#include "models/voice_waveform_recorder.h"

#include <QtTest>
#include <cmath>
#include <limits>

// The levels a recording's input turns into, and the waveform every part of
// the system accepts.
class TstVoiceWaveformRecorder : public QObject
{
    Q_OBJECT

private slots:
    void levelOfOneSample_data()
    {
        QTest::addColumn<double>("decibels");
        QTest::addColumn<double>("level");
        QTest::newRow("below silence") << -80.0 << 0.0;
        QTest::newRow("silence") << -60.0 << 0.0;
        QTest::newRow("half") << -30.0 << 0.5;
        QTest::newRow("full scale") << 0.0 << 1.0;
        QTest::newRow("above full scale") << 3.0 << 1.0;
    }
    void levelOfOneSample()
    {
        QFETCH(double, decibels);
        QFETCH(double, level);
        VoiceWaveformRecorder recorder;
        recorder.addDecibels(decibels);
        QCOMPARE(recorder.levels(), QList<double>{level});
        QCOMPARE(recorder.finish(), std::optional(QList<double>{level}));
    }

    // NaN and infinities leave no trace; without any sample there is no
    // waveform at all.
    void notFiniteSamplesAreIgnored()
    {
        VoiceWaveformRecorder recorder;
        for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
            recorder.addDecibels(bad);
        QVERIFY(recorder.levels().isEmpty());
        QCOMPARE(recorder.finish(), std::nullopt);
        recorder.addDecibels(-30);
        recorder.clear();
        QCOMPARE(recorder.finish(), std::nullopt);
        QCOMPARE(recorder.stride(), 1);
    }

    // 191 samples fill the list; the 192nd halves it by pairwise peaks and
    // doubles the stride, after which a level needs two samples.
    void fullListIsHalvedByPeaks()
    {
        VoiceWaveformRecorder recorder;
        // Sample i is loud on odd i: each merged pair keeps the loud one.
        const auto sample = [](int i) { return i % 2 ? -6.0 : -54.0; };
        for (int i = 0; i < 191; ++i)
            recorder.addDecibels(sample(i));
        QCOMPARE(recorder.levels().size(), 191);
        QCOMPARE(recorder.stride(), 1);
        recorder.addDecibels(sample(191));
        QCOMPARE(recorder.levels().size(), 96);
        QCOMPARE(recorder.stride(), 2);
        for (const double level : recorder.levels())
            QCOMPARE(level, 0.9);
        recorder.addDecibels(-60);
        QCOMPARE(recorder.levels().size(), 96);
        // The open bucket still counts when finishing: 97 levels resampled.
        QCOMPARE(recorder.finish()->size(), 96);
        recorder.addDecibels(-30);
        QCOMPARE(recorder.levels().size(), 97);
        QCOMPARE(recorder.levels().last(), 0.5);

        // A long recording never holds more than 191 levels.
        for (int i = 0; i < 100000; ++i)
            recorder.addDecibels(i % 60 - 60);
        QVERIFY(recorder.levels().size() <= 191);
        QCOMPARE(recorder.finish()->size(), 96);
    }

    // 100 levels become 96: the entries 23, 47, 71 and 95 each take the
    // larger of two neighbours, every other entry copies one level.
    void finishResamplesByPeaks()
    {
        VoiceWaveformRecorder recorder;
        QList<double> expected;
        for (int i = 0; i < 100; ++i)
            recorder.addDecibels(-60 + (i % 7) * 10);
        const QList<double> levels = recorder.levels();
        QCOMPARE(levels.size(), 100);
        int source = 0;
        for (int i = 0; i < 96; ++i) {
            if (i == 23 || i == 47 || i == 71 || i == 95) {
                expected.append(std::max(levels[source], levels[source + 1]));
                source += 2;
            } else {
                expected.append(levels[source++]);
            }
        }
        const std::optional<QList<double>> finished = recorder.finish();
        QVERIFY(finished);
        QCOMPARE(*finished, expected);
        QCOMPARE(finished->first(), levels.first());
        QCOMPARE(finished->last(), std::max(levels[98], levels[99]));
        // Finishing takes a copy: the recorder goes on as it was.
        QCOMPARE(recorder.levels(), levels);
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QByteArray ninetySix = "[1";
        for (int i = 1; i < 96; ++i)
            ninetySix += ",1";
        QTest::newRow("96 of 1") << ninetySix + "]" << true;
        QTest::newRow("97 values") << ninetySix + ",1]" << false;
        QTest::newRow("empty") << QByteArray("[]") << false;
        QTest::newRow("above 1") << QByteArray("[0.5,1.01]") << false;
        QTest::newRow("below 0") << QByteArray("[-0.01]") << false;
        QTest::newRow("text entry") << QByteArray("[0.5,\"0.5\"]") << false;
        QTest::newRow("null entry") << QByteArray("[null]") << false;
        QTest::newRow("not a list") << QByteArray("{\"0\":0.5}") << false;
        QTest::newRow("integers") << QByteArray("[0,1]") << true;
    }
    void parse()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        const std::optional<QList<double>> parsed = VoiceWaveform::parse(JsonCodec::decode(json));
        QCOMPARE(parsed.has_value(), accepted);
        if (QByteArray(QTest::currentDataTag()) == "integers")
            QCOMPARE(*parsed, (QList<double>{0.0, 1.0}));
    }
    void parseRefusesNotFiniteLevels()
    {
        for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
            QCOMPARE(VoiceWaveform::parse(QList<double>{0.5, bad}), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TstVoiceWaveformRecorder)
#include "tst_voice_waveform_recorder.moc"
