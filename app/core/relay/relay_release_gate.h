#pragma once

#include <QString>

// The start-up guard against a build configured with a legacy shared relay
// credential (the CMake setting OSKEL_LEGACY_RELAY_CREDENTIAL, empty in a
// release build). The start-up runs it right after the storage root is set
// up; a refusal stops the start.
class RelayReleaseGate
{
public:
    // The build's own setting.
    RelayReleaseGate();
    // Another setting, for tests.
    explicit RelayReleaseGate(const QString &legacyCredential);

    // Refuses when the setting, trimmed, is not empty.
    void enforceForCurrentBuild() const;
    // Throws StateError("Release rejected: a legacy shared relay credential
    // was configured.") when `legacyCredentialConfigured`.
    static void enforce(bool legacyCredentialConfigured);

private:
    // Only whether one is configured is kept, never the credential.
    bool m_legacyCredentialConfigured = false;
};
