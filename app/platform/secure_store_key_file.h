#pragma once

#include "platform/secure_store_key_source.h"

// The master key as 32 raw bytes in a file of the user's data directory,
// readable by its owner alone. The file must be a regular file (never a
// link), owned by the current user, with no group or other permissions and
// exactly 32 bytes long; anything else is refused, never repaired.
class SecureStoreKeyFile : public SecureStoreKeySource
{
public:
    explicit SecureStoreKeyFile(QString path);

    // The key file's name in the user's data directory.
    static QString fileName() { return QStringLiteral("oskel_secure_storage.key"); }

    Kind kind() const override { return Kind::KeyFile; }
    QString logName() const override { return QStringLiteral("key_file"); }
    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<std::optional<SecretBuffer>> load() override;
    QCoro::Task<SecretBuffer> create() override;

    const QString &path() const { return m_path; }

private:
    // A local file never waits for anyone: both run at once.
    std::optional<SecretBuffer> loadNow();
    SecretBuffer createNow();

    QString m_path;
};
