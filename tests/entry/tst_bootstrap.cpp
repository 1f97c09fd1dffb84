/*
 * Checks the start-up sequence at two levels: the bare coroutine that runs the numbered steps, and
 * the widget that runs them behind a splash screen. The real step list keeps its numbers, names
 * and flags, but the work of each step is swapped for a recorder, so a test can make a step throw
 * or hang and then compare which numbers ran. The widget tests create a FakeClock before the view
 * and move time with advance(); drainEvents() then lets waiting coroutines go on before the phase
 * is read.
 */
#include "core/errors.h"
#include "main/bootstrap_sequence.h"
#include "main/oskel_bootstrap_app.h"
#include "support/fake_clock.h"
#include "support/test_support.h"
#include "widgets/oskel_splash_screen.h"

#include <QLabel>
#include <QPushButton>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// The standard steps with their work replaced: each records its number and
// can be told to fail or to never finish.
struct StepScript
{
    QList<int> ran;
    QSet<int> failing;
    QSet<int> hanging;
    // Shared by all hanging steps. Left incomplete it holds them for the whole test; one
    // complete() call releases them.
    Completer<void> never;

    std::vector<BootstrapStep> steps()
    {
        auto steps = BootstrapSequence::standardSteps();
        for (auto &step : steps) {
            const int number = step.number;
            // Only the work is replaced, so the awaited flag of step 33 and the log line of step
            // 23 still come from the real list. The script is captured by pointer and must outlive
            // the returned steps.
            step.run = [this, number]() { return run(this, number); };
        }
        return steps;
    }

    // Static, with the script and number as parameters, because a coroutine keeps its parameters
    // in its own frame, while lambda captures would die with the lambda.
    static QCoro::Task<void> run(StepScript *script, int number)
    {
        // Recorded before the failure check, so a step that throws still counts as run: failing
        // step 5 leaves 1 to 5.
        script->ran.append(number);
        if (script->failing.contains(number))
            throw StateError(QStringLiteral("step %1 broke").arg(number));
        if (script->hanging.contains(number))
            co_await script->never.future();
    }
};

// Both ends are included: range(1, 3) gives 1, 2, 3. A start above the end gives an empty list.
QList<int> range(int from, int to)
{
    QList<int> out;
    for (int i = from; i <= to; ++i)
        out.append(i);
    return out;
}

} // namespace

class TstBootstrap : public QObject
{
    Q_OBJECT

private slots:
    void standardOrder()
    {
        const auto steps = BootstrapSequence::standardSteps();
        QStringList names;
        for (size_t i = 0; i < steps.size(); ++i) {
            QCOMPARE(steps[i].number, int(i) + 1);
            QVERIFY(steps[i].run);
            names << steps[i].name;
        }
        QCOMPARE(names,
                 QStringList({"data lifecycle recovery", "chats", "chat categories", "unread counts", "local identity",
                              "device registration", "contacts", "contact photos", "messages", "orphaned voice files",
                              "chat appearance", "contact appearance", "push settings", "interrupted chat deletions",
                              "notification health", "voice-note settings", "stickers", "app lock", "read receipts",
                              "typing switch", "typing service", "media keys", "partial transfer cleanup", "media policy",
                              "call policy", "theme", "date and time format", "text scale", "readability", "undo send",
                              "backup reminder", "conversation refreshes resumed", "voice cache expiry"}));
        for (const auto &step : steps) {
            QCOMPARE(step.awaited, step.number != 33);
            QCOMPARE(step.failureLogLine.has_value(), step.number == 23);
        }
        // Numbers start at 1 and indexes at 0, so index 22 is step 23. The loop above has already
        // shown that the line is present.
        QCOMPARE(*steps[22].failureLogLine, QStringLiteral("[Attachment] Partial-transfer cleanup was deferred."));
    }

    void failingStepStopsTheRest_data()
    {
        QTest::addColumn<int>("failing");
        QTest::newRow("pending wipe") << 1;
        QTest::newRow("identity") << 5;
        QTest::newRow("messages") << 9;
        QTest::newRow("app lock") << 18;
        QTest::newRow("backup reminder") << 31;
    }
    void failingStepStopsTheRest()
    {
        QFETCH(int, failing);
        StepScript script;
        script.failing = {failing};
        try {
            await(BootstrapSequence::bootstrapApp(script.steps()));
            QFAIL("the start-up did not fail");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), QStringLiteral("step %1 broke").arg(failing));
        }
        // The failing step is the last to run: for 9 the list is 1 to 9, and step 10 never starts.
        QCOMPARE(script.ran, range(1, failing));
    }

    void cleanupFailureOnlyLogged()
    {
        StepScript script;
        script.failing = {23};
        // Also a check: QTest fails the test if this expected message is never printed.
        QTest::ignoreMessage(QtDebugMsg, "[Attachment] Partial-transfer cleanup was deferred.");
        await(BootstrapSequence::bootstrapApp(script.steps()));
        QCOMPARE(script.ran, range(1, 33));
    }

    void voiceCacheExpiryNotAwaited()
    {
        StepScript script;
        script.hanging = {33};
        await(BootstrapSequence::bootstrapApp(script.steps()));
        // The await above returned although step 33 is still suspended; its number in the list
        // shows it was started all the same.
        QCOMPARE(script.ran, range(1, 33));
    }

    void awaitedStepHoldsTheNext()
    {
        StepScript script;
        script.hanging = {12};
        auto run = BootstrapSequence::bootstrapApp(script.steps());
        drainEvents();
        // Step 12 has recorded itself and is suspended, so 13 must not have begun.
        QCOMPARE(script.ran, range(1, 12));
        script.never.complete();
        await(std::move(run));
        QCOMPARE(script.ran, range(1, 33));
    }

    void quickStartWaitsForMinimum()
    {
        FakeClock clock;
        StepScript script;
        // The callbacks capture the script by reference. Clock and script are declared first, so
        // they are destroyed after the view.
        OskelBootstrapApp view([&] { return script.steps(); }, [] { return new QLabel(QStringLiteral("root")); });
        drainEvents();
        QCOMPARE(script.ran, range(1, 33));
        // All the steps are done, yet the view stays in Running because the clock has not moved.
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        clock.advance(1699);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        QVERIFY(view.splash());
        QVERIFY(!view.root());
        // 1699 + 1 = 1700, the exact moment at which the minimum is met.
        clock.advance(1);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(view.root());
        // The splash may outlast the switch to the root by a round of events, so it gets one more
        // before it must be gone.
        drainEvents();
        QVERIFY(!view.findChild<OskelSplashScreen *>());
    }

    void slowStartOutlastsMinimum()
    {
        FakeClock clock;
        StepScript script;
        script.hanging = {9};
        OskelBootstrapApp view([&] { return script.steps(); }, [] { return new QLabel; });
        // Far beyond 1700, so from here only step 9 holds the view back. Once it is released,
        // success needs no further clock time.
        clock.advance(5000);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        script.never.complete();
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
    }

    void failureShownAfterMinimumThenRetry()
    {
        FakeClock clock;
        StepScript script;
        script.failing = {9};
        int roots = 0;
        OskelBootstrapApp view([&] { return script.steps(); }, [&] {
            ++roots;
            return new QLabel;
        });
        drainEvents();
        QCOMPARE(script.ran, range(1, 9));
        clock.advance(1699);
        drainEvents();
        // Step 9 failed at once, but the error is held back until the minimum has passed.
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        QVERIFY(!view.splash()->errorCardShown());
        clock.advance(1);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Failed);
        QCOMPARE(view.errorText(), QStringLiteral("Bad state: step 9 broke"));
        QVERIFY(view.splash()->errorCardShown());
        QCOMPARE(view.splash()->errorMessageText(), QStringLiteral("Bad state: step 9 broke"));
        QVERIFY(view.splash()->retryButtonShown());
        QVERIFY(!view.splash()->statusPillShown());

        // The retry runs everything again from step 1 with a fresh minimum.
        script.ran.clear();
        // The replaced steps look in this set when they run, so emptying it is enough for step 9
        // to pass on the retry.
        script.failing.clear();
        view.splash()->retryButton()->click();
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        QCOMPARE(script.ran, range(1, 33));
        QVERIFY(!view.splash()->errorCardShown());
        QVERIFY(view.splash()->statusPillShown()); // its delay passed long ago
        // The clock now stands at 1700 + 1699 = 3399. Still being in Running proves that the
        // minimum is counted from the click, not from the first start.
        clock.advance(1699);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        clock.advance(1);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
        // The failed first run built no root, and the retry built just one.
        QCOMPARE(roots, 1);
    }

    void cleanupFailureStillShowsRoot()
    {
        FakeClock clock;
        StepScript script;
        script.failing = {23};
        QTest::ignoreMessage(QtDebugMsg, "[Attachment] Partial-transfer cleanup was deferred.");
        OskelBootstrapApp view([&] { return script.steps(); }, [] { return new QLabel; });
        clock.advance(1700);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
    }

    void rootShownWithoutWaitingForVoiceCache()
    {
        FakeClock clock;
        StepScript script;
        script.hanging = {33};
        OskelBootstrapApp view([&] { return script.steps(); }, [] { return new QLabel; });
        clock.advance(1700);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
    }
};

QTEST_MAIN(TstBootstrap)
#include "tst_bootstrap.moc"
