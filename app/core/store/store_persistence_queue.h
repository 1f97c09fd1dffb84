#pragma once

#include "core/async/completer.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

// Serialises the persistence work of one store: an action starts only after
// the previous one has finished (also when it failed), and each caller gets
// its own action's result or failure. The first action on an idle queue
// starts before run() returns.
class StorePersistenceQueue
{
public:
    StorePersistenceQueue() : m_state(std::make_shared<State>()) { }

    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> action)
    {
        std::optional<SharedFuture<void>> previous = m_state->tail;
        Completer<void> done;
        m_state->tail = done.future();
        const quint64 id = ++m_state->tailId;
        return chain<T>(m_state, std::move(previous), done, id, std::move(action));
    }

    // Completes once every action queued before it has finished.
    QCoro::Task<void> drain()
    {
        return run<void>([]() -> QCoro::Task<void> { co_return; });
    }

    bool isIdle() const { return !m_state->tail.has_value(); }

private:
    struct State
    {
        std::optional<SharedFuture<void>> tail;
        quint64 tailId = 0;
    };

    struct Finish
    {
        std::shared_ptr<State> state;
        Completer<void> done;
        quint64 id;
        ~Finish()
        {
            if (state->tailId == id)
                state->tail.reset();
            done.complete();
        }
    };

    template<typename T>
    static QCoro::Task<T> chain(std::shared_ptr<State> state, std::optional<SharedFuture<void>> previous,
                                Completer<void> done, quint64 id, std::function<QCoro::Task<T>()> action)
    {
        if (previous)
            co_await *previous;
        Finish finish{state, done, id};
        co_return co_await action();
    }

    std::shared_ptr<State> m_state;
};
