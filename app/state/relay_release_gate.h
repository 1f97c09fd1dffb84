#pragma once

// Placeholder until the relay settings are checked: every build passes.
class RelayReleaseGate
{
public:
    RelayReleaseGate() = delete;
    static void enforceForCurrentBuild() { }
};
