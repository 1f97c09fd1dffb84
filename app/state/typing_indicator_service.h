#pragma once

#include "state/stand_in_calls.h"

// Placeholder until typing indicators flow: init() observes nothing.
class TypingIndicatorService
{
public:
    explicit TypingIndicatorService(StandInCalls &calls) : m_calls(calls) { }
    void init()
    {
        m_calls.record(QStringLiteral("TypingIndicatorService.init"));
    }

private:
    StandInCalls &m_calls;
};
