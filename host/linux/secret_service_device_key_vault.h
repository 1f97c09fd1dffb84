#pragma once

#include "core/errors.h"
#include "linux/device_key_vault.h"
#include "platform/secret_service_client.h"

// The Secret Service did not answer a device-key call: a refused or
// unanswered prompt, a keyring that stays locked, or no service at all.
class KeyringDeclined : public StateError
{
public:
    KeyringDeclined(SecretServiceStatus status, QString reason);
    SecretServiceStatus status() const { return m_status; }
    const QString &reason() const { return m_reason; }

private:
    SecretServiceStatus m_status;
    QString m_reason;
};

// The device key as a Secret Service item of this user (the login keyring).
// Every call that the keyring does not answer throws KeyringDeclined.
class SecretServiceDeviceKeyVault : public DeviceKeyVault
{
public:
    explicit SecretServiceDeviceKeyVault(SecretServiceClient &service);

    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<bool> storeNew(QByteArray key) override;

    static SecretServiceItem item();

private:
    SecretServiceClient &m_service;
};
