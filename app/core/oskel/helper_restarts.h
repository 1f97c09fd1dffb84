#pragma once

#include "core/async/async.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The helper-process restarts that retries ask for. A failed try remembers
// the restart generation it failed under (generation()); before the next
// try the helper is restarted only when nothing has restarted it since, so
// that many retries failing together restart it once. A restart under way
// is joined instead of started again. A restart fails every request pending
// in the helper (other sends, mailbox decrypts), which is why it is kept
// this rare.
//
// Copies share one state: the outbox and the attachment sends hand theirs
// the same restarts, so either joins a restart the other began.
class HelperRestarts
{
public:
    // The helper process as the retries see it.
    struct Process
    {
        // The helper's runtime and archive are both found.
        std::function<bool()> isConfigured;
        // The count of restarts begun so far.
        std::function<quint64()> restartGeneration;
        std::function<QCoro::Task<void>()> restart;
    };

    HelperRestarts(Process process); // NOLINT(google-explicit-constructor): a process is its restarts

    // The restart generation now: what a failed try remembers (0 when the
    // process tells none).
    quint64 generation() const;
    // Whether a retry after a try that failed under `failedAt` restarts (or
    // joins a restart of) the helper first: the helper is configured, and a
    // restart is under way or none has begun since. A try that did not fail
    // in this run of the program (none) meets a helper started since.
    bool shouldRestart(std::optional<quint64> failedAt) const;
    // Joins the restart under way or begins one, and waits for it. A failed
    // restart is logged under `tag` and not raised (a retry follows anyway);
    // CancelledError passes.
    QCoro::Task<void> restart(QString tag);

private:
    struct State
    {
        Process process;
        SingleFlight<void> running;
    };
    std::shared_ptr<State> d;
};
