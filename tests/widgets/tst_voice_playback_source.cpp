/*
 * Checks how VoicePlaybackSource queues hand-overs of voice bytes to a player and decides which
 * one counts. prepare() and close() each raise a generation, and a hand-over that has been
 * overtaken by a later call ends with false. The fake player logs its calls and can hold or fail
 * the source call, which lets a test freeze one hand-over and queue others behind it.
 */
#include "support/fake_voice_audio_player.h"
#include "support/test_support.h"
#include "widgets/voice_playback_source.h"

#include <QtTest>

using TestSupport::drainEvents;

namespace {

// The outcome of a hand-over started without waiting: "true", "false", the
// failure's message, or "running".
QString outcome(const SharedFuture<bool> &future)
{
    // Checked first, because awaiting a held hand-over would wait for a release that only the test
    // can give.
    if (!future.isDone())
        return QStringLiteral("running");
    try {
        // The lambda captures nothing and takes the future by value, so the coroutine frame owns
        // its copy while it is suspended.
        return TestSupport::await([](SharedFuture<bool> f) -> QCoro::Task<bool> { co_return co_await f; }(future))
            ? QStringLiteral("true")
            : QStringLiteral("false");
    } catch (const OskelError &error) {
        return error.message();
    }
}

} // namespace

// Hand-overs of voice bytes run one after the other and only the latest
// one may leave its bytes in the player.
class TstVoicePlaybackSource : public QObject
{
    Q_OBJECT

private slots:
    void laterHandOverWaitsAndWins()
    {
        FakeVoiceAudioPlayer player;
        VoicePlaybackSource source;
        // Keeps the player's source call open, so the first hand-over is still running when the
        // second is started.
        player.hold(QStringLiteral("source"));
        const SharedFuture<bool> first = Async::share(source.prepare(&player, "first", QStringLiteral("audio/ogg"), {}));
        const SharedFuture<bool> second = Async::share(source.prepare(&player, "second", QStringLiteral("audio/ogg"), {}));
        drainEvents();
        // The second waits for the first hand-over, which is under way.
        QCOMPARE(player.calls, QStringList{QStringLiteral("source:first")});
        QCOMPARE(outcome(second), QStringLiteral("running"));

        player.releaseHeld(QStringLiteral("source"));
        drainEvents();
        // The first reached the player but was overtaken: false. The second
        // drops the first's copy, then hands over its own.
        QCOMPARE(outcome(first), QStringLiteral("false"));
        QCOMPARE(outcome(second), QStringLiteral("true"));
        QCOMPARE(player.calls, (QStringList{QStringLiteral("source:first"), QStringLiteral("clear"), QStringLiteral("source:second")}));
        QCOMPARE(player.source, QByteArray("second"));
    }

    void closeMakesQueuedHandOversStale()
    {
        FakeVoiceAudioPlayer player;
        VoicePlaybackSource source;
        player.hold(QStringLiteral("source"));
        const SharedFuture<bool> first = Async::share(source.prepare(&player, "first", QStringLiteral("audio/ogg"), {}));
        const SharedFuture<bool> second = Async::share(source.prepare(&player, "second", QStringLiteral("audio/ogg"), {}));
        // The close comes after both prepares and overtakes them, so even the second, the latest
        // hand-over, must end with false.
        const SharedFuture<void> closed = Async::share(source.close());
        drainEvents();
        // close() has to wait for the hand-over under way. If it wiped earlier, the held call
        // could still put its bytes into the player afterwards.
        QVERIFY(!closed.isDone());

        player.releaseHeld(QStringLiteral("source"));
        drainEvents();
        QCOMPARE(outcome(first), QStringLiteral("false"));
        QCOMPARE(outcome(second), QStringLiteral("false"));
        QVERIFY(closed.isDone());
        // The queued one never touched the player; the close wiped the
        // first one's copy.
        QCOMPARE(player.calls, (QStringList{QStringLiteral("source:first"), QStringLiteral("clear")}));
        QVERIFY(player.source.isEmpty());
    }

    void failureReachesItsCallerOnly()
    {
        FakeVoiceAudioPlayer player;
        VoicePlaybackSource source;
        player.failing.insert(QStringLiteral("source"));
        const SharedFuture<bool> first = Async::share(source.prepare(&player, "first", QStringLiteral("audio/ogg"), {}));
        drainEvents();
        QCOMPARE(outcome(first), QStringLiteral("source failed"));

        // A failed hand-over must not block the queue: with the failure lifted, the next prepare
        // on the same source runs and succeeds.
        player.failing.clear();
        QVERIFY(TestSupport::await(source.prepare(&player, "second", QStringLiteral("audio/mp4"), {})));
        QCOMPARE(player.source, QByteArray("second"));
        QCOMPARE(player.sourceMime, QStringLiteral("audio/mp4"));
    }

    void activityTestBeforeAndAfter_data()
    {
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<bool>("handedOver");
        // Each list holds one answer per question. The activity test is asked before the player is
        // touched and again after the hand-over, so the third row ends with false although the
        // bytes did reach the player.
        QTest::newRow("active throughout") << QList<bool>{true, true} << true << true;
        QTest::newRow("inactive before") << QList<bool>{false} << false << false;
        QTest::newRow("inactive after") << QList<bool>{true, false} << false << true;
    }
    void activityTestBeforeAndAfter()
    {
        QFETCH(QList<bool>, answers);
        QFETCH(bool, prepared);
        QFETCH(bool, handedOver);
        FakeVoiceAudioPlayer player;
        VoicePlaybackSource source;
        int asked = 0;
        // Past the end of the list the answer is false, and the count checked below fails if the
        // question is put more or fewer times than the row has answers.
        const auto active = [&] { return answers.value(asked++, false); };
        QCOMPARE(TestSupport::await(source.prepare(&player, "voice", QStringLiteral("audio/ogg"), active)), prepared);
        QCOMPARE(asked, answers.size());
        QCOMPARE(player.calls.contains(QStringLiteral("source:voice")), handedOver);
    }

    void generationCountsPreparesAndCloses()
    {
        FakeVoiceAudioPlayer player;
        VoicePlaybackSource source;
        QCOMPARE(source.generation(), quint64(0));
        TestSupport::await(source.prepare(&player, "a", QStringLiteral("audio/ogg"), {}));
        TestSupport::await(source.close());
        TestSupport::await(source.close());
        // One prepare and two closes make 3. The second close still counts although there is no
        // copy left to wipe, so "clear" appears once.
        QCOMPARE(source.generation(), quint64(3));
        QCOMPARE(player.calls, (QStringList{QStringLiteral("source:a"), QStringLiteral("clear")}));
    }
};

QTEST_MAIN(TstVoicePlaybackSource)
#include "tst_voice_playback_source.moc"
