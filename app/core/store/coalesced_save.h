#pragma once

#include "core/async/async.h"
#include "core/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

// A save that writes what memory holds when it runs, queued on the store
// skeleton: while one is queued and has not started, later requests share
// it (it will write their changes too) instead of queuing another; once it
// has started, a new request queues a save of its own. Every caller gets the
// outcome of the save that covers it.
class CoalescedSave
{
public:
    QCoro::Task<void> request(StoreSkeleton &skeleton, std::function<QCoro::Task<void>()> persist)
    {
        if (!m_queued || *m_queued->started) {
            auto started = std::make_shared<bool>(false);
            SharedFuture<void> future = Async::share(skeleton.run<void>(
                [started, persist = std::move(persist)]() -> QCoro::Task<void> {
                    // From here on a new change needs a save of its own.
                    *started = true;
                    co_await persist();
                }));
            m_queued = Queued{future, started};
        }
        return await(m_queued->future);
    }

private:
    static QCoro::Task<void> await(SharedFuture<void> future) { co_await future; }

    struct Queued
    {
        SharedFuture<void> future;
        std::shared_ptr<bool> started;
    };
    std::optional<Queued> m_queued;
};
