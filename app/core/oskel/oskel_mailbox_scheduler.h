#pragma once

#include "core/oskel/oskel_mailbox_sync_service.h"

#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ConversationConnectionState;
class TaskScope;

// When the next automatic pass runs and what the connection banner shows:
// 2 s after a clean pass, 15 s after a page with malformed envelopes, and
// after transient failures with an exponential back-off (2 s doubled, at
// most 120 s, plus up to 20 % jitter); the ninth transient failure in a row
// interrupts polling, and a rejected device or a permanent failure halts it
// until the user retries. Its state is the service's.
class OskelMailboxScheduler
{
public:
    using Poll = std::function<QCoro::Task<void>()>;

    OskelMailboxScheduler(std::shared_ptr<OskelMailboxSyncService::State> state, ConversationConnectionState *banner,
                          TaskScope &scope, const OskelMailboxSyncService::Timing &timing, Poll poll);

    // An automatic pass ended with `result`, or failed with `failure`.
    void passEnded(const OskelMailboxSyncResult &result);
    void passFailed(std::exception_ptr failure);

    // Polling starts, stops for now, or goes on after a pause: false when
    // it stays halted or interrupted (the banner says which).
    void began();
    void paused();
    bool resumed();
    // No timer pending.
    void cancelTimer();

    static qint64 transientDelayMs(int retryCount, std::optional<qint64> retryAfterMs, double unit);

private:
    void scheduleNext(qint64 delayMs);
    void retryTransient(std::optional<qint64> retryAfterMs);
    void halt();

    std::shared_ptr<OskelMailboxSyncService::State> d;
    ConversationConnectionState *m_banner;
    TaskScope &m_scope;
    const OskelMailboxSyncService::Timing &m_timing;
    Poll m_poll;
};
