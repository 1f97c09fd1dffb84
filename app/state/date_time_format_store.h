#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the date and time format are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class DateTimeFormatStore
{
public:
    explicit DateTimeFormatStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("DateTimeFormatStore.init"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
