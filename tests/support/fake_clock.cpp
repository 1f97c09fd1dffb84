/*
 * Keeps simulated time as a wall value and an elapsed count, and wakes sleeping coroutines from a
 * map sorted by due time.
 */
#include "support/fake_clock.h"

FakeClock::FakeClock(Timestamp start) : m_now(start)
{
    Clock::setInstance(this);
}

FakeClock::~FakeClock()
{
    Clock::setInstance(nullptr);
}

QCoro::Task<void> FakeClock::sleep(qint64 milliseconds)
{
    Completer<void> completer;
    m_sleepers.emplace(m_elapsed + qMax<qint64>(0, milliseconds), completer);
    co_await completer.future();
}

void FakeClock::advance(qint64 milliseconds)
{
    const qint64 target = m_elapsed + milliseconds;
    while (!m_sleepers.empty() && m_sleepers.begin()->first <= target) {
        // Taken out before completing, so a woken sleeper can add new sleeps, which the loop also
        // sees.
        auto node = m_sleepers.extract(m_sleepers.begin());
        m_now = m_now.addMillis(node.key() - m_elapsed);
        m_elapsed = node.key();
        node.mapped().complete();
    }
    m_now = m_now.addMillis(target - m_elapsed);
    m_elapsed = target;
}
