#pragma once

#include "core/async/async.h"
#include "core/async/completer.h"
#include "core/oskel/oskel_mailbox_sync_service.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <functional>
#include <optional>

// The service's state, shared with the work it starts (timers, receipts)
// so that work outliving the service finds it gone.
struct OskelMailboxSyncService::State
{
    bool initialized = false;
    bool active = false;
    bool syncing = false;
    bool suspended = false;
    bool suppressReceipts = false;
    bool halted = false;
    bool interrupted = false;
    int retryCount = 0;
    quint64 pollGeneration = 0;
    bool timerPending = false;
    std::optional<qint64> lastScheduledDelayMs;
    std::optional<SharedFuture<OskelMailboxSyncResult>> runningPass;
    SingleFlight<void> userRefresh;
    std::optional<QString> requestRevisionKey;
    OskelMailboxSyncResult lastResult;
    // Peers with a session built by this service in this run, and the
    // delivered receipts sent (oldest first, at most 1000).
    QSet<QString> sessionReady;
    // The session set-up running for a peer, which its other receipts await.
    QHash<QString, SharedFuture<bool>> sessionBuilds;
    QStringList sentReceiptOrder;
    QSet<QString> sentReceipts;
    QList<SharedFuture<void>> receipts;
    std::function<void(ChatMessagePtr)> storedObserver;
    std::function<void(const PageTimings &)> timingObserver;
};
