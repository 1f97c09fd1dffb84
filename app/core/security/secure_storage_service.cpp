/*
 * Passes reads, writes and deletes of protected keys to one backend, which backend() picks at the
 * start of each operation: an installed store first, else a platform store built on demand for the
 * current support directory. The bulk operations take a snapshot with readAll() and then work key
 * by key, so they are not atomic: a failure part way leaves the earlier changes in place.
 */
#include "core/security/secure_storage_service.h"

#include "core/errors.h"
#include "core/recovery/oskel_non_roaming_path_provider.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/secure_store_backend.h"

#include <QDir>

#include <QCoro/QCoroTask>
#include <exception>
#include <vector>

namespace {

// The platform store of the current support directory, made on first use.
struct PlatformStore
{
    QString filePath;
    std::shared_ptr<SecureStoreBackend> backend;
};

struct DeleteOutcome
{
    std::exception_ptr error;
};

// Turns a failed remove into a value, so that awaiting one delete never throws and
// deleteMatchingPrefix() can wait for the rest. Holding the store by shared_ptr keeps it alive
// until the remove ends, even if another backend is installed meanwhile.
QCoro::Task<DeleteOutcome> deleteCapturing(std::shared_ptr<SecureStoreBackend> store, QString key)
{
    try {
        co_await store->remove(key);
    } catch (...) {
        co_return DeleteOutcome{std::current_exception()};
    }
    co_return DeleteOutcome{};
}

} // namespace

struct SecureStorageService::State
{
    const OskelPlatformStorage *storage = nullptr;
    std::shared_ptr<SecureStoreBackend> installed;
    PlatformStore platformStore;
    quint64 backendGeneration = 0;
};

SecureStorageService::SecureStorageService(const OskelPlatformStorage *storage,
                                           std::shared_ptr<SecureStoreBackend> backend)
    : d(std::make_shared<State>())
{
    d->storage = storage;
    d->installed = std::move(backend);
}

SecureStorageService::~SecureStorageService() = default;

std::shared_ptr<SecureStoreBackend> SecureStorageService::backend()
{
    if (const auto &backend = d->installed)
        return backend;
    const auto provider = d->storage ? d->storage->pathProvider() : nullptr;
    if (!provider)
        throw StateError(QStringLiteral("Secure storage is not available before the storage root is initialised."));
    const QString filePath = QDir(provider->getApplicationSupportPath()).filePath(OskelPlatformStorage::secureStorageFileName());
    PlatformStore &store = d->platformStore;
    // The path is compared on each call, so a support directory that has moved gets a new store,
    // while an unchanged path keeps the same instance. Operations already running hold their own
    // reference to the old one.
    if (!store.backend || store.filePath != filePath)
        store = {filePath, SecureStoreBackend::createForPlatform(filePath)};
    return store.backend;
}

void SecureStorageService::installBackend(std::shared_ptr<SecureStoreBackend> backend)
{
    d->installed = std::move(backend);
    // Counts up even when the same store or null is installed; ReplayProtectionStore ties its
    // memory copy to this number.
    ++d->backendGeneration;
}

quint64 SecureStorageService::backendGeneration() const
{
    return d->backendGeneration;
}

QCoro::Task<std::optional<QString>> SecureStorageService::read(QString key)
{
    co_return co_await backend()->read(key);
}

QCoro::Task<void> SecureStorageService::write(QString key, QString value)
{
    co_await backend()->write(key, value);
}

QCoro::Task<void> SecureStorageService::deleteKey(QString key)
{
    co_await backend()->remove(key);
}

QCoro::Task<bool> SecureStorageService::containsKey(QString key)
{
    co_return co_await backend()->containsKey(key);
}

QCoro::Task<QMap<QString, QString>> SecureStorageService::readAll()
{
    co_return co_await backend()->readAll();
}

QCoro::Task<void> SecureStorageService::deleteMatchingPrefix(QString prefix)
{
    const QString trimmed = prefix.trimmed();
    // Every key starts with an empty string, so without this return a blank prefix would delete
    // the whole store.
    if (trimmed.isEmpty())
        co_return;
    const auto store = backend();
    const QMap<QString, QString> entries = co_await store->readAll();
    // Every delete starts before the first is awaited.
    std::vector<QCoro::Task<DeleteOutcome>> deletes;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.key().startsWith(trimmed))
            deletes.push_back(deleteCapturing(store, it.key()));
    }
    std::exception_ptr first;
    for (auto &task : deletes) {
        const DeleteOutcome outcome = co_await std::move(task);
        // First in key order, the order of the map, not the first to fail in time; later errors
        // are dropped.
        if (outcome.error && !first)
            first = outcome.error;
    }
    if (first)
        std::rethrow_exception(first);
}

QCoro::Task<void> SecureStorageService::deleteAll()
{
    co_await backend()->removeAll();
}

QCoro::Task<void> SecureStorageService::deleteAllExcept(QSet<QString> keep)
{
    if (keep.isEmpty()) {
        co_await deleteAll();
        co_return;
    }
    const auto store = backend();
    const QMap<QString, QString> entries = co_await store->readAll();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // One delete at a time, unlike deleteMatchingPrefix(): the first failure ends the loop and
        // the remaining keys stay.
        if (!keep.contains(it.key()))
            co_await store->remove(it.key());
    }
}

QCoro::Task<void> SecureStorageService::replaceAll(QMap<QString, QString> values, QSet<QString> preserved)
{
    const auto store = backend();
    const QMap<QString, QString> snapshot = co_await store->readAll();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (preserved.contains(it.key()))
            continue;
        const auto current = snapshot.constFind(it.key());
        // With a=1, b=2, c=3 stored and values a=1, b=5, only b is written here; the loop below
        // then removes c unless it is preserved.
        if (current == snapshot.cend() || current.value() != it.value())
            co_await store->write(it.key(), it.value());
    }
    // Removal comes after all writes, so a failed write leaves the outdated keys still stored.
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!preserved.contains(it.key()) && !values.contains(it.key()))
            co_await store->remove(it.key());
    }
}
