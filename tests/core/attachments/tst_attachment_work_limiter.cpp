/*
 * Drives AttachmentWorkLimiter with tasks that finish only when the test says so, and checks start
 * order, admission limits, suspension and the drain timeout. Bench submits coroutines that log
 * their start and then wait on a named gate, while a second coroutine awaits each result and logs
 * how it ended. Opening or failing a gate and then calling take, which turns the event loop,
 * yields the events since the last look in the order they happened. Gates still closed keep their
 * tasks in the limiter, so a test opens them before its limiter goes away.
 */
#include "core/async/async.h"
#include "core/async/completer.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/attachments/attachment_work_limiter.h"
#include "core/errors.h"
#include "support/fake_clock.h"

#include <QtTest>
#include <map>
#include <memory>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Tasks submitted to a limiter, each held until released, with a log of
// what happened to them: "start a", "done a", "a: <code or message>".
struct Bench
{
    explicit Bench(AttachmentWorkLimiter &limiter) : limiter(limiter) { }

    AttachmentWorkLimiter &limiter;
    // Shared with the running coroutines, which hold their own copy of the pointer and can append
    // without reaching back into the Bench.
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    std::map<QString, Completer<void>> gates;

    // The gate in the map and the copy captured by the work share one completion, which is how
    // release reaches a waiting task. Names must be unique within a Bench: emplace keeps the first
    // gate, so a second task of the same name would wait on one that nobody can open.
    void submit(const QString &name, qint64 weight = 0)
    {
        Completer<void> gate;
        gates.emplace(name, gate);
        std::function<QCoro::Task<QString>()> work = [gate, name, log = log]() -> QCoro::Task<QString> {
            log->append(QStringLiteral("start ") + name);
            co_await gate.future();
            co_return name;
        };
        follow(name, limiter.run<QString>(std::move(work), weight));
    }
    void release(const QString &name) { gates.at(name).complete(); }
    void fail(const QString &name, const QString &message)
    {
        gates.at(name).completeError(std::make_exception_ptr(StateError(message)));
    }
    QStringList take()
    {
        // The second round lets continuations that were queued during the first one run before the
        // log is read.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const QStringList taken = *log;
        log->clear();
        return taken;
    }

private:
    // Static and with parameters by value because the coroutine outlives the call that starts it:
    // name, task and log then live in its own frame.
    static QCoro::Task<void> follow(QString name, QCoro::Task<QString> task, std::shared_ptr<QStringList> log)
    {
        try {
            const QString result = co_await std::move(task);
            log->append(QStringLiteral("done ") + result);
        } catch (const OskelError &error) {
            // A refusal is logged by its code, as in "new: transfer_backpressure"; an error
            // without a code falls back to its message, as in "b: work failed".
            log->append(name + QStringLiteral(": ") + error.code().value_or(error.message()));
        }
    }
    void follow(const QString &name, QCoro::Task<QString> task) { follow(name, std::move(task), log); }
};

// Waits for the outcome, so call it only where the task can start at once or is refused. Behind a
// task whose gate is closed it would not return, since the caller who opens gates is the one
// waiting.
QString refusal(AttachmentWorkLimiter &limiter, qint64 weight)
{
    try {
        Async::waitFor(limiter.run<int>([]() -> QCoro::Task<int> { co_return 1; }, weight));
        return QStringLiteral("ok");
    } catch (const OskelError &error) {
        return error.code().value_or(error.message());
    }
}

} // namespace

class TstAttachmentWorkLimiter : public QObject
{
    Q_OBJECT

private slots:
    // Each limiter runs its maximum at once; the rest start strictly in
    // arrival order, one per finished task, whether that task failed or not.
    void runsInArrivalOrderWithinItsConcurrency_data()
    {
        QTest::addColumn<bool>("inbound");
        QTest::newRow("outbound, one at a time") << false;
        QTest::newRow("inbound, two at a time") << true;
    }
    void runsInArrivalOrderWithinItsConcurrency()
    {
        QFETCH(bool, inbound);
        AttachmentTransferCoordinator coordinator;
        AttachmentWorkLimiter &limiter = inbound ? coordinator.inbound() : coordinator.outbound();
        QCOMPARE(limiter.maximumConcurrent(), inbound ? 2 : 1);
        Bench bench(limiter);
        for (const char *name : {"a", "b", "c", "d"})
            bench.submit(QString::fromLatin1(name), kMiB);
        if (inbound) {
            QCOMPARE(bench.take(), (QStringList{"start a", "start b"}));
            // Four tasks of 1 MiB with two running leave 2 MiB: only waiting tasks count towards
            // the queued bytes.
            QCOMPARE(limiter.queuedBytes(), 2 * kMiB);
            bench.fail(QStringLiteral("b"), QStringLiteral("work failed"));
            // The freed slot goes to c before the caller of b learns of the failure, hence "start
            // c" comes first.
            QCOMPARE(bench.take(), (QStringList{"start c", "b: work failed"}));
            bench.release(QStringLiteral("a"));
            QCOMPARE(bench.take(), (QStringList{"start d", "done a"}));
            QCOMPARE(limiter.queuedBytes(), 0);
            bench.release(QStringLiteral("c"));
            bench.release(QStringLiteral("d"));
            QCOMPARE(bench.take(), (QStringList{"done c", "done d"}));
        } else {
            QCOMPARE(bench.take(), QStringList{"start a"});
            QCOMPARE(limiter.queued(), 3);
            QCOMPARE(limiter.queuedBytes(), 3 * kMiB);
            bench.fail(QStringLiteral("a"), QStringLiteral("work failed"));
            QCOMPARE(bench.take(), (QStringList{"start b", "a: work failed"}));
            QCOMPARE(limiter.queuedBytes(), 2 * kMiB);
            for (const char *name : {"b", "c", "d"})
                bench.release(QString::fromLatin1(name));
            // All three gates are opened together, so the "done" lines are left out and only the
            // order of the starts is compared.
            QCOMPARE(bench.take().filter(QStringLiteral("start")), (QStringList{"start c", "start d"}));
        }
        QCOMPARE(limiter.running(), 0);
        QCOMPARE(limiter.queued(), 0);
        // The two limiters are independent.
        Bench other(inbound ? coordinator.outbound() : coordinator.inbound());
        other.submit(QStringLiteral("x"));
        bench.submit(QStringLiteral("y"));
        QCOMPARE(other.take(), QStringList{"start x"});
        QCOMPARE(bench.take(), QStringList{"start y"});
        other.release(QStringLiteral("x"));
        bench.release(QStringLiteral("y"));
        QCOMPARE(bench.take(), QStringList{"done y"});
    }

    // Admission of one more task to a busy outbound limiter with `waiting`
    // tasks of `waitingMiB` each already queued.
    void admission_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<qint64>("waitingBytes");
        QTest::addColumn<qint64>("weight");
        QTest::addColumn<QString>("result");
        QTest::newRow("ninth waiting task") << 8 << qint64(0) << qint64(0) << "transfer_backpressure";
        QTest::newRow("eighth waiting task") << 7 << qint64(0) << qint64(0) << "queued";
        // Six waiting tasks of 10 MiB make 60 MiB; 5 more would be 65 and is refused, while 4 more
        // reach exactly 64 and are still queued.
        QTest::newRow("5 MiB over 60 MiB") << 6 << 10 * kMiB << 5 * kMiB << "transfer_backpressure";
        QTest::newRow("4 MiB over 60 MiB") << 6 << 10 * kMiB << 4 * kMiB << "queued";
        QTest::newRow("weight 0") << 0 << qint64(0) << qint64(0) << "queued";
        QTest::newRow("64 MiB alone") << 0 << qint64(0) << 64 * kMiB << "queued";
        // A weight no empty queue could hold gets a code of its own, distinct from a queue that is
        // merely full at the moment.
        QTest::newRow("64 MiB and a byte") << 0 << qint64(0) << 64 * kMiB + 1 << "transfer_weight_rejected";
        QTest::newRow("negative weight") << 0 << qint64(0) << qint64(-1) << "transfer_weight_rejected";
    }
    void admission()
    {
        QFETCH(int, waiting);
        QFETCH(qint64, waitingBytes);
        QFETCH(qint64, weight);
        QFETCH(QString, result);
        AttachmentWorkLimiter limiter(1);
        Bench bench(limiter);
        // Takes the only slot with the full 64 MiB. The rows that expect "queued" hold only
        // because running weight is not added to that of the queue.
        bench.submit(QStringLiteral("running"), 64 * kMiB);
        for (int i = 0; i < waiting; ++i)
            bench.submit(QString::number(i), waitingBytes);
        QCOMPARE(limiter.queued(), waiting);
        // Drops "start running" from the log, so that the next take shows nothing but the fate of
        // the new task.
        bench.take();
        bench.submit(QStringLiteral("new"), weight);
        const QStringList log = bench.take();
        // An empty log means the task neither started nor failed, so it waits. Otherwise the part
        // after ": " is the code.
        QCOMPARE(log.isEmpty() ? QStringLiteral("queued") : log.value(0).section(QStringLiteral(": "), 1), result);
        QCOMPARE(limiter.queued(), waiting + (result == QLatin1String("queued") ? 1 : 0));
        // An idle limiter refuses by weight alone.
        AttachmentWorkLimiter idle(1);
        // The backpressure rows expect "ok" here, as their weights are fine once nothing is
        // waiting.
        QCOMPARE(refusal(idle, weight), result == QLatin1String("transfer_weight_rejected") ? result : QStringLiteral("ok"));
        // Opens all gates so that the queued tasks run out before the limiter is destroyed.
        for (auto &[name, gate] : bench.gates)
            gate.complete();
        bench.take();
    }

    // Suspension fails what waits, lets what runs finish and admits nothing
    // until resumed; resuming while work still runs is refused.
    void suspendAndDrain()
    {
        AttachmentWorkLimiter limiter(1);
        Bench bench(limiter);
        for (const char *name : {"running", "w1", "w2", "w3"})
            bench.submit(QString::fromLatin1(name), kMiB);
        bench.take();
        bool drained = false;
        // Takes its references as parameters, not captures, so they belong to the coroutine frame.
        // The limiter and the flag must outlive the drain.
        auto drain = [](AttachmentWorkLimiter &limiter, bool &drained) -> QCoro::Task<void> {
            co_await limiter.suspendAndDrain();
            drained = true;
        };
        // Not awaited: the coroutine runs up to its first suspension and the test goes on while
        // the drain is pending.
        drain(limiter, drained);
        QCOMPARE(bench.take(), (QStringList{"w1: transfer_suspended", "w2: transfer_suspended", "w3: transfer_suspended"}));
        QCOMPARE(limiter.queuedBytes(), 0);
        QVERIFY(!limiter.isAccepting());
        bench.submit(QStringLiteral("late"));
        QCOMPARE(bench.take(), QStringList{"late: transfer_suspended"});
        QCOMPARE(refusal(limiter, 0), QStringLiteral("transfer_suspended"));
        try {
            limiter.resume();
            QFAIL("resumed while work runs");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), QStringLiteral("Attachment work has not finished draining."));
        }
        // A refused resume must leave the limiter suspended.
        QVERIFY(!limiter.isAccepting());
        // A second suspension waits on the same drain.
        bool drainedAgain = false;
        drain(limiter, drainedAgain);
        QVERIFY(!drained);
        bench.release(QStringLiteral("running"));
        QCOMPARE(bench.take(), QStringList{"done running"});
        QTRY_VERIFY(drained && drainedAgain);
        limiter.resume();
        QCOMPARE(refusal(limiter, 0), QStringLiteral("ok"));
        // An idle limiter drains at once.
        QVERIFY((Async::waitFor(limiter.suspendAndDrain()), true));
        limiter.resume();
    }

    void drainGivesUpAfterSixtySeconds()
    {
        FakeClock clock;
        AttachmentWorkLimiter limiter(1);
        Bench bench(limiter);
        bench.submit(QStringLiteral("slow"));
        bench.take();
        std::shared_ptr<QString> outcome = std::make_shared<QString>();
        auto drain = [](AttachmentWorkLimiter &limiter, std::shared_ptr<QString> outcome) -> QCoro::Task<void> {
            try {
                co_await limiter.suspendAndDrain();
                *outcome = QStringLiteral("drained");
            } catch (const TimeoutError &) {
                *outcome = QStringLiteral("timeout");
            }
        };
        drain(limiter, outcome);
        // One millisecond short of sixty seconds, so the drain must still be pending; the next
        // single step tips it over.
        clock.advance(59999);
        QCoreApplication::processEvents();
        QVERIFY(outcome->isEmpty());
        clock.advance(1);
        QTRY_COMPARE(*outcome, QStringLiteral("timeout"));
        // The task itself goes on, and ends normally.
        QCOMPARE(limiter.running(), 1);
        bench.release(QStringLiteral("slow"));
        QCOMPARE(bench.take(), QStringList{"done slow"});
        // The timeout did not lift the suspension, and resuming is possible only now that the slow
        // task has ended.
        limiter.resume();
    }
};

QTEST_GUILESS_MAIN(TstAttachmentWorkLimiter)
#include "tst_attachment_work_limiter.moc"
