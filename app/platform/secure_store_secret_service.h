#pragma once

#include "platform/secure_store_key_source.h"

class SecretServiceClient;

// The master key as an item of the session's Secret Service (GNOME Keyring,
// KWallet), in its default collection, found by the application's name and
// the store file's path. Available when the service answers a lookup. Every
// call runs off the event loop under the service's time limit; a keyring
// that refuses or does not answer the new key's prompt declines it, so a
// new store takes the key file instead.
class SecureStoreSecretService : public SecureStoreKeySource
{
public:
    explicit SecureStoreSecretService(QString storeFilePath);
    SecureStoreSecretService(QString storeFilePath, SecretServiceClient &service);

    Kind kind() const override { return Kind::SecretService; }
    QString logName() const override { return QStringLiteral("secret_service"); }
    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<std::optional<SecretBuffer>> load() override;
    QCoro::Task<SecretBuffer> create() override;

private:
    SecretServiceClient &service() const;

    QString m_storeFilePath;
    SecretServiceClient *m_service = nullptr;
    std::optional<bool> m_available;
};
