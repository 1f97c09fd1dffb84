#include "core/async/clock.h"

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <memory>

#include <QCoro/QCoroTimer>

namespace {
Clock *g_installed = nullptr;

// The clock of the process when no other is installed: real timers, and a
// sleep that is called off drops its timer at once.
class SystemClock final : public Clock
{
public:
    QCoro::Task<bool> sleepUnless(qint64 milliseconds, SharedFuture<void> stop) override;
};

// Stops `timer` and wakes the sleeper with false once `stop` completes
// (a timer that fired first has woken it already).
QCoro::Task<void> callOffWhenDone(SharedFuture<void> stop, std::shared_ptr<QTimer> timer, Completer<bool> woke)
{
    try {
        co_await stop;
    } catch (...) {
    }
    timer->stop();
    woke.complete(false);
}

QCoro::Task<bool> SystemClock::sleepUnless(qint64 milliseconds, SharedFuture<void> stop)
{
    if (stop.isDone())
        co_return false;
    Completer<bool> woke;
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [woke]() mutable { woke.complete(true); });
    timer->start(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
    callOffWhenDone(stop, timer, woke);
    co_return co_await woke.future();
}
} // namespace

Timestamp Clock::now() const
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return Timestamp::fromMicros(micros, false);
}

QCoro::Task<void> Clock::sleep(qint64 milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
    co_await qCoro(timer).waitForTimeout();
}

QCoro::Task<bool> Clock::sleepUnless(qint64 milliseconds, SharedFuture<void> stop)
{
    if (stop.isDone())
        co_return false;
    co_await sleep(milliseconds);
    co_return !stop.isDone();
}

qint64 Clock::elapsedMillis() const
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

Clock &Clock::instance()
{
    static SystemClock system;
    return g_installed ? *g_installed : system;
}

void Clock::setInstance(Clock *clock)
{
    g_installed = clock;
}
