/*
 * Counts the work running in a scope, interrupts its waits on cancel and wakes whoever awaits its
 * end. Starting or tracking work raises a count in the shared state, its end lowers it, and the
 * drop to zero completes the future that closed() awaits.
 */
#include "core/async/task_scope.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "core/log.h"

namespace {

QCoro::Task<void> runScoped(QCoro::Task<void> task, QString tag, QString event, std::function<void()> ended)
{
    co_await Async::logged(std::move(task), std::move(tag), std::move(event));
    ended();
}

} // namespace

void TaskScope::State::ended()
{
    if (--running > 0 || !idle)
        return;
    Completer<void> done = *idle;
    idle.reset();
    done.complete();
}

TaskScope::TaskScope(QString tag) : m_state(std::make_shared<State>())
{
    m_state->tag = std::move(tag);
}

TaskScope::~TaskScope()
{
    cancel();
}

TaskScope::Operation::~Operation()
{
    if (m_state)
        m_state->ended();
}

TaskScope::Operation TaskScope::track()
{
    m_state->began();
    return Operation(m_state);
}

void TaskScope::start(QCoro::Task<void> task, QString event)
{
    const std::shared_ptr<State> state = m_state;
    state->began();
    runScoped(std::move(task), state->tag, std::move(event), [state] { state->ended(); });
}

QCoro::Task<void> TaskScope::delay(qint64 milliseconds)
{
    return interruptible(Clock::instance().sleep(milliseconds));
}

void TaskScope::cancel()
{
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    // The map is emptied before the calls: a waiter that resumes inline erases its own entry,
    // which would disturb a loop over the live map.
    auto interrupts = std::exchange(m_state->interrupts, {});
    for (auto &entry : interrupts)
        entry.second();
}

QCoro::Task<void> TaskScope::closed()
{
    const std::shared_ptr<State> state = m_state;
    // Checked again after each wake-up, because new work may have started before this coroutine
    // got to resume.
    while (state->running > 0) {
        if (!state->idle)
            state->idle.emplace();
        SharedFuture<void> idle = state->idle->future();
        co_await idle;
    }
}
