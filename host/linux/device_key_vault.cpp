#include "linux/device_key_vault.h"

#include "linux/file_device_key_vault.h"
#include "linux/keyring_device_key_vault.h"
#include "linux/secret_service_device_key_vault.h"

#include <QDir>

std::unique_ptr<DeviceKeyVault> DeviceKeyVault::choose(const QString &stateDirectory)
{
    return std::make_unique<KeyringDeviceKeyVault>(
        std::make_unique<SecretServiceDeviceKeyVault>(SecretServiceClient::instance()),
        std::make_unique<FileDeviceKeyVault>(QDir(stateDirectory).filePath(kKeyName + QStringLiteral(".key"))));
}
