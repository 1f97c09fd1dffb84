#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>

// Reloads the chat, message and unread stores from disk together, one
// refresh at a time: a caller that comes while a refresh runs waits for that
// refresh and shares its outcome. The stores merge what they read with their
// own changes. Suspended while the stored data is replaced; then a refresh
// does nothing until refreshes are resumed.
class ConversationRefreshService
{
public:
    ConversationRefreshService() = delete;

    using Reload = std::function<QCoro::Task<void>()>;

    static QCoro::Task<void> refreshFromDisk();
    // Stops further refreshes and waits for the one in flight (its failure
    // reaches this caller too).
    static QCoro::Task<void> suspendAndDrain();
    static bool isSuspended();
    static void resumeRefreshes();

    // The reloads a refresh runs, strictly in this order; the first failure
    // stops the sequence.
    static QList<Reload> standardReloads();
    // Replaces the reloads (an empty list restores the standard ones).
    static void setReloadsForTests(QList<Reload> reloads);
    static void resetForTests();
};
