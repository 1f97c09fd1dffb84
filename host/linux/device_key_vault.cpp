#include "linux/device_key_vault.h"

#include "core/log.h"
#include "linux/file_device_key_vault.h"
#include "linux/secret_service_device_key_vault.h"

#include <QDir>

std::unique_ptr<DeviceKeyVault> DeviceKeyVault::choose(const QString &stateDirectory)
{
    if (SecretServiceDeviceKeyVault::isAvailable()) {
        OskelLog::debug(OskelLog::Area::Host, QStringLiteral("HostKey"),
                        QStringLiteral("Device key kept by the Secret Service"), QStringLiteral("secret_service"));
        return std::make_unique<SecretServiceDeviceKeyVault>();
    }
    OskelLog::debug(OskelLog::Area::Host, QStringLiteral("HostKey"), QStringLiteral("Device key kept in a private file"),
                    QStringLiteral("file"));
    return std::make_unique<FileDeviceKeyVault>(QDir(stateDirectory).filePath(kKeyName + QStringLiteral(".key")));
}
