#pragma once

#include "core/timestamp.h"

#include <QCoro/QCoroTask>

// The process clock: the current time and delays. Tests install a clock they
// advance by hand, so nothing sleeps through a 30-second deadline.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual Timestamp now() const;
    // Completes after `milliseconds` (at once for 0 or less, via the event loop).
    virtual QCoro::Task<void> sleep(qint64 milliseconds);
    // Monotonic milliseconds for measuring elapsed time.
    virtual qint64 elapsedMillis() const;

    static Clock &instance();
    // Installs a clock (not owned); nullptr restores the system clock.
    static void setInstance(Clock *clock);
};
