/*
 * Checks the voice note player: the static helpers for time text, speed steps and waveform bars,
 * and the widget that is built from a state value. The widget cases hand a state to the
 * constructor or to setState and read the label, the buttons and the seek bar back. Input travels
 * the other way, through callbacks for play or pause, seeking and speed. Durations and positions
 * are in milliseconds.
 */
#include "support/test_support.h"

#include "widgets/voice_note_player.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

Json levels(int count, double level)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(level);
    return list;
}

} // namespace

class TstVoiceNotePlayer : public QObject
{
    Q_OBJECT

private slots:
    void timeText_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        // Part seconds are cut off, not rounded, so 7999 ms reads 0:07. Minutes run on past the
        // hour: 4,500,000 ms is 4500 s, thus 75:00.
        QTest::newRow("zero") << qint64(0) << "0:00";
        QTest::newRow("negative") << qint64(-5000) << "0:00";
        QTest::newRow("rounded down") << qint64(7999) << "0:07";
        QTest::newRow("minutes") << qint64(750000) << "12:30";
        QTest::newRow("no hours") << qint64(4500000) << "75:00";
    }
    void timeText()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(VoiceNotePlayer::timeText(ms), text);
    }

    void speeds_data()
    {
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("next");
        QTest::addColumn<QString>("label");
        // The steps go 1, 1.5, 2 and back to 1. A speed outside that list is labelled 1x and steps
        // to 1.
        QTest::newRow("1") << 1.0 << 1.5 << "1x";
        QTest::newRow("1.5") << 1.5 << 2.0 << "1.5x";
        QTest::newRow("2 wraps") << 2.0 << 1.0 << "2x";
        QTest::newRow("1.25 not in the list") << 1.25 << 1.0 << "1x";
        QTest::newRow("0") << 0.0 << 1.0 << "1x";
    }
    void speeds()
    {
        QFETCH(double, speed);
        QFETCH(double, next);
        QFETCH(QString, label);
        QCOMPARE(VoiceNotePlayer::nextSpeed(speed), next);
        QCOMPARE(VoiceNotePlayer::speedLabel(speed), label);
    }

    void bars_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("bars");
        // 150 px holds 50 bars at 3 px each. 600 px would hold 200, but there is at most one bar
        // per level, so 96 remain. A width of 2 px still gets one bar, while no width gets none.
        QTest::newRow("96 on 150 px") << 96 << 150.0 << 50;
        QTest::newRow("96 on 600 px") << 96 << 600.0 << 96;
        QTest::newRow("one level") << 1 << 600.0 << 1;
        QTest::newRow("narrower than one bar") << 10 << 2.0 << 1;
        QTest::newRow("no width") << 96 << 0.0 << 0;
    }
    void bars()
    {
        QFETCH(int, levels);
        QFETCH(double, width);
        QFETCH(int, bars);
        QList<double> samples;
        for (int i = 0; i < levels; ++i)
            samples.append(double(i % 4) / 3.0);
        const QRectF track(10, 0, width, 32);
        const QList<VoiceNotePlayer::Bar> drawn = VoiceNotePlayer::waveformBars(samples, track, 10 + width / 2);
        QCOMPARE(drawn.size(), bars);
        // Needed before the step is computed, as zero bars would mean a division by zero.
        if (bars == 0)
            return;
        // The bars share the width evenly: 600 / 96 gives a step of 6.25 px, with a bar 2 px wide
        // in the middle of it.
        const double step = width / bars;
        for (int i = 0; i < drawn.size(); ++i) {
            const VoiceNotePlayer::Bar &bar = drawn.at(i);
            QCOMPARE(bar.rect.center().x(), 10 + (i + 0.5) * step);
            QCOMPARE(bar.rect.width(), std::min(step, 2.0));
            QCOMPARE(bar.rect.center().y(), 16.0);
            QVERIFY(bar.rect.height() >= 2.0 && bar.rect.height() <= 32.0);
            // The playhead itself counts as played. On 150 px it lies at 85: bar 24 with its
            // centre at 83.5 is played, bar 25 at 86.5 is not. The single bar on 600 px sits
            // exactly on it, at 310.
            QCOMPARE(bar.played, bar.rect.center().x() <= 10 + width / 2);
        }
    }

    void barLevelIsTheLargestOfItsSamples()
    {
        // 96 levels on 50 bars: bar 0 takes samples 0 (floor(96*1/50) = 1).
        QList<double> samples(96, 0.0);
        samples[1] = 1.0; // bar 0 covers 0..0, bar 1 covers 1..2
        samples[3] = 0.5; // bar 1 covers floor(96/50)=1 .. floor(192/50)=3, exclusive: 1, 2
        const QList<VoiceNotePlayer::Bar> drawn = VoiceNotePlayer::waveformBars(samples, QRectF(0, 0, 150, 32), 0);
        QCOMPARE(drawn.at(0).rect.height(), 2.0); // silent: the minimum height
        // The largest level counts, not the average: samples 1.0 and 0.0 give the full 32 px,
        // where an average would give 16. Bar 2 covers samples 3 and 4, as floor(288/50) is 5, so
        // its 0.5 gives half of 32.
        QCOMPARE(drawn.at(1).rect.height(), 32.0);
        QCOMPARE(drawn.at(2).rect.height(), 16.0);
        QVERIFY(!drawn.at(1).played);
    }

    void zeroLengthNote()
    {
        // A length of 0 pulls the position of 3000 down to 0. The maximum is then 1 and not 0,
        // which keeps the slider's range from being empty, and the bar is disabled.
        VoiceNotePlayer player({.durationMs = 0, .positionMs = 3000});
        QCOMPARE(player.timeLabelText(), QStringLiteral("0:00 / 0:00"));
        QVERIFY(!player.seekBar()->isEnabled());
        QCOMPARE(player.seekBar()->value(), 0);
        QCOMPARE(player.seekBar()->maximum(), 1);
    }

    void positionPastTheEndShowsTheEnd()
    {
        VoiceNotePlayer player({.durationMs = 65000, .positionMs = 90000});
        QCOMPARE(player.timeLabelText(), QStringLiteral("1:05 / 1:05"));
        QCOMPARE(player.seekBar()->value(), 65000);
        QCOMPARE(player.seekBar()->maximum(), 65000);
        QCOMPARE(player.seekBar()->accessibleDescription(), QStringLiteral("1:05 of 1:05"));
    }

    void waveformOrPlainTrack()
    {
        VoiceNotePlayer player({.durationMs = 10000, .waveform = levels(96, 0.5)});
        QCOMPARE(player.seekBar()->objectName(), QStringLiteral("voice-note-waveform"));
        QCOMPARE(player.seekBar()->trackRect().height(), 32.0);
        // A QPointer turns null when its object is deleted, so it can show that the bar was kept
        // and, later, that it was replaced at once.
        QPointer<VoiceNoteSeekBar> waveform = player.seekBar();
        player.setState({.durationMs = 10000, .positionMs = 2000, .waveform = levels(96, 0.5)});
        QCOMPARE(player.seekBar(), waveform.data()); // same kind: updated
        // 97 levels do not parse: the plain track replaces the bar.
        player.setState({.durationMs = 10000, .waveform = levels(97, 0.5)});
        QVERIFY(waveform.isNull());
        QCOMPARE(player.seekBar()->objectName(), QStringLiteral("voice-note-progress"));
        QCOMPARE(player.seekBar()->trackRect().height(), 3.0);
        player.setState({.durationMs = 10000, .waveform = Json("not a list")});
        QCOMPARE(player.seekBar()->objectName(), QStringLiteral("voice-note-progress"));
    }

    void controlsCallBack()
    {
        int toggles = 0;
        QList<qint64> seeks;
        QList<double> speeds;
        // 1.25 is not one of the steps, so the player takes it as 1 before it moves on: the click
        // reports 1.5, whereas nextSpeed(1.25) on its own gives 1.
        VoiceNotePlayer player({.playing = true, .durationMs = 10000, .speed = 1.25}, [&] { ++toggles; },
                               [&](qint64 ms) { seeks.append(ms); }, [&](double speed) { speeds.append(speed); });
        QCOMPARE(player.playButton()->toolTip(), QStringLiteral("Pause voice note"));
        QCOMPARE(player.speedButton()->text(), QStringLiteral("1x"));
        QCOMPARE(player.speedButton()->toolTip(), QStringLiteral("Playback speed"));
        player.playButton()->click();
        player.speedButton()->click();
        player.seekBar()->setValue(4321);
        QCOMPARE(toggles, 1);
        QCOMPARE(speeds, QList<double>{1.5});
        QCOMPARE(seeks, QList<qint64>{4321});

        player.setState({.playing = false, .loading = true, .durationMs = 10000, .speed = 1.5});
        QCOMPARE(player.playButton()->toolTip(), QStringLiteral("Play voice note"));
        QVERIFY(!player.playButton()->isEnabled());
        QVERIFY(!player.speedButton()->isEnabled());
        QVERIFY(!player.seekBar()->isEnabled());
        // click() on a disabled button does nothing in Qt, so the earlier counts must stand.
        player.playButton()->click();
        player.speedButton()->click();
        QCOMPARE(toggles, 1);
        QCOMPARE(speeds.size(), 1);
    }
};

QTEST_MAIN(TstVoiceNotePlayer)
#include "tst_voice_note_player.moc"
