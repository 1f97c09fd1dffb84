/*
 * Answers relay authentication with the identity store's public id and a device id awaited from a
 * callback.
 */
#include "core/oskel/relay_auth_local_identity.h"

#include "features/identity/identity_store.h"

QString RelayAuthLocalIdentity::localUserId()
{
    return m_identity.publicId();
}

QCoro::Task<qint64> RelayAuthLocalIdentity::ensureLocalDeviceId()
{
    // The copy lives in the coroutine frame, so the callable outlasts any suspension.
    const LocalDeviceId localDeviceId = m_localDeviceId;
    co_return co_await localDeviceId();
}
