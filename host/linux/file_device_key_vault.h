#pragma once

#include "linux/device_key_vault.h"

// The device key in a 0600 file of this user, opened without following links.
class FileDeviceKeyVault : public DeviceKeyVault
{
public:
    explicit FileDeviceKeyVault(QString path);

    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<bool> storeNew(QByteArray key) override;

    const QString &path() const { return m_path; }

private:
    // A local file never waits for anyone: both run at once.
    std::optional<QByteArray> loadNow();
    bool storeNewNow(const QByteArray &key);

    QString m_path;
};
