/*
 * Admits transfer jobs, runs a limited number at once and queues the rest. A job enters through
 * admit, which starts it, queues it or throws; when it ends, runJob frees its slot and drain
 * starts the next one. Suspending closes admission, fails the queue and waits for the running
 * jobs. The coroutines hold the shared State by value, so it stays alive while they run, even
 * without the limiter.
 */
#include "core/attachments/attachment_work_limiter.h"

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/attachments/attachment_limits.h"
#include "core/errors.h"

#include <deque>
#include <optional>

struct AttachmentWorkLimiter::State
{
    explicit State(int maximumConcurrent) : maximumConcurrent(maximumConcurrent) { }

    const int maximumConcurrent;
    std::deque<Job> queue;
    int running = 0;
    // The sum of the weights in `queue`; each change of the queue must adjust it too.
    qint64 queuedBytes = 0;
    bool accepting = true;
    // Completed when running drops to 0 after a suspension found work.
    std::optional<Completer<void>> drainWaiter;
    // The started tasks run here, so the owner can see them through.
    TaskScope scope{QStringLiteral("AttachmentWork")};
};

namespace {

using State = AttachmentWorkLimiter::State;
using Job = AttachmentWorkLimiter::Job;

[[noreturn]] void refuse(const char *code)
{
    throw AttachmentLimitException(QString::fromLatin1(code));
}

void start(const std::shared_ptr<State> &s, Job job);

// Starts waiting tasks, strictly in arrival order, while slots are free.
void drain(const std::shared_ptr<State> &s)
{
    while (s->accepting && s->running < s->maximumConcurrent && !s->queue.empty()) {
        // The job and its weight leave the queue before the start, because a started task may run
        // at once and reach these same fields.
        Job job = std::move(s->queue.front());
        s->queue.pop_front();
        s->queuedBytes -= job.weight;
        start(s, std::move(job));
    }
}

QCoro::Task<void> runJob(std::shared_ptr<State> s, Job job)
{
    // The job completes its caller's completion, whose waiter resumes from
    // the event loop: after the counters below have moved on.
    co_await job.run();
    // The slot is freed before drain looks for one. During a suspension drain starts nothing, as
    // `accepting` is false.
    --s->running;
    if (s->running == 0 && s->drainWaiter) {
        s->drainWaiter->complete();
        s->drainWaiter.reset();
    }
    drain(s);
}

void start(const std::shared_ptr<State> &s, Job job)
{
    // Counted before the work's first wait.
    ++s->running;
    s->scope.start(runJob(s, std::move(job)), QStringLiteral("transfer"));
}

QCoro::Task<void> awaitDrain(SharedFuture<void> drained)
{
    co_await drained;
}

QCoro::Task<void> suspendNow(std::shared_ptr<State> s)
{
    // Closed before the waiting jobs fail, so a caller that tries again is refused instead of
    // refilling the queue.
    s->accepting = false;
    std::deque<Job> waiting = std::move(s->queue);
    // A moved-from deque has no promised content; clearing makes it empty for certain.
    s->queue.clear();
    s->queuedBytes = 0;
    for (Job &job : waiting)
        job.fail(std::make_exception_ptr(AttachmentLimitException(QStringLiteral("transfer_suspended"))));
    if (s->running == 0)
        co_return;
    // A second suspension during the wait shares this completer. After a timeout it stays in place
    // until the last running job completes it.
    if (!s->drainWaiter)
        s->drainWaiter.emplace();
    co_await Async::withDeadline(awaitDrain(s->drainWaiter->future()), AttachmentWorkLimiter::kDrainTimeoutMilliseconds,
                                 QStringLiteral("Attachment work did not finish draining in time."));
}

} // namespace

AttachmentWorkLimiter::AttachmentWorkLimiter(int maximumConcurrent) : d(std::make_shared<State>(maximumConcurrent)) { }

AttachmentWorkLimiter::~AttachmentWorkLimiter() = default;

void AttachmentWorkLimiter::admit(Job job)
{
    if (!d->accepting)
        refuse("transfer_suspended");
    if (job.weight < 0 || job.weight > kMaxQueuedBytes)
        refuse("transfer_weight_rejected");
    if (d->running < d->maximumConcurrent) {
        start(d, std::move(job));
        return;
    }
    // Subtracting avoids overflow, as both values lie within 0 to the maximum. With 40 MiB queued,
    // 24 MiB are left, so a job of 30 MiB is refused.
    if (d->queue.size() >= size_t(kMaxQueued) || job.weight > kMaxQueuedBytes - d->queuedBytes)
        refuse("transfer_backpressure");
    d->queuedBytes += job.weight;
    d->queue.push_back(std::move(job));
}

QCoro::Task<void> AttachmentWorkLimiter::suspendAndDrain()
{
    return suspendNow(d);
}

void AttachmentWorkLimiter::resume()
{
    if (d->running > 0)
        throw StateError(QStringLiteral("Attachment work has not finished draining."));
    // Nothing has to be started here: the suspension emptied the queue, and admit has refused jobs
    // since.
    d->accepting = true;
}

int AttachmentWorkLimiter::maximumConcurrent() const
{
    return d->maximumConcurrent;
}

int AttachmentWorkLimiter::running() const
{
    return d->running;
}

int AttachmentWorkLimiter::queued() const
{
    return int(d->queue.size());
}

qint64 AttachmentWorkLimiter::queuedBytes() const
{
    return d->queuedBytes;
}

bool AttachmentWorkLimiter::isAccepting() const
{
    return d->accepting;
}
