#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>

// The platform's protected key-value store: text keys and text values kept
// in one file of the application support directory, protected for the
// current user (on Windows with the data-protection interface, on Linux
// sealed under a master key held by the Secret Service or by a private key
// file). Every operation runs to its end before the next one starts, so
// concurrent callers never lose each other's changes. Failures are
// StateErrors carrying the platform's reason; an unreadable store is never
// overwritten.
class SecureStoreBackend
{
public:
    virtual ~SecureStoreBackend() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
    virtual QCoro::Task<bool> containsKey(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;
    virtual QCoro::Task<void> removeAll() = 0;

    // The store kept in `filePath` (its one file in the application support
    // directory), protected the platform's way.
    static std::shared_ptr<SecureStoreBackend> createForPlatform(const QString &filePath);
};
