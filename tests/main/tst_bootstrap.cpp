/*
 * Checks in which order the application's start-up steps run, what a failing, hanging or slow step
 * does to the rest, and when the bootstrap view shows its root. StepScript takes the real step
 * list and swaps in scripted work; the list then goes either straight to bootstrapApp() or,
 * through a factory, to a view. Tests of the view move a FakeClock by hand, drain the event loop
 * and read the phase. The helper's start is replaced once for the whole class, and its record is
 * reset before each test.
 */
#include "core/errors.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "main/oskel_bootstrap_app.h"
#include "support/fake_clock.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "widgets/oskel_splash_screen.h"

#include <QLabel>
#include <QRegularExpression>
#include <QPushButton>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// The standard steps with their work replaced: each records its number and
// can be told to fail, to never finish, to take time on the clock while
// holding the event loop (blocking) or to wait on the clock (waiting).
struct StepScript
{
    // Filled in the order the steps begin. A step is entered before it can fail or hang, so the
    // list includes the step that broke.
    QList<int> ran;
    QSet<int> failing;
    QSet<int> hanging;
    QMap<int, qint64> blocking;
    QMap<int, qint64> waiting;
    FakeClock *clock = nullptr;
    std::function<void(int)> onRun;
    // Shared by the hanging steps: one complete() releases them, and without it they stay
    // suspended.
    Completer<void> never;

    // Keeps each real step's number, name, awaited flag and failure log line and replaces only its
    // work, so the sequence is tested with its real rules. The closures hold a pointer to this
    // script, which therefore must stay in place and outlive every run of the steps.
    std::vector<BootstrapStep> steps()
    {
        auto steps = BootstrapSequence::standardSteps(TestSupport::context());
        for (auto &step : steps) {
            const int number = step.number;
            step.run = [this, number]() { return run(this, number); };
        }
        return steps;
    }

    // The pointer and the number are parameters, so they live in the coroutine's own frame and
    // stay valid after the closure that made the call is gone.
    static QCoro::Task<void> run(StepScript *script, int number)
    {
        script->ran.append(number);
        if (script->onRun)
            script->onRun(number);
        if (script->blocking.contains(number))
            script->clock->advance(script->blocking.value(number));
        if (script->waiting.contains(number))
            co_await Async::delay(script->waiting.value(number));
        // Comes after the time is spent, so a step set to block for 2500 ms and to fail does so at
        // 2500 and not at 0.
        if (script->failing.contains(number))
            throw StateError(QStringLiteral("step %1 broke").arg(number));
        if (script->hanging.contains(number))
            co_await script->never.future();
    }
};

// Both ends are included: range(0, 9) has ten numbers, range(0, 0) has one, and a from above to
// gives an empty list.
QList<int> range(int from, int to)
{
    QList<int> out;
    for (int i = from; i <= to; ++i)
        out.append(i);
    return out;
}

// Runs the event loop and moves the clock on a millisecond at a time until
// the view has left the running state; the clock's time then.
qint64 millisUntilSettled(FakeClock &clock, OskelBootstrapApp &view)
{
    for (int i = 0; i < 20000; ++i) {
        // The loop is drained before the phase is read and the clock moved, so a change due at
        // 1700 is seen while the clock still says 1700.
        drainEvents();
        // The clock's own time is returned and not i, since a blocking step can move the clock by
        // thousands within one pass.
        if (view.phase() != OskelBootstrapApp::Phase::Running)
            return clock.elapsedMillis();
        clock.advance(1);
    }
    // Not settled within the 20000 passes; no expected time is negative, so the caller's
    // comparison fails.
    return -1;
}

// Stands in for the helper's start: counts the requests and remembers what
// the view showed at each.
struct EngineStarts
{
    int count = 0;
    bool failing = false;
    QList<OskelBootstrapApp::Phase> phases;
    QPointer<OskelBootstrapApp> view;

    OskelBootstrapApp::EngineStart starter()
    {
        return [this]() -> QCoro::Task<void> {
            ++count;
            phases.append(view ? view->phase() : OskelBootstrapApp::Phase::Running);
            if (failing)
                throw StateError(QStringLiteral("no helper here"));
            // Makes the lambda a coroutine, so the throw above is carried by the task to whoever
            // awaits it instead of leaving the call itself.
            co_return;
        };
    }
};

} // namespace

class TstBootstrap : public QObject
{
    Q_OBJECT

    EngineStarts m_engine;

private slots:
    void initTestCase()
    {
        // No test here starts the real helper.
        OskelBootstrapApp::engineStart() = m_engine.starter();
    }
    void init()
    {
        // Assigned in place: the starter installed by initTestCase() holds this member's address,
        // so only the contents may change between tests.
        m_engine = EngineStarts();
    }

    void standardOrder()
    {
        const auto steps = BootstrapSequence::standardSteps(TestSupport::context());
        QStringList names;
        for (size_t i = 0; i < steps.size(); ++i) {
            // Number and position agree, which the other tests rely on when they write steps[23]
            // or expect range(0, failing).
            QCOMPARE(steps[i].number, int(i));
            QVERIFY(steps[i].run);
            names << steps[i].name;
        }
        QCOMPARE(names,
                 QStringList({"preferences", "data lifecycle recovery", "chats", "chat categories", "unread counts", "local identity",
                              "device registration", "contacts", "contact photos", "messages", "orphaned voice files",
                              "chat appearance", "contact appearance", "push settings", "interrupted chat deletions",
                              "notification health", "voice-note settings", "stickers", "app lock", "read receipts",
                              "typing switch", "typing service", "media keys", "partial transfer cleanup", "media policy",
                              "call policy", "theme", "date and time format", "text scale", "readability", "undo send",
                              "backup reminder", "conversation refreshes resumed", "voice cache expiry"}));
        for (const auto &step : steps) {
            // Only the last step, number 33, runs without being waited for, and only step 23 has a
            // line to log in place of a failure.
            QCOMPARE(step.awaited, step.number != 33);
            QCOMPARE(step.failureLogLine.has_value(), step.number == 23);
        }
        QCOMPARE(*steps[23].failureLogLine, QStringLiteral("[Attachment] Partial-transfer cleanup was deferred."));
    }

    // A start-up that outlives its context (the application quitting
    // mid-start) runs none of the later steps' work.
    void stepAfterContextGoneIsCancelled()
    {
        auto context = std::make_unique<AppContext>();
        const auto steps = BootstrapSequence::standardSteps(*context);
        context.reset();
        QVERIFY_THROWS_EXCEPTION(CancelledError, await(steps[2].run()));
    }

    void failingStepStopsTheRest_data()
    {
        // Rows pick steps from the first, where range(0, 0) leaves just the failing step, to
        // number 31. Step 23 has no row because its failure does not stop the sequence.
        QTest::addColumn<int>("failing");
        QTest::newRow("preferences unreadable") << 0;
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
        QCOMPARE(script.ran, range(0, failing));
    }

    void cleanupFailureOnlyLogged()
    {
        StepScript script;
        script.failing = {23};
        // Must be set up before the run; Qt also fails the test when the announced message never
        // comes.
        QTest::ignoreMessage(QtDebugMsg, "[Attachment] Partial-transfer cleanup was deferred.");
        await(BootstrapSequence::bootstrapApp(script.steps()));
        QCOMPARE(script.ran, range(0, 33));
    }

    void voiceCacheExpiryNotAwaited()
    {
        StepScript script;
        script.hanging = {33};
        // Returns although step 33 is still suspended on never; were it awaited, the sequence
        // could not finish.
        await(BootstrapSequence::bootstrapApp(script.steps()));
        QCOMPARE(script.ran, range(0, 33));
    }

    void awaitedStepHoldsTheNext()
    {
        StepScript script;
        script.hanging = {12};
        auto run = BootstrapSequence::bootstrapApp(script.steps());
        drainEvents();
        QCOMPARE(script.ran, range(0, 12));
        script.never.complete();
        await(std::move(run));
        QCOMPARE(script.ran, range(0, 33));
    }

    void quickStartWaitsForMinimum()
    {
        // Declared before the view, as the script is, so both outlive it: locals are destroyed in
        // reverse order, and the view's factory refers to the script.
        FakeClock clock;
        StepScript script;
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel(QStringLiteral("root")); });
        drainEvents();
        // The steps are done with the clock still at 0, so what holds the view back from here is
        // the minimum of 1700 ms alone.
        QCOMPARE(script.ran, range(0, 33));
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        clock.advance(1699);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        QVERIFY(view.splash());
        QVERIFY(!view.root());
        clock.advance(1);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(view.root());
        drainEvents();
        QVERIFY(!view.findChild<OskelSplashScreen *>());
    }

    void slowStartOutlastsMinimum()
    {
        FakeClock clock;
        StepScript script;
        script.hanging = {9};
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel; });
        clock.advance(5000);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        // The minimum ended long ago, so the view succeeds without the clock moving again.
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
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [&] {
            ++roots;
            return new QLabel;
        });
        drainEvents();
        QCOMPARE(script.ran, range(0, 9));
        clock.advance(1699);
        drainEvents();
        // The failure happened at 0 ms, yet the phase and the error card hold it back until the
        // minimum is over.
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

        // The retry runs everything again from step 0 with a fresh minimum.
        script.ran.clear();
        // The scripted steps read failing when they run, so emptying it is enough to let the same
        // script pass.
        script.failing.clear();
        view.splash()->retryButton()->click();
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        QCOMPARE(script.ran, range(0, 33));
        QVERIFY(!view.splash()->errorCardShown());
        QVERIFY(view.splash()->statusPillShown()); // its delay passed long ago
        // The second minimum counts from the click at 1700, so the run ends at 3400.
        clock.advance(1699);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Running);
        clock.advance(1);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
        QCOMPARE(roots, 1);
    }

    void cleanupFailureStillShowsRoot()
    {
        FakeClock clock;
        StepScript script;
        script.failing = {23};
        QTest::ignoreMessage(QtDebugMsg, "[Attachment] Partial-transfer cleanup was deferred.");
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel; });
        clock.advance(1700);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
    }

    void rootShownWithoutWaitingForVoiceCache()
    {
        FakeClock clock;
        StepScript script;
        script.hanging = {33};
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel; });
        clock.advance(1700);
        drainEvents();
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
    }

    // The minimum splash time runs beside the bootstrap, also when the
    // bootstrap holds the event loop: the root comes at the later of the two,
    // never at their sum.
    void rootAtLaterOfBootstrapAndMinimum_data()
    {
        QTest::addColumn<bool>("holdsLoop");
        QTest::addColumn<qint64>("bootstrapMillis");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<qint64>("expected");
        // The time is spent in step 9. With 200 ms the minimum is the later end, so 1700 and not
        // 1900; with 3000 it is the bootstrap, so 3000 and not 4700. Failures follow the same
        // rule.
        QTest::newRow("quick, holding the loop") << true << qint64(200) << false << qint64(1700);
        QTest::newRow("slow, holding the loop") << true << qint64(3000) << false << qint64(3000);
        QTest::newRow("quick, waiting") << false << qint64(200) << false << qint64(1700);
        QTest::newRow("slow, waiting") << false << qint64(3000) << false << qint64(3000);
        QTest::newRow("slow failure, holding the loop") << true << qint64(2500) << true << qint64(2500);
        QTest::newRow("quick failure, waiting") << false << qint64(200) << true << qint64(1700);
    }
    void rootAtLaterOfBootstrapAndMinimum()
    {
        QFETCH(bool, holdsLoop);
        QFETCH(qint64, bootstrapMillis);
        QFETCH(bool, fails);
        QFETCH(qint64, expected);
        FakeClock clock;
        StepScript script;
        script.clock = &clock;
        (holdsLoop ? script.blocking : script.waiting)[9] = bootstrapMillis;
        if (fails)
            script.failing = {9};
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel; });
        QCOMPARE(millisUntilSettled(clock, view), expected);
        QCOMPARE(view.phase(), fails ? OskelBootstrapApp::Phase::Failed : OskelBootstrapApp::Phase::Succeeded);
        QCOMPARE(script.ran, range(0, fails ? 9 : 33));
    }

    // Shown as main() shows it (the window is shown before the event loop
    // runs), the view lets the splash paint before the first step runs; the
    // minimum still counts from the start.
    void splashPaintsBeforeFirstStep()
    {
        FakeClock clock;
        StepScript script;
        int paintsAtFirstStep = -1;
        int paints = 0;
        // Takes the paint count at the moment step 0 begins; a value still at -1 would mean that
        // the step never ran.
        script.onRun = [&](int number) {
            if (number == 0)
                paintsAtFirstStep = paints;
        };
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel; });
        connect(view.splash(), &OskelSplashScreen::painted, this, [&] { ++paints; });
        view.resize(640, 480);
        view.show();
        // Neither the constructor nor show() runs a step by itself; the steps need the event loop.
        QVERIFY(script.ran.isEmpty());
        QCOMPARE(millisUntilSettled(clock, view), qint64(1700));
        QVERIFY(paintsAtFirstStep > 0);
        QCOMPARE(script.ran, range(0, 33));
    }

    // The helper's start is asked for once, after the root is in place; a
    // failed run asks for nothing, and a failing start is only logged.
    void engineStartedOnceRootShown_data()
    {
        QTest::addColumn<bool>("startFails");
        QTest::newRow("start succeeds") << false;
        QTest::newRow("start fails") << true;
    }
    void engineStartedOnceRootShown()
    {
        QFETCH(bool, startFails);
        FakeClock clock;
        StepScript script;
        // The first run ends at step 4, so the test sees both a run that must not ask for the
        // helper and one that must.
        script.failing = {4};
        m_engine.failing = startFails;
        OskelBootstrapApp view(TestSupport::context(), [&] { return script.steps(); }, [] { return new QLabel(QStringLiteral("root")); });
        m_engine.view = &view;
        view.resize(640, 480);
        view.show();
        QCOMPARE(millisUntilSettled(clock, view), qint64(1700));
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Failed);
        drainEvents();
        QCOMPARE(m_engine.count, 0);

        script.failing.clear();
        view.retryBootstrap();
        if (startFails)
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^\\[Startup\\] engine_start failed")));
        // The first run took 1700 and the retry has its own 1700, hence 3400 on the same clock.
        QCOMPARE(millisUntilSettled(clock, view), qint64(3400));
        drainEvents();
        QCOMPARE(m_engine.count, 1);
        // One entry, and it says Succeeded: the start was asked for after the phase had changed.
        // When it throws, the phase and the root stay as they are.
        QCOMPARE(m_engine.phases, QList<OskelBootstrapApp::Phase>{OskelBootstrapApp::Phase::Succeeded});
        QCOMPARE(view.phase(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(view.root() && view.root()->isVisible());
        QVERIFY(!view.splash());
    }
};

QTEST_MAIN(TstBootstrap)
#include "tst_bootstrap.moc"
