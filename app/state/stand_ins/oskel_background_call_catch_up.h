#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until calls exist: there are no pending call wake-ups.
class OskelBackgroundCallCatchUp
{
public:
    explicit OskelBackgroundCallCatchUp(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> reconcilePending()
    {
        m_calls.record(QStringLiteral("OskelBackgroundCallCatchUp.reconcilePending"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
