#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until notifications exist: there are no wakes to recover.
class NotificationRecoveryService
{
public:
    explicit NotificationRecoveryService(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> reconcile()
    {
        m_calls.record(QStringLiteral("NotificationRecoveryService.reconcile"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
