#pragma once

#include "core/async/completer.h"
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
    // Completes with true after `milliseconds`, or with false once `stop`
    // has completed, whichever comes first. The system clock drops its timer
    // as soon as `stop` completes, so a deadline that is no longer needed
    // holds nothing until its time; a clock without a form of its own
    // sleeps the whole time and then tells whether `stop` completed.
    virtual QCoro::Task<bool> sleepUnless(qint64 milliseconds, SharedFuture<void> stop);
    // Monotonic milliseconds for measuring elapsed time.
    virtual qint64 elapsedMillis() const;

    static Clock &instance();
    // Installs a clock (not owned); nullptr restores the system clock.
    static void setInstance(Clock *clock);
};
