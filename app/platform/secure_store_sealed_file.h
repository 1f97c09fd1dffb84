#pragma once

#include "core/async/async.h"
#include "platform/secure_store_backend.h"
#include "platform/secure_store_key_source.h"

#include <mutex>
#include <vector>

// The Linux secure store: every entry in one file, sealed whole with
// XChaCha20-Poly1305 under a 32-byte master key.
//
// File: "OSKS", format version 1, the key source's kind (1 byte), a 24-byte
// nonce, then the ciphertext and tag of the compact JSON object of all
// entries; the first 30 bytes are the associated data. Every change seals the
// whole map into a new file next to the store ("<name>.<24 hex>.writing"),
// syncs it and renames it over the old one, then syncs the directory, under
// one lock, so no change is lost and a reader never sees half a file. A
// temporary is removed on every failure; those left by a killed process are
// swept when the store is first used.
//
// The decrypted entries are kept in memory between operations. Each
// operation opens the file (never through a link, never blocking on a
// special file) and re-checks its identity (device, inode, size,
// modification time) and its header, whose nonce is new for every sealed
// version, so a change made by another process or another handle is always
// seen; anything else is decrypted anew. Dropped entries are wiped.
//
// The master key's source is chosen once: an existing file names its own;
// otherwise the first available source in order of preference (the Secret
// Service, then the key file) that takes a new key: a keyring whose prompt is
// refused or left unanswered hands a new store on to the key file. A file
// whose key cannot be found or does not open it stays as it is and every
// operation fails; so does every operation while the key source does not
// answer. The key is fetched off the event loop, before an operation takes
// the store's lock.
class SecureStoreSealedFile : public SecureStoreBackend
{
public:
    SecureStoreSealedFile(QString filePath, std::vector<std::unique_ptr<SecureStoreKeySource>> sources);
    ~SecureStoreSealedFile() override;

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
    // Which version of the file the entries in memory came from.
    struct FileVersion
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;
        QByteArray header;
    };

    // The entries as the file holds them now; decrypted again only when the
    // file changed. Sweeps leftover temporaries on first use.
    const QMap<QString, QString> &current();
    // Seals the entries in memory into a new file that replaces the store.
    void save();
    void sweepTemporaries();
    void dropEntries();
    // The key once chosen; before that, throws for the caller to fetch it.
    const SecretBuffer &masterKey(std::optional<SecureStoreKeySource::Kind> fileKind);
    // Chooses the source (the file's, or a new store's) and fetches its key.
    QCoro::Task<void> fetchKey(std::optional<SecureStoreKeySource::Kind> fileKind);
    QCoro::Task<void> chooseKey(std::optional<SecureStoreKeySource::Kind> fileKind);
    // Runs `body` under the lock, first fetching the key it turns out to need.
    template<typename F>
    auto withKey(F body) -> QCoro::Task<std::invoke_result_t<F>>;

    QString m_filePath;
    std::vector<std::unique_ptr<SecureStoreKeySource>> m_sources;
    SecureStoreKeySource *m_chosen = nullptr;
    SecretBuffer m_key;
    QMap<QString, QString> m_entries;
    std::optional<FileVersion> m_version;
    // Length of the entries' JSON text when last sealed or opened.
    qsizetype m_plainLength = 0;
    bool m_swept = false;
    SingleFlight<void> m_fetching;
    mutable std::recursive_mutex m_mutex;
};
