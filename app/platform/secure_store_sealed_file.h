#pragma once

#include "platform/secure_store_backend.h"
#include "platform/secure_store_key_source.h"

#include <mutex>
#include <vector>

// The Linux secure store: every entry in one file, sealed whole with
// XChaCha20-Poly1305 under a 32-byte master key.
//
// File: "OSKS", format version 1, the key source's kind (1 byte), a 24-byte
// nonce, then the ciphertext and tag of the compact JSON object of all
// entries; the first 30 bytes are the associated data. Every change decrypts
// the file, changes the map and writes a new file next to it that replaces
// the old one by rename, under one lock, so no change is lost and a reader
// never sees half a file.
//
// The master key's source is chosen once: an existing file names its own;
// otherwise the first available source in order of preference (the Secret
// Service, then the key file). A file whose key cannot be found or does not
// open it stays as it is and every operation fails.
class SecureStoreSealedFile : public SecureStoreBackend
{
public:
    SecureStoreSealedFile(QString filePath, std::vector<std::unique_ptr<SecureStoreKeySource>> sources);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<bool> containsKey(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<void> removeAll() override;

    const QString &filePath() const { return m_filePath; }
    // The source in use, once chosen.
    std::optional<SecureStoreKeySource::Kind> chosenKind() const;

private:
    QMap<QString, QString> load();
    void save(const QMap<QString, QString> &entries);
    const SecretBuffer &masterKey(std::optional<SecureStoreKeySource::Kind> fileKind);

    QString m_filePath;
    std::vector<std::unique_ptr<SecureStoreKeySource>> m_sources;
    SecureStoreKeySource *m_chosen = nullptr;
    SecretBuffer m_key;
    mutable std::recursive_mutex m_mutex;
};
