#include "core/async/clock.h"

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

#include <QCoro/QCoroTimer>

namespace {
Clock *g_installed = nullptr;
}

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
    static Clock system;
    return g_installed ? *g_installed : system;
}

void Clock::setInstance(Clock *clock)
{
    g_installed = clock;
}
