#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class OskelPlatformStorage;
class SecureStoreBackend;

// The one door of the application to the platform's protected key-value
// store, owned by the application context. It keeps nothing but the store
// behind it: no caching, no encryption of its own, no read-back; the store's
// failures reach the caller unchanged. Callers that need order or certainty
// use their own write queues and read back.
class SecureStorageService
{
public:
    // Without a store of its own, the facade uses the platform's store in
    // the support directory of `storage` (which must outlive the facade).
    explicit SecureStorageService(const OskelPlatformStorage *storage = nullptr,
                                  std::shared_ptr<SecureStoreBackend> backend = nullptr);
    ~SecureStorageService();
    SecureStorageService(const SecureStorageService &) = delete;
    SecureStorageService &operator=(const SecureStorageService &) = delete;

    QCoro::Task<std::optional<QString>> read(QString key);
    QCoro::Task<void> write(QString key, QString value);
    // Removes one key; absent is fine.
    QCoro::Task<void> deleteKey(QString key);
    QCoro::Task<bool> containsKey(QString key);
    QCoro::Task<QMap<QString, QString>> readAll();
    // Removes every key that begins with the trimmed prefix (case-sensitive);
    // a blank prefix removes nothing. The deletes run together; the first
    // failure is reported once all have ended.
    QCoro::Task<void> deleteMatchingPrefix(QString prefix);
    QCoro::Task<void> deleteAll();
    // Removes every key not in `keep` (everything when `keep` is empty).
    QCoro::Task<void> deleteAllExcept(QSet<QString> keep);
    // Makes the store equal to `values`, leaving every preserved key alone;
    // values equal to the stored ones are not rewritten.
    QCoro::Task<void> replaceAll(QMap<QString, QString> values, QSet<QString> preserved);

    // The store behind the facade: the installed one, else the platform's
    // store in the application support directory that the storage root's
    // path provider gives (StateError before the storage root is set up, or
    // without one).
    std::shared_ptr<SecureStoreBackend> backend();
    // Puts another store behind the facade (null restores the default).
    void installBackend(std::shared_ptr<SecureStoreBackend> backend);
    // Moves on with every installBackend(): what was read under another
    // store's keys is not known to open under these.
    quint64 backendGeneration() const;

private:
    struct State;
    std::shared_ptr<State> d;
};
