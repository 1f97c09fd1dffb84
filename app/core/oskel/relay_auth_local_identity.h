#pragma once

#include "core/relay/relay_auth_identity_source.h"

#include <functional>

class IdentityStore;

// Who this device is to relay authentication: the local identity's user id
// and the registration's local device id. The registration sends through the
// authenticated relay, so it is built after relay authentication and is
// reached through `localDeviceId` (its `ensureLocalDeviceId`).
class RelayAuthLocalIdentity : public RelayAuthIdentitySource
{
public:
    using LocalDeviceId = std::function<QCoro::Task<qint64>()>;

    RelayAuthLocalIdentity(IdentityStore &identity, LocalDeviceId localDeviceId)
        : m_identity(identity), m_localDeviceId(std::move(localDeviceId))
    {
    }
    QString localUserId() override;
    QCoro::Task<qint64> ensureLocalDeviceId() override;

private:
    IdentityStore &m_identity;
    LocalDeviceId m_localDeviceId;
};
