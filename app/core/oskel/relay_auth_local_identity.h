#pragma once

#include "core/relay/relay_auth_identity_source.h"

class IdentityStore;
class OskelStore;

// Who this device is to relay authentication: the local identity's user id
// and the registration's local device id.
class RelayAuthLocalIdentity : public RelayAuthIdentitySource
{
public:
    RelayAuthLocalIdentity(IdentityStore &identity, OskelStore &registration)
        : m_identity(identity), m_registration(registration)
    {
    }
    QString localUserId() override;
    QCoro::Task<qint64> ensureLocalDeviceId() override;

private:
    IdentityStore &m_identity;
    OskelStore &m_registration;
};
