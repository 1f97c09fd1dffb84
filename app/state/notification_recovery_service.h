#pragma once

#include <QCoro/QCoroTask>

// Placeholder until notifications exist: there are no wakes to recover.
class NotificationRecoveryService
{
public:
    NotificationRecoveryService() = delete;
    static QCoro::Task<void> reconcile() { co_return; }
};
