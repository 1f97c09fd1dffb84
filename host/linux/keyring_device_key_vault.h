#pragma once

#include "linux/device_key_vault.h"

class FileDeviceKeyVault;

// The device key in the keyring, with the private file standing in for it.
// A key in the file comes first: it is there because the keyring did not
// take it, and stays the key from then on. Otherwise the keyring's key is
// used or a new one stored there; when the keyring refuses (its prompt
// cancelled or dismissed), does not answer in time or is missing, the file
// takes the key, as when no keyring runs, and the cause is logged once. The
// Secret Service asks nothing more in that run.
class KeyringDeviceKeyVault : public DeviceKeyVault
{
public:
    KeyringDeviceKeyVault(std::unique_ptr<DeviceKeyVault> keyring, std::unique_ptr<FileDeviceKeyVault> file);
    ~KeyringDeviceKeyVault() override;

    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<bool> storeNew(QByteArray key) override;

private:
    void keyringDeclined(const QString &status);
    void keptIn(const QString &where);

    std::unique_ptr<DeviceKeyVault> m_keyring;
    std::unique_ptr<FileDeviceKeyVault> m_file;
    bool m_keyringOut = false;
    bool m_placeLogged = false;
};
