#include "core/async/async.h"
#include "core/async/off_loop.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QtTest>

#include <atomic>
#include <memory>

// Work moved off the loop and the way back: its result or failure comes
// back to the caller, and once the application is gone (no pool to run the
// work, no loop to come back to) the caller fails as cancelled instead of
// reading a result that never came. The program makes and destroys its own
// applications, as a process that quits does.
namespace {

// How a task ended: "value <n>", "done", "cancelled" or "failed <type>".
template<typename T>
QCoro::Task<void> record(QCoro::Task<T> task, std::shared_ptr<QString> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            *outcome = QStringLiteral("done");
        } else {
            *outcome = QStringLiteral("value %1").arg(co_await std::move(task));
        }
    } catch (const CancelledError &) {
        *outcome = QStringLiteral("cancelled");
    } catch (const OskelError &error) {
        *outcome = QStringLiteral("failed ") + error.typeName();
    }
}

int g_argc = 1;
char g_name[] = "tst_off_loop";
char *g_argv[] = {g_name, nullptr};

} // namespace

class TstOffLoop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcomesComeBack_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("value") << 0 << QStringLiteral("value 42");
        QTest::newRow("no value") << 1 << QStringLiteral("done");
        QTest::newRow("failure keeps its type") << 2 << QStringLiteral("failed FormatException");
    }
    void outcomesComeBack()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        QCoreApplication app(g_argc, g_argv);
        auto outcome = std::make_shared<QString>();
        switch (kind) {
        case 0:
            Async::waitFor(record(Async::offLoop([] { return 42; }), outcome));
            break;
        case 1:
            Async::waitFor(record(Async::offLoop([] {}), outcome));
            break;
        default:
            Async::waitFor(record(Async::offLoop([]() -> int { throw FormatError(QStringLiteral("bad")); }), outcome));
        }
        QCOMPARE(*outcome, expected);
    }

    // A write that resumes while the process goes (after the application
    // object, as when its children are destroyed) asks for work off the
    // loop: it fails as cancelled at once, and the work never runs.
    void workAskedForAfterTheApplicationWentIsCancelled()
    {
        delete new QCoreApplication(g_argc, g_argv);
        QVERIFY(!QCoreApplication::instance());
        auto ran = std::make_shared<std::atomic<int>>(0);
        auto value = std::make_shared<QString>();
        auto none = std::make_shared<QString>();
        // Nothing suspends, so both end here, without a loop.
        record(Async::offLoop([ran] { return ++*ran; }), value);
        record(Async::offLoop([ran] { ++*ran; }), none);
        QCOMPARE(*value, QStringLiteral("cancelled"));
        QCOMPARE(*none, QStringLiteral("cancelled"));
        QCOMPARE(ran->load(), 0);

        // A new application runs work again.
        QCoreApplication again(g_argc, g_argv);
        auto later = std::make_shared<QString>();
        Async::waitFor(record(Async::offLoop([] { return 7; }), later));
        QCOMPARE(*later, QStringLiteral("value 7"));
    }
};

QTEST_APPLESS_MAIN(TstOffLoop)
#include "tst_off_loop.moc"
