#pragma once

#include "core/recovery/oskel_platform_storage.h"
#include "core/security/secure_storage_service.h"
#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"
#include "support/test_context.h"

#include <QDir>
#include <QTemporaryDir>
#include <functional>

// A secure store of its own for each test: the sealed file in a temporary
// support directory, its master key in a key file beside it, installed
// behind the test context's secure storage for the fixture's lifetime.
struct SecureStoreFixture
{
    QTemporaryDir dir;
    std::shared_ptr<SecureStoreSealedFile> store;

    SecureStoreFixture()
    {
        store = makeStore();
        TestSupport::installSecureStore(store);
    }
    ~SecureStoreFixture() { TestSupport::uninstallSecureStore(); }

    QString supportDirectory() const { return QDir(dir.path()).filePath(QStringLiteral("support")); }
    QString storeFile() const { return QDir(supportDirectory()).filePath(OskelPlatformStorage::secureStorageFileName()); }
    QString keyFile() const { return QDir(dir.path()).filePath(QStringLiteral("data/") + SecureStoreKeyFile::fileName()); }

    // Every entry of the support directory, hidden and special ones too.
    QStringList supportEntries() const
    {
        return QDir(supportDirectory()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Another handle on the same file and key (as a second process would see it).
    std::shared_ptr<SecureStoreSealedFile> makeStore() const
    {
        std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
        sources.push_back(std::make_unique<SecureStoreKeyFile>(keyFile()));
        return std::make_shared<SecureStoreSealedFile>(storeFile(), std::move(sources));
    }
};

// Wraps a store to watch or disturb single operations. A hook may throw to
// make that operation fail, or change what a read returns.
class HookedSecureStore : public SecureStoreBackend
{
public:
    explicit HookedSecureStore(std::shared_ptr<SecureStoreBackend> inner) : m_inner(std::move(inner)) { }

    std::function<void(const QString &key, std::optional<QString> &value)> onRead;
    std::function<void(QMap<QString, QString> &entries)> onReadAll;
    // Returns false to drop the write silently.
    std::function<bool(const QString &key, const QString &value)> onWrite;
    std::function<void(const QString &key)> onRemove;
    QStringList writes;
    QStringList removes;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        std::optional<QString> value = co_await m_inner->read(key);
        if (onRead)
            onRead(key, value);
        co_return value;
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        writes.append(key);
        if (onWrite && !onWrite(key, value))
            co_return;
        co_await m_inner->write(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        removes.append(key);
        if (onRemove)
            onRemove(key);
        co_await m_inner->remove(key);
    }
    QCoro::Task<bool> containsKey(QString key) override { co_return co_await m_inner->containsKey(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        QMap<QString, QString> entries = co_await m_inner->readAll();
        if (onReadAll)
            onReadAll(entries);
        co_return entries;
    }
    QCoro::Task<void> removeAll() override { co_await m_inner->removeAll(); }

private:
    std::shared_ptr<SecureStoreBackend> m_inner;
};

// Installs a hooked wrapper over the fixture's store for one test.
inline std::shared_ptr<HookedSecureStore> installHooked(SecureStoreFixture &fixture)
{
    auto hooked = std::make_shared<HookedSecureStore>(fixture.store);
    TestSupport::installSecureStore(hooked);
    return hooked;
}
