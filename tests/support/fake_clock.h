#pragma once

#include "core/async/clock.h"
#include "core/async/completer.h"

#include <map>

// A clock that tests advance by hand: sleeps complete only when advance()
// passes their due time. Installs itself for its lifetime.
class FakeClock : public Clock
{
public:
    explicit FakeClock(Timestamp start = Timestamp::fromMillis(Q_INT64_C(1700000000000), true));
    ~FakeClock() override;

    Timestamp now() const override { return m_now; }
    QCoro::Task<void> sleep(qint64 milliseconds) override;
    qint64 elapsedMillis() const override { return m_elapsed; }

    // Moves time forward, completing every sleep that falls due, in order.
    void advance(qint64 milliseconds);
    void setNow(Timestamp now) { m_now = now; }
    int pendingSleeps() const { return int(m_sleepers.size()); }

private:
    Timestamp m_now;
    qint64 m_elapsed = 0;
    std::multimap<qint64, Completer<void>> m_sleepers;
};
