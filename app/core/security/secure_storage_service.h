#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class SecureStoreBackend;

// The one door of the application to the platform's protected key-value
// store. Static and stateless: no caching, no encryption of its own, no
// read-back; the store's failures reach the caller unchanged. Callers that
// need order or certainty use their own write queues and read back.
class SecureStorageService
{
public:
    SecureStorageService() = delete;

    static QCoro::Task<std::optional<QString>> read(QString key);
    static QCoro::Task<void> write(QString key, QString value);
    // Removes one key; absent is fine.
    static QCoro::Task<void> deleteKey(QString key);
    static QCoro::Task<bool> containsKey(QString key);
    static QCoro::Task<QMap<QString, QString>> readAll();
    // Removes every key that begins with the trimmed prefix (case-sensitive);
    // a blank prefix removes nothing. The deletes run together; the first
    // failure is reported once all have ended.
    static QCoro::Task<void> deleteMatchingPrefix(QString prefix);
    static QCoro::Task<void> deleteAll();
    // Removes every key not in `keep` (everything when `keep` is empty).
    static QCoro::Task<void> deleteAllExcept(QSet<QString> keep);
    // Makes the store equal to `values`, leaving every preserved key alone;
    // values equal to the stored ones are not rewritten.
    static QCoro::Task<void> replaceAll(QMap<QString, QString> values, QSet<QString> preserved);

    // The store behind the facade: the installed one, else the platform's
    // store in the application support directory that the storage root's
    // path provider gives (StateError before the storage root is set up).
    static std::shared_ptr<SecureStoreBackend> backend();
    // Tests: puts another store behind the facade (null restores the default).
    static void installBackend(std::shared_ptr<SecureStoreBackend> backend);
    static void resetForTests();
};
