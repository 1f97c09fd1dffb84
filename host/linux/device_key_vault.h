#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

// Where the device key's private half is kept, sealed by the OS: the Secret
// Service when one answers on the session bus, otherwise a private file in
// the host's state directory. Its calls never block the event loop: the
// keyring may wait for the user to answer a prompt.
class DeviceKeyVault
{
public:
    static inline const QString kKeyName = QStringLiteral("the_oskel_relay_auth_p256_v1");

    virtual ~DeviceKeyVault() = default;

    // The stored key bytes; absent when no key is stored. A stored key that
    // cannot be read throws StateError: it is never used nor replaced.
    virtual QCoro::Task<std::optional<QByteArray>> load() = 0;
    // Stores a new key; false when a key is stored already (it is kept).
    // Other failures throw StateError.
    virtual QCoro::Task<bool> storeNew(QByteArray key) = 0;

    // The Secret Service, with the file in `stateDirectory` behind it (see
    // KeyringDeviceKeyVault).
    static std::unique_ptr<DeviceKeyVault> choose(const QString &stateDirectory);
};
