#pragma once

#include "platform/secure_store_backend.h"

#include <mutex>

// The Windows secure store: every entry in one file, the compact JSON object
// of all entries protected whole with CryptProtectData for the current user
// (no extra entropy, no flags). Every change unprotects the file, changes
// the map and replaces the file through a temporary file and a rename, under
// one lock. A value missing from the file is looked up in the older storage
// of earlier versions (the user's generic credentials, named by the key),
// moved into the file when found and removed there.
class SecureStoreDpapi : public SecureStoreBackend
{
public:
    explicit SecureStoreDpapi(QString filePath);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<bool> containsKey(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<void> removeAll() override;

private:
    QMap<QString, QString> load();
    void save(const QMap<QString, QString> &entries);
    std::optional<QString> takeFromOlderStorage(const QString &key, QMap<QString, QString> &entries);

    QString m_filePath;
    std::recursive_mutex m_mutex;
};
