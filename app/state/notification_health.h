#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the notification health counters are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class NotificationHealth
{
public:
    explicit NotificationHealth(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("NotificationHealth.init"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
