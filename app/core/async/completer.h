/*
 * Splits a one-shot result into a writing end and a reading end over one shared state. A Completer
 * allocates the state and hands out futures onto it, and copies of either end refer to the same
 * result. The first completion stores a value or an error, marks the state done and queues the
 * waiting coroutines on the application's event loop; later completions are ignored. Nothing here
 * locks, so both ends must be used from one thread.
 */
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

// A one-shot result that any number of coroutines can co_await, many times:
// the design's "future" that several callers share (single flight, queue
// tails, deadlines). Waiters resume from the event loop, never inside
// complete(), so completing never re-enters the completer's caller.
template<typename T>
class SharedFuture
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    struct State
    {
        std::optional<Stored> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

    SharedFuture() = default;
    explicit SharedFuture(std::shared_ptr<State> state) : m_state(std::move(state)) { }

    bool isValid() const { return bool(m_state); }
    bool isDone() const { return m_state && m_state->done; }
    bool hasError() const { return m_state && m_state->done && m_state->error; }

    // Needs a valid future: a default-constructed one has no state, and unlike isDone() the await
    // functions dereference it unchecked.
    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> handle) { m_state->waiters.push_back(handle); }
    T await_resume() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        // Returns a copy, so the stored value stays in place for the other waiters.
        if constexpr (!std::is_void_v<T>)
            return *m_state->value;
    }

private:
    std::shared_ptr<State> m_state;
};

template<typename T>
class Completer
{
    using State = typename SharedFuture<T>::State;

public:
    Completer() : m_state(std::make_shared<State>()) { }

    SharedFuture<T> future() const { return SharedFuture<T>(m_state); }
    bool isCompleted() const { return m_state->done; }

    template<typename U = T>
        requires(!std::is_void_v<U>)
    void complete(U value)
    {
        if (m_state->done)
            return;
        m_state->value.emplace(std::move(value));
        finish();
    }

    template<typename U = T>
        requires std::is_void_v<U>
    void complete()
    {
        if (m_state->done)
            return;
        m_state->value.emplace();
        finish();
    }

    void completeError(std::exception_ptr error)
    {
        if (m_state->done)
            return;
        m_state->error = std::move(error);
        finish();
    }

private:
    void finish()
    {
        m_state->done = true;
        // With done already set, a coroutine that awaits from here on does not suspend, so nobody
        // joins a list that was already taken. Without an application the handles resume inline,
        // and the local list keeps this loop independent of the state.
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        for (auto handle : waiters) {
            if (auto *app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
            else
                handle.resume();
        }
    }

    std::shared_ptr<State> m_state;
};
