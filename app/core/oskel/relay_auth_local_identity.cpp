#include "core/oskel/relay_auth_local_identity.h"

#include "features/identity/identity_store.h"
#include "core/oskel/oskel_store.h"

QString RelayAuthLocalIdentity::localUserId()
{
    return m_identity.publicId();
}

QCoro::Task<qint64> RelayAuthLocalIdentity::ensureLocalDeviceId()
{
    co_return co_await m_registration.ensureLocalDeviceId();
}
