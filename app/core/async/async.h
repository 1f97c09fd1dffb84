#pragma once

#include "core/async/clock.h"
#include "core/async/completer.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>
#include <functional>

namespace Async {

// Waits `milliseconds` on the process clock.
inline QCoro::Task<void> delay(qint64 milliseconds)
{
    co_await Clock::instance().sleep(milliseconds);
}

// Runs `task` to completion without waiting for it: a failure is caught and
// logged as "[tag] <event> failed category=<word>" (never the failure's text,
// which may carry content).
void startLogged(QCoro::Task<void> task, QString tag, QString event);
// Awaits `task` and logs its failure as startLogged does; never fails.
QCoro::Task<void> logged(QCoro::Task<void> task, QString tag, QString event);

namespace detail {
template<typename T>
QCoro::Task<void> feed(QCoro::Task<T> task, Completer<T> completer)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            completer.complete();
        } else {
            completer.complete(co_await std::move(task));
        }
    } catch (...) {
        completer.completeError(std::current_exception());
    }
}

// Awaits a future's completion without taking its value or failure.
template<typename T>
struct Completion
{
    SharedFuture<T> future;
    bool await_ready() const noexcept { return future.await_ready(); }
    void await_suspend(std::coroutine_handle<> handle) { future.await_suspend(handle); }
    void await_resume() const noexcept { }
};

// Completes `settled` once `future` has, either way.
template<typename T>
QCoro::Task<void> settle(SharedFuture<T> future, Completer<void> settled)
{
    co_await Completion<T>{std::move(future)};
    settled.complete();
}

// Fails `completer` with TimeoutError(message) unless it completes within
// `milliseconds`; once it has, the wait is called off (no timer is left to
// run out the deadline, and the result is not held until then).
template<typename T>
QCoro::Task<void> expire(qint64 milliseconds, Completer<T> completer, QString message)
{
    Completer<void> settled;
    settle(completer.future(), settled);
    if (co_await Clock::instance().sleepUnless(milliseconds, settled.future()))
        completer.completeError(std::make_exception_ptr(TimeoutError(message)));
}
} // namespace detail

// Turns a task into a shared future that many can await.
template<typename T>
SharedFuture<T> share(QCoro::Task<T> task)
{
    Completer<T> completer;
    detail::feed(std::move(task), completer);
    return completer.future();
}

// Awaits `task` for at most `milliseconds`; afterwards TimeoutError(message).
// The task itself runs on (it cannot be stopped from outside), its late
// result is dropped.
template<typename T>
QCoro::Task<T> withDeadline(QCoro::Task<T> task, qint64 milliseconds, QString message = QStringLiteral("Future not completed"))
{
    Completer<T> completer;
    detail::feed(std::move(task), completer);
    if (!completer.isCompleted())
        detail::expire(milliseconds, completer, message);
    co_return co_await completer.future();
}

// Runs a nested event loop until `task` finishes and returns its result or
// rethrows its failure (QCoro's own waitFor loses failures). For tests, the
// devtool and start-up code that has no caller to return to.
template<typename T>
T waitFor(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool running = true;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    std::exception_ptr error;
    auto runner = [](QCoro::Task<T> inner, QEventLoop &loop, bool &running, auto &result,
                     std::exception_ptr &error) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                result.emplace();
            } else {
                result.emplace(co_await std::move(inner));
            }
        } catch (...) {
            error = std::current_exception();
        }
        running = false;
        loop.quit();
    };
    auto wrapper = runner(std::move(task), loop, running, result, error);
    if (running)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace Async

// Work that must not run twice at once: while one run is in flight, later
// callers await its outcome instead of starting another.
template<typename T>
class SingleFlight
{
public:
    bool isRunning() const { return m_running.isValid() && !m_running.isDone(); }

    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start)
    {
        // A finished run is forgotten: the next caller starts afresh.
        if (!isRunning())
            m_running = Async::share(start());
        auto future = m_running;
        if constexpr (std::is_void_v<T>)
            co_await future;
        else
            co_return co_await future;
    }

private:
    SharedFuture<T> m_running;
};

// A counter that invalidates work started before a suspension or reset:
// take a token before waiting, check it afterwards.
class GenerationCounter
{
public:
    quint64 current() const { return m_generation; }
    quint64 advance() { return ++m_generation; }
    bool isCurrent(quint64 token) const { return token == m_generation; }

private:
    quint64 m_generation = 0;
};
