#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/errors.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <QLoggingCategory>
#include <QtTest>

using TestSupport::await;

namespace {

// The "failed" lines logged while it lives.
class FailureLines
{
public:
    FailureLines()
    {
        lines().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("oskel.main.debug=true"));
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            if (text.contains(QLatin1String(" failed")))
                lines().append(text);
        });
    }
    ~FailureLines() { qInstallMessageHandler(m_previous); }
    static QStringList &lines()
    {
        static QStringList captured;
        return captured;
    }

private:
    QtMessageHandler m_previous = nullptr;
};

// Records how far a piece of work got.
struct Progress
{
    bool began = false;
    bool resumed = false;
    bool ended = false;
    QString failure;
};

QCoro::Task<void> waitOn(TaskScope &scope, SharedFuture<void> gate, Progress &progress, bool interruptible)
{
    progress.began = true;
    try {
        auto wait = [](SharedFuture<void> gate) -> QCoro::Task<void> { co_await gate; };
        if (interruptible)
            co_await scope.interruptible(wait(gate));
        else
            co_await scope.guard(wait(gate));
        progress.resumed = true;
    } catch (const OskelError &error) {
        progress.failure = error.typeName();
        progress.ended = true;
        throw;
    }
    progress.ended = true;
}

} // namespace

class TstTaskScope : public QObject
{
    Q_OBJECT

private slots:
    // A cancel ends a delay at once, an interruptible wait at once and a
    // guarded wait as soon as it resumes; none of them runs its next step,
    // none is logged as failed, and closed() completes only after the last.
    void cancelEndsWaitsAtTheirNextSuspension()
    {
        FakeClock clock;
        FailureLines failures;
        TaskScope scope(QStringLiteral("Test"));
        Completer<void> external;
        Progress delayed, interrupted, guarded;
        scope.start(
            [](TaskScope &scope, Progress &progress) -> QCoro::Task<void> {
                progress.began = true;
                try {
                    co_await scope.delay(60000);
                    progress.resumed = true;
                } catch (const CancelledError &) {
                    progress.failure = QStringLiteral("CancelledError");
                    progress.ended = true;
                    throw;
                }
            }(scope, delayed),
            QStringLiteral("delayed"));
        scope.start(waitOn(scope, external.future(), interrupted, true), QStringLiteral("interrupted"));
        scope.start(waitOn(scope, external.future(), guarded, false), QStringLiteral("guarded"));
        QVERIFY(delayed.began && interrupted.began && guarded.began);
        QCOMPARE(scope.runningCount(), 3);

        bool closed = false;
        auto closing = [](TaskScope &scope, bool &closed) -> QCoro::Task<void> {
            co_await scope.closed();
            closed = true;
        }(scope, closed);
        TestSupport::drainEvents();
        QVERIFY(!closed);

        scope.cancel();
        TestSupport::drainEvents();
        QCOMPARE(delayed.failure, QStringLiteral("CancelledError"));
        QCOMPARE(interrupted.failure, QStringLiteral("CancelledError"));
        QVERIFY(!delayed.resumed && !interrupted.resumed);
        // The guarded wait is still owned: it ends when its wait does.
        QVERIFY(!guarded.ended);
        QVERIFY(!closed);
        QCOMPARE(scope.runningCount(), 1);

        external.complete();
        TestSupport::drainEvents();
        QVERIFY(guarded.ended);
        QVERIFY(!guarded.resumed);
        QCOMPARE(guarded.failure, QStringLiteral("CancelledError"));
        QVERIFY(closed);
        QCOMPARE(scope.runningCount(), 0);
        QCOMPARE(FailureLines::lines(), QStringList());
        // The abandoned clock wait touches nothing when it falls due.
        clock.advance(60000);
        TestSupport::drainEvents();
    }

    // Failures other than a cancel are logged with the scope's tag and the
    // event, never with their text; a cancel of one task is silent.
    void failuresAreReportedCancellationsAreNot()
    {
        FailureLines failures;
        TaskScope scope(QStringLiteral("Test"));
        scope.start([]() -> QCoro::Task<void> { throw StateError(QStringLiteral("secret text")); co_return; }(),
                    QStringLiteral("broken"));
        scope.start([]() -> QCoro::Task<void> { throw CancelledError(); co_return; }(), QStringLiteral("gone"));
        await(scope.closed());
        QCOMPARE(FailureLines::lines().size(), 1);
        QVERIFY(FailureLines::lines().constFirst().contains(QLatin1String("[Test] broken failed type=")));
        QVERIFY(!FailureLines::lines().constFirst().contains(QLatin1String("secret")));
    }

    // Work started from work in the scope, and operations a caller awaits
    // (tracked), hold closed() too; a closed() that finds nothing running
    // completes at once.
    void closedWaitsForNestedStartsAndTrackedOperations()
    {
        FakeClock clock;
        TaskScope scope(QStringLiteral("Test"));
        await(scope.closed());

        QStringList ended;
        scope.start(
            [](TaskScope &scope, QStringList &ended) -> QCoro::Task<void> {
                co_await scope.delay(10);
                scope.start(
                    [](TaskScope &scope, QStringList &ended) -> QCoro::Task<void> {
                        co_await scope.delay(10);
                        ended.append(QStringLiteral("inner"));
                    }(scope, ended),
                    QStringLiteral("inner"));
                ended.append(QStringLiteral("outer"));
            }(scope, ended),
            QStringLiteral("outer"));
        std::optional<TaskScope::Operation> operation(scope.track());
        QCOMPARE(scope.runningCount(), 2);

        bool closed = false;
        auto closing = [](TaskScope &scope, bool &closed) -> QCoro::Task<void> {
            co_await scope.closed();
            closed = true;
        }(scope, closed);
        clock.advance(10);
        TestSupport::drainEvents();
        QCOMPARE(ended, QStringList{QStringLiteral("outer")});
        QVERIFY(!closed);
        clock.advance(10);
        TestSupport::drainEvents();
        QCOMPARE(ended, (QStringList{QStringLiteral("outer"), QStringLiteral("inner")}));
        QVERIFY(!closed);
        operation.reset();
        TestSupport::drainEvents();
        QVERIFY(closed);
    }

    // A cancelled scope starts no factory; a task already begun and handed
    // in ends at its first guarded wait; guards fail before waiting on.
    void startsIntoACancelledScopeEndAtOnce()
    {
        FailureLines failures;
        TaskScope scope(QStringLiteral("Test"));
        scope.cancel();
        bool made = false;
        scope.start(
            [&made]() -> QCoro::Task<void> {
                made = true;
                co_return;
            },
            QStringLiteral("factory"));
        QVERIFY(!made);

        bool resumed = false;
        scope.start(
            [](TaskScope &scope, bool &resumed) -> QCoro::Task<void> {
                co_await scope.delay(60000);
                resumed = true;
            }(scope, resumed),
            QStringLiteral("late"));
        await(scope.closed());
        QVERIFY(!resumed);
        QCOMPARE(scope.runningCount(), 0);
        QCOMPARE(TestSupport::failureOf(scope.guard([]() -> QCoro::Task<int> { co_return 1; }())),
                 QStringLiteral("cancelled"));
        QCOMPARE(FailureLines::lines(), QStringList());
    }

    // A scope destroyed with work still waiting: the work ends at its next
    // suspension without touching the scope.
    void workOutlivesItsScopeSafely()
    {
        Completer<void> external;
        Progress progress;
        {
            TaskScope scope(QStringLiteral("Test"));
            scope.start(waitOn(scope, external.future(), progress, false), QStringLiteral("guarded"));
        }
        external.complete();
        TestSupport::drainEvents();
        QVERIFY(progress.ended);
        QCOMPARE(progress.failure, QStringLiteral("CancelledError"));
    }
};

QTEST_GUILESS_MAIN(TstTaskScope)
#include "tst_task_scope.moc"
