#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the typing-indicator switch are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class TypingIndicatorsStore
{
public:
    explicit TypingIndicatorsStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("TypingIndicatorsStore.init"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
