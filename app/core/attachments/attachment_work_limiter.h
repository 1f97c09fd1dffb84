#pragma once

#include "core/async/completer.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>

// A bounded admission queue for attachment transfer work. At most
// `maximumConcurrent` tasks run at once; others wait in arrival order, at
// most 8 of them and 64 MiB of declared weight (running tasks do not count).
// Refusals are AttachmentLimitException: "transfer_suspended" while
// suspended, "transfer_weight_rejected" for a weight outside 0..64 MiB,
// "transfer_backpressure" when the queue is full. Errors of the work itself
// reach the caller unchanged, whether it ran at once or waited.
//
// Used on the event loop only; the counters change only between waits, so
// two callers can never both take the last free slot.
class AttachmentWorkLimiter
{
public:
    static constexpr int kMaxQueued = 8;
    static constexpr qint64 kMaxQueuedBytes = 67108864;
    static constexpr qint64 kDrainTimeoutMilliseconds = 60000;

    explicit AttachmentWorkLimiter(int maximumConcurrent);
    ~AttachmentWorkLimiter();
    AttachmentWorkLimiter(const AttachmentWorkLimiter &) = delete;
    AttachmentWorkLimiter &operator=(const AttachmentWorkLimiter &) = delete;

    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> work, qint64 weight)
    {
        Completer<T> completer;
        Job job;
        job.weight = weight;
        job.run = [work = std::move(work), completer]() { return feed(work, completer); };
        job.fail = [completer](std::exception_ptr error) mutable { completer.completeError(std::move(error)); };
        // Refuses (throws) before anything is started or queued.
        admit(std::move(job));
        if constexpr (std::is_void_v<T>)
            co_await completer.future();
        else
            co_return co_await completer.future();
    }

    // Stops admitting work and fails every waiting task with
    // "transfer_suspended"; completes once no task runs any more, or fails
    // with TimeoutError after 60 seconds (the tasks themselves go on).
    QCoro::Task<void> suspendAndDrain();
    // Admits work again; StateError "Attachment work has not finished
    // draining." while a task still runs (the limiter stays suspended).
    void resume();

    int maximumConcurrent() const;
    int running() const;
    int queued() const;
    qint64 queuedBytes() const;
    bool isAccepting() const;

    struct Job
    {
        qint64 weight = 0;
        // Runs the work and completes the caller's completion; never fails.
        std::function<QCoro::Task<void>()> run;
        // Fails the caller's completion without running the work.
        std::function<void(std::exception_ptr)> fail;
    };
    struct State;

private:
    template<typename T>
    static QCoro::Task<void> feed(std::function<QCoro::Task<T>()> work, Completer<T> completer)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await work();
                completer.complete();
            } else {
                completer.complete(co_await work());
            }
        } catch (...) {
            completer.completeError(std::current_exception());
        }
    }

    void admit(Job job);

    std::shared_ptr<State> d;
};
