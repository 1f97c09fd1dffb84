#pragma once

#include "core/async/async.h"
#include "core/async/completer.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The owner of an object's background work. Work started in the scope runs
// without a caller; a failure is logged as "[tag] <event> failed" (never its
// text), a CancelledError is not a failure and is not reported. cancel()
// ends the work at its next guarded suspension: an interruptible wait
// (delay(), interruptible()) resumes at once with CancelledError, any other
// guarded wait (guard()) ends as it resumes. Awaiting closed() completes
// once every task started or tracked in the scope has ended, so an owner
// awaits closed() after cancel() before it destroys what the work uses.
//
// Coroutines start eagerly: a task handed to start() has already run to its
// first suspension. start(factory) does not call the factory once the scope
// is cancelled. A scope outlives nothing: its state stays with the work
// still running, so a task that ends after its scope was destroyed touches
// nothing of it.
class TaskScope
{
    struct State;

public:
    explicit TaskScope(QString tag);
    // Cancels; work still running keeps only the scope's shared state.
    ~TaskScope();
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;

    // Runs `task` in the scope without waiting for it.
    void start(QCoro::Task<void> task, QString event);
    // Starts the task `factory` makes, unless the scope is cancelled.
    template<typename Factory>
        requires std::is_invocable_r_v<QCoro::Task<void>, Factory>
    void start(Factory factory, QString event)
    {
        if (isCancelled())
            return;
        start(factory(), std::move(event));
    }

    // Counts an operation a caller awaits (not started here) as running in
    // the scope while the returned object lives.
    class Operation
    {
    public:
        Operation(Operation &&other) noexcept : m_state(std::move(other.m_state)) { }
        Operation &operator=(Operation &&) = delete;
        ~Operation();

    private:
        friend class TaskScope;
        explicit Operation(std::shared_ptr<State> state) : m_state(std::move(state)) { }
        std::shared_ptr<State> m_state;
    };
    [[nodiscard]] Operation track();

    // Awaits `task` for a caller, counted as running in the scope until it
    // ends (a shared run that several callers await, say).
    template<typename T>
    QCoro::Task<T> run(QCoro::Task<T> task)
    {
        const Operation operation = track();
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            co_return co_await std::move(task);
    }

    // Awaits `task` to its end, then fails with CancelledError if the scope
    // was cancelled meanwhile (or before): the caller's next step never runs
    // after a cancel.
    template<typename T>
    QCoro::Task<T> guard(QCoro::Task<T> task)
    {
        const std::shared_ptr<State> state = m_state;
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            throwIfCancelled(*state);
        } else {
            T value = co_await std::move(task);
            throwIfCancelled(*state);
            co_return value;
        }
    }

    // Awaits `task`, but resumes at once with CancelledError when the scope
    // is cancelled meanwhile. The task itself runs on to its end unowned and
    // its late result is dropped: only for waits that touch nothing when
    // they end (timers, shared futures).
    template<typename T>
    QCoro::Task<T> interruptible(QCoro::Task<T> task)
    {
        const std::shared_ptr<State> state = m_state;
        throwIfCancelled(*state);
        Completer<T> completer;
        Async::detail::feed(std::move(task), completer);
        SharedFuture<T> result = completer.future();
        const quint64 id = state->addInterrupt([completer]() mutable {
            completer.completeError(std::make_exception_ptr(CancelledError()));
        });
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await result;
                value.emplace();
            } else {
                value.emplace(co_await result);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        state->interrupts.erase(id);
        if (failure)
            std::rethrow_exception(failure);
        throwIfCancelled(*state);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*value);
    }

    // Waits `milliseconds` on the process clock; a cancel ends the wait at
    // once with CancelledError.
    QCoro::Task<void> delay(qint64 milliseconds);

    // Ends the scope's work at its next guarded suspension; later starts of
    // a factory do nothing. Lasts for the scope's life.
    void cancel();
    bool isCancelled() const { return m_state->cancelled; }
    // Fails with CancelledError once the scope is cancelled.
    void throwIfCancelled() const { throwIfCancelled(*m_state); }

    // Completes once no task started or tracked in the scope is running
    // (at once when none is); work started meanwhile is waited for too.
    QCoro::Task<void> closed();

    // The tasks started or tracked here that have not ended.
    int runningCount() const { return m_state->running; }
    const QString &tag() const { return m_state->tag; }

private:
    struct State
    {
        QString tag;
        bool cancelled = false;
        int running = 0;
        std::optional<Completer<void>> idle;
        quint64 lastInterrupt = 0;
        std::map<quint64, std::function<void()>> interrupts;

        void began() { ++running; }
        void ended();
        quint64 addInterrupt(std::function<void()> interrupt)
        {
            interrupts.emplace(++lastInterrupt, std::move(interrupt));
            return lastInterrupt;
        }
    };

    static void throwIfCancelled(const State &state)
    {
        if (state.cancelled)
            throw CancelledError();
    }

    std::shared_ptr<State> m_state;
};
