#pragma once

#include "core/errors.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace Async {

namespace detail {
template<typename R>
struct OffLoopOutcome
{
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
};
} // namespace detail

// Runs pure CPU work (encoding, sealing, parsing large values) on the
// global thread pool and resumes on the event loop with its result; a
// failure in the work is rethrown here. `work` must own everything it
// touches: capture values, never `this` or references to loop-side state.
//
// Once the application is gone or closing down there is no pool to run the
// work and no loop to come back to: the work does not run and the caller
// fails with CancelledError. The same holds for work the pool drops unrun;
// its future ends without an outcome, which is never read.
template<typename F>
auto offLoop(F work) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    using Outcome = detail::OffLoopOutcome<R>;
    if (!QCoreApplication::instance() || QCoreApplication::closingDown())
        throw CancelledError();
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                outcome.value = true;
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    // Awaited as a plain completion: reading the result of a future that
    // ended without one is undefined.
    co_await QFuture<void>(future);
    if (future.isCanceled() || future.resultCount() == 0)
        throw CancelledError();
    Outcome outcome = future.takeResult();
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}

} // namespace Async
