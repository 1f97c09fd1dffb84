#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// Where the device key's private half is kept, sealed by the OS: the Secret
// Service when one answers on the session bus, otherwise a private file in
// the host's state directory. Chosen once at start.
class DeviceKeyVault
{
public:
    static inline const QString kKeyName = QStringLiteral("the_oskel_relay_auth_p256_v1");

    virtual ~DeviceKeyVault() = default;

    // The stored key bytes; absent when no key is stored. A stored key that
    // cannot be read throws StateError: it is never used nor replaced.
    virtual std::optional<QByteArray> load() = 0;
    // Stores a new key; false when a key is stored already (it is kept).
    // Other failures throw StateError.
    virtual bool storeNew(const QByteArray &key) = 0;

    // The Secret Service when one answers, else the file in `stateDirectory`.
    static std::unique_ptr<DeviceKeyVault> choose(const QString &stateDirectory);
};
