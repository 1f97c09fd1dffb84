#pragma once

#include "linux/device_key_vault.h"

// The device key as a Secret Service item of this user (the login keyring).
class SecretServiceDeviceKeyVault : public DeviceKeyVault
{
public:
    std::optional<QByteArray> load() override;
    bool storeNew(const QByteArray &key) override;

    // True when a Secret Service is running or can be started on the
    // session bus.
    static bool isAvailable();
};
