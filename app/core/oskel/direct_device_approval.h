#pragma once

#include "core/errors.h"
#include "core/oskel/oskel_models.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <optional>

// Placeholder until device trust is recorded: the relay directory is never
// asked, so a lookup fails as with an unavailable directory, and nothing
// can be approved.
class DirectDeviceApproval
{
public:
    explicit DirectDeviceApproval(StandInCalls &calls) : m_calls(calls) { }

    QCoro::Task<OskelDeviceIdentity> lookup(OskelAddress address)
    {
        Q_UNUSED(address);
        m_calls.record(QStringLiteral("DirectDeviceApproval.lookup"));
        throw StateError(QStringLiteral("The contact directory is unavailable."));
        co_return OskelDeviceIdentity{};
    }

    QCoro::Task<void> approve(OskelDeviceIdentity identity, OskelAddress localAddress,
                              std::optional<QString> expectedCommitment = std::nullopt)
    {
        Q_UNUSED(identity);
        Q_UNUSED(localAddress);
        Q_UNUSED(expectedCommitment);
        m_calls.record(QStringLiteral("DirectDeviceApproval.approve"));
        throw StateError(QStringLiteral("Device approval is not available."));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
