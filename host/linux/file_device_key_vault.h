#pragma once

#include "linux/device_key_vault.h"

// The device key in a 0600 file of this user, opened without following links.
class FileDeviceKeyVault : public DeviceKeyVault
{
public:
    explicit FileDeviceKeyVault(QString path);

    std::optional<QByteArray> load() override;
    bool storeNew(const QByteArray &key) override;

    const QString &path() const { return m_path; }

private:
    QString m_path;
};
