/*
 * Runs a task for its effects alone and turns a failure into a debug log line carrying the error's
 * type.
 */
#include "core/async/async.h"

#include "core/log.h"

namespace Async {

QCoro::Task<void> logged(QCoro::Task<void> task, QString tag, QString event)
{
    try {
        co_await std::move(task);
    } catch (const CancelledError &) {
        // Its owner went away: not a failure.
    } catch (...) {
        const ErrorDescription description = describeError(std::current_exception());
        OskelLog::debug(OskelLog::Area::Main, tag, event + QStringLiteral(" failed type=") + OskelLog::safe(description.type),
                        QStringLiteral("failure"));
    }
}

void startLogged(QCoro::Task<void> task, QString tag, QString event)
{
    // The returned task is discarded: QCoro coroutines start eagerly and run on after their Task
    // object is destroyed.
    logged(std::move(task), std::move(tag), std::move(event));
}

} // namespace Async
