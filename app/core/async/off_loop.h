#pragma once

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
template<typename F>
auto offLoop(F work) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto future = QtConcurrent::run([work = std::move(work)]() mutable {
        detail::OffLoopOutcome<R> outcome;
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
    detail::OffLoopOutcome<R> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}

} // namespace Async
