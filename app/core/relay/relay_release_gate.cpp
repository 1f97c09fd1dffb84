/*
 * Reduces the legacy credential setting to a flag at construction and throws from the start-up
 * check when that flag is set.
 */
#include "core/relay/relay_release_gate.h"

#include "core/errors.h"
#include "oskel_config.h"

RelayReleaseGate::RelayReleaseGate() : RelayReleaseGate(QString::fromUtf8(OSKEL_LEGACY_RELAY_CREDENTIAL))
{
}

// A setting of nothing but white space counts as not configured.
RelayReleaseGate::RelayReleaseGate(const QString &legacyCredential)
    : m_legacyCredentialConfigured(!legacyCredential.trimmed().isEmpty())
{
}

void RelayReleaseGate::enforceForCurrentBuild() const
{
    enforce(m_legacyCredentialConfigured);
}

void RelayReleaseGate::enforce(bool legacyCredentialConfigured)
{
    if (legacyCredentialConfigured)
        throw StateError(QStringLiteral("Release rejected: a legacy shared relay credential was configured."));
}
