#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Who this device is: the local user identifier and the local device
// identifier (made and kept on first request).
class RelayAuthIdentitySource
{
public:
    virtual ~RelayAuthIdentitySource() = default;
    virtual QString localUserId() = 0;
    virtual QCoro::Task<qint64> ensureLocalDeviceId() = 0;
};
