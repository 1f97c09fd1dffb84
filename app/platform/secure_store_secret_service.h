#pragma once

#include "platform/secure_store_key_source.h"

// The master key as an item of the session's Secret Service (GNOME Keyring,
// KWallet), in its default collection, found by the application's name and
// the store file's path. Available only when a session bus is reachable and
// the service answers a lookup.
class SecureStoreSecretService : public SecureStoreKeySource
{
public:
    explicit SecureStoreSecretService(QString storeFilePath);

    Kind kind() const override { return Kind::SecretService; }
    QString logName() const override { return QStringLiteral("secret_service"); }
    bool isAvailable() override;
    std::optional<SecretBuffer> load() override;
    SecretBuffer create() override;

private:
    QString m_storeFilePath;
    std::optional<bool> m_available;
};
