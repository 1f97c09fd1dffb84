/*
 * Decides when the next automatic mailbox pass runs and what the banner shows, judging by how the
 * last pass ended. An outcome leads to a halt, a backed-off retry or a regular wait; scheduleNext
 * then starts a timer task in the scope, and that task starts the poll. The flags and counters
 * live in the state shared with the service. A halt is not lifted here, while an interruption is
 * cleared by a pass that ends cleanly or with a partial page.
 */
#include "core/oskel/oskel_mailbox_scheduler.h"

#include "core/async/task_scope.h"
#include "core/chat/conversation_connection_state.h"
#include "core/log.h"
#include "core/oskel/oskel_mailbox_sync_state.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/relay_auth_errors.h"

#include <cmath>

namespace {

const QString kTag = QStringLiteral("OskelSync");

// A one-shot timer: starts the automatic pass after the delay, unless the
// service is gone or the timer was cancelled meanwhile.
QCoro::Task<void> pollTimer(TaskScope *scope, std::weak_ptr<OskelMailboxSyncService::State> weak,
                            std::function<QCoro::Task<void>(qint64)> timer, OskelMailboxScheduler::Poll poll,
                            qint64 delayMs, quint64 generation)
{
    // A cancel of the service's scope ends the wait at once, so the service
    // and its scope are alive whenever the wait ends normally.
    co_await scope->interruptible(timer(delayMs));
    const std::shared_ptr<OskelMailboxSyncService::State> state = weak.lock();
    // A timer started with generation 5 finds 6 after a cancel and leaves without touching
    // timerPending, which may by now belong to a newer timer.
    if (!state || state->pollGeneration != generation)
        co_return;
    state->timerPending = false;
    // Checked again because these flags can change during the wait without a cancel.
    if (!state->initialized || !state->active || state->halted || state->interrupted)
        co_return;
    scope->start(poll(), QStringLiteral("automatic poll"));
}

} // namespace

OskelMailboxScheduler::OskelMailboxScheduler(std::shared_ptr<OskelMailboxSyncService::State> state,
                                             ConversationConnectionState *banner, TaskScope &scope,
                                             const OskelMailboxSyncService::Timing &timing, Poll poll)
    : d(std::move(state)), m_banner(banner), m_scope(scope), m_timing(timing), m_poll(std::move(poll))
{
}

void OskelMailboxScheduler::passFailed(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RelayEnrollmentRejected &) {
        halt();
    } catch (const OskelMailboxTransientFailure &error) {
        retryTransient(error.retryAfterMs);
    } catch (const OskelMailboxPermanentFailure &) {
        halt();
    } catch (...) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("automatic poll halted"), QStringLiteral("unexpected"));
        halt();
    }
}

void OskelMailboxScheduler::passEnded(const OskelMailboxSyncResult &result)
{
    // A result that arrives while inactive or suspended changes neither the banner nor the timer.
    if (!d->active || d->suspended)
        return;
    switch (result.failureKind) {
    case OskelMailboxSyncFailureKind::enrollmentRejected:
    case OskelMailboxSyncFailureKind::permanentTransport:
        halt();
        break;
    case OskelMailboxSyncFailureKind::transientTransport:
        retryTransient(result.retryAfterMs);
        break;
    case OskelMailboxSyncFailureKind::partialPage:
        d->retryCount = 0;
        // Must be cleared before scheduleNext, which refuses to start a timer while interrupted is
        // set.
        d->interrupted = false;
        m_banner->connected();
        scheduleNext(OskelMailboxSyncService::kPartialPageIntervalMs);
        break;
    case OskelMailboxSyncFailureKind::none:
        // A pass that was incomplete or hit its deadline shows as reconnecting, yet still resets
        // the retry count and waits the regular interval.
        if (result.completed && !result.deadlineReached)
            m_banner->connected();
        else
            m_banner->reconnecting();
        d->retryCount = 0;
        d->interrupted = false;
        scheduleNext(OskelMailboxSyncService::kPollIntervalMs);
        break;
    }
}

void OskelMailboxScheduler::began()
{
    m_banner->begin();
}

void OskelMailboxScheduler::paused()
{
    cancelTimer();
    m_banner->pause();
}

bool OskelMailboxScheduler::resumed()
{
    if (d->halted) {
        m_banner->needsAttention();
        return false;
    }
    if (d->interrupted) {
        m_banner->interrupted();
        return false;
    }
    m_banner->begin();
    return true;
}

void OskelMailboxScheduler::cancelTimer()
{
    // The sleeping task is not stopped; it wakes later, sees the changed generation and returns.
    ++d->pollGeneration;
    d->timerPending = false;
}

void OskelMailboxScheduler::scheduleNext(qint64 delayMs)
{
    // Cancelling first keeps at most one timer valid, and the new one carries the generation set
    // here.
    cancelTimer();
    if (!d->initialized || !d->active || d->halted || d->interrupted)
        return;
    d->timerPending = true;
    d->lastScheduledDelayMs = delayMs;
    m_scope.start(pollTimer(&m_scope, d, m_timing.timer, m_poll, delayMs, d->pollGeneration),
                  QStringLiteral("poll timer"));
}

// Doubles from 2000 ms per retry, then adds up to 20 percent of jitter. Retry count 3 gives 16000,
// and unit 0.5 makes it 17600, if the maximum allows. A retryAfterMs can lengthen the base but not
// shorten it.
qint64 OskelMailboxScheduler::transientDelayMs(int retryCount, std::optional<qint64> retryAfterMs, double unit)
{
    const qint64 maxDelayMs = OskelMailboxSyncService::kMaxDelayMs;
    const int n = std::min(retryCount, 30);
    double base = std::min(2000.0 * std::pow(2.0, n), double(maxDelayMs));
    if (retryAfterMs)
        base = std::min(std::max(base, double(*retryAfterMs)), double(maxDelayMs));
    // std::clamp would let a NaN through, so it is replaced first.
    if (!std::isfinite(unit))
        unit = 0;
    unit = std::clamp(unit, 0.0, 1.0);
    const double delay = std::round(base * (1.0 + 0.2 * unit));
    // Jitter can push a capped base past the maximum, hence the second cap.
    return std::min(qint64(delay), maxDelayMs);
}

void OskelMailboxScheduler::retryTransient(std::optional<qint64> retryAfterMs)
{
    if (!d->initialized || !d->active || d->halted)
        return;
    // Once the retries are used up no timer is left, and resumed() returns false while the flag
    // stays set.
    if (d->retryCount >= OskelMailboxSyncService::kMaxTransientRetries) {
        d->interrupted = true;
        cancelTimer();
        m_banner->interrupted();
        return;
    }
    m_banner->reconnecting();
    const qint64 delay = transientDelayMs(d->retryCount, retryAfterMs, m_timing.randomUnit());
    ++d->retryCount;
    scheduleNext(delay);
}

void OskelMailboxScheduler::halt()
{
    d->halted = true;
    cancelTimer();
    // When inactive or suspended the banner is left alone; resumed() shows the halt later.
    if (d->active && !d->suspended)
        m_banner->needsAttention();
}
