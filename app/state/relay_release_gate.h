#pragma once

#include "state/stand_in_calls.h"

// Placeholder until the relay settings are checked: every build passes.
class RelayReleaseGate
{
public:
    explicit RelayReleaseGate(StandInCalls &calls) : m_calls(calls) { }
    void enforceForCurrentBuild()
    {
        m_calls.record(QStringLiteral("RelayReleaseGate.enforceForCurrentBuild"));
    }

private:
    StandInCalls &m_calls;
};
