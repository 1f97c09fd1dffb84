/*
 * Decides whether a retry needs the helper restarted first, and runs that restart through a single
 * flight which copies of the object share.
 */
#include "core/oskel/helper_restarts.h"

#include "core/errors.h"
#include "core/log.h"

HelperRestarts::HelperRestarts(Process process) : d(std::make_shared<State>(State{std::move(process), {}})) { }

quint64 HelperRestarts::generation() const
{
    return d->process.restartGeneration ? d->process.restartGeneration() : 0;
}

bool HelperRestarts::shouldRestart(std::optional<quint64> failedAt) const
{
    const Process &process = d->process;
    if (!process.isConfigured || !process.restart || !process.isConfigured())
        return false;
    // Tested before the generations, which may already differ because of the very restart that
    // should be joined.
    if (d->running.isRunning())
        return true;
    // A try that failed at generation 3 asks for a restart while the count is still 3, and no
    // longer once it is 4.
    return failedAt && process.restartGeneration && *failedAt == process.restartGeneration();
}

QCoro::Task<void> HelperRestarts::restart(QString tag)
{
    // The state outlives this object while the restart runs.
    const std::shared_ptr<State> state = d;
    try {
        co_await state->running.run(state->process.restart);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        OskelLog::debug(OskelLog::Area::Engine, tag, QStringLiteral("helper_restart"), QStringLiteral("failed"));
    }
}
