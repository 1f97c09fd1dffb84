#include "core/preferences/preferences.h"

#include "core/errors.h"

#include <QByteArrayView>

namespace PreferenceValues {

StoredPreferenceValue toStored(PreferenceValue value)
{
    return std::visit([](auto &&v) -> StoredPreferenceValue { return std::move(v); }, std::move(value));
}

PreferenceValue fromStored(const StoredPreferenceValue &value)
{
    return std::visit(
        [](const auto &v) -> PreferenceValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Utf8Text>)
                return QString::fromUtf8(v.bytes);
            else
                return v;
        },
        value);
}

std::optional<QByteArray> utf8Of(const StoredPreferenceValue &value)
{
    if (const auto *text = std::get_if<Utf8Text>(&value))
        return text->bytes;
    if (const auto *text = std::get_if<QString>(&value))
        return text->toUtf8();
    return std::nullopt;
}

} // namespace PreferenceValues

QCoro::Task<std::map<QString, StoredPreferenceValue>> PreferencesBackingStore::getAllStored()
{
    auto all = co_await getAll();
    std::map<QString, StoredPreferenceValue> out;
    for (auto &[name, value] : all)
        out.emplace(name, PreferenceValues::toStored(std::move(value)));
    co_return out;
}

QCoro::Task<bool> PreferencesBackingStore::setUtf8(QString memberName, QByteArray utf8)
{
    return setValue(std::move(memberName), PreferenceValue(QString::fromUtf8(utf8)));
}

std::optional<StoredPreferenceValue> PreferencesBackingStore::heldValue(const QString &) const
{
    return std::nullopt;
}

// The cache maps each key to its value, or to nothing once the value was
// released (then the backing store's copy is asked for).
struct Preferences::Private
{
    std::shared_ptr<PreferencesBackingStore> store;
    std::map<QString, std::optional<StoredPreferenceValue>> cache; // keys without the prefix
    bool loaded = false;
};

Preferences::Preferences(std::shared_ptr<PreferencesBackingStore> store) : d(std::make_shared<Private>())
{
    d->store = std::move(store);
}

bool Preferences::isInstalled() const
{
    return bool(d->store);
}

void Preferences::install(std::shared_ptr<PreferencesBackingStore> store)
{
    // A fresh cache: work still running against the old store keeps its own.
    d = std::make_shared<Private>();
    d->store = std::move(store);
}

std::shared_ptr<PreferencesBackingStore> Preferences::requireStore() const
{
    if (!d->store)
        throw StateError(QStringLiteral("The preferences store is not initialised."));
    return d->store;
}

QCoro::Task<void> Preferences::reload()
{
    auto d = this->d;
    auto store = requireStore();
    auto all = co_await store->getAllStored();
    std::map<QString, std::optional<StoredPreferenceValue>> cache;
    const QString prefix = keyPrefix();
    for (auto &[name, value] : all) {
        if (name.startsWith(prefix))
            cache.emplace(name.mid(prefix.size()), std::move(value));
    }
    d->cache = std::move(cache);
    d->loaded = true;
}

bool Preferences::isLoaded() const
{
    return d->loaded;
}

void Preferences::requireLoaded() const
{
    requireStore();
    // Loading here would need a nested event loop in the middle of a caller
    // that does not expect one; the start-up loads the preferences first.
    if (!d->loaded)
        throw StateError(QStringLiteral("The preferences were read before they were loaded."));
}

std::optional<StoredPreferenceValue> Preferences::lookup(const QString &key) const
{
    requireLoaded();
    const auto it = d->cache.find(key);
    if (it == d->cache.end())
        return std::nullopt;
    if (it->second)
        return it->second;
    return d->store->heldValue(keyPrefix() + key);
}

std::optional<PreferenceValue> Preferences::get(const QString &key)
{
    const auto value = lookup(key);
    if (!value)
        return std::nullopt;
    return PreferenceValues::fromStored(*value);
}

namespace {
template<typename T>
std::optional<T> as(const std::optional<StoredPreferenceValue> &value)
{
    if (value && std::holds_alternative<T>(*value))
        return std::get<T>(*value);
    return std::nullopt;
}
} // namespace

std::optional<QString> Preferences::getString(const QString &key)
{
    const auto value = lookup(key);
    if (value && std::holds_alternative<Utf8Text>(*value))
        return QString::fromUtf8(std::get<Utf8Text>(*value).bytes);
    return as<QString>(value);
}

std::optional<qint64> Preferences::getInt(const QString &key) { return as<qint64>(lookup(key)); }
std::optional<bool> Preferences::getBool(const QString &key) { return as<bool>(lookup(key)); }
std::optional<QStringList> Preferences::getStringList(const QString &key) { return as<QStringList>(lookup(key)); }

std::optional<double> Preferences::getDouble(const QString &key)
{
    const auto value = lookup(key);
    if (value && std::holds_alternative<qint64>(*value))
        return double(std::get<qint64>(*value));
    return as<double>(value);
}

std::optional<QByteArray> Preferences::getUtf8(const QString &key)
{
    const auto value = lookup(key);
    if (!value)
        return std::nullopt;
    return PreferenceValues::utf8Of(*value);
}

bool Preferences::containsKey(const QString &key)
{
    requireLoaded();
    return d->cache.find(key) != d->cache.end();
}

QStringList Preferences::keys()
{
    requireLoaded();
    QStringList out;
    for (const auto &[key, value] : d->cache)
        out << key;
    return out;
}

QCoro::Task<bool> Preferences::set(QString key, PreferenceValue value)
{
    auto d = this->d;
    auto store = requireStore();
    if (!d->loaded)
        co_await reload();
    const bool saved = co_await store->setValue(keyPrefix() + key, value);
    if (saved)
        d->cache[key] = PreferenceValues::toStored(std::move(value));
    co_return saved;
}

QCoro::Task<bool> Preferences::setUtf8(QString key, QByteArray utf8)
{
    auto d = this->d;
    auto store = requireStore();
    if (!QByteArrayView(utf8).isValidUtf8())
        co_return false;
    if (!d->loaded)
        co_await reload();
    const bool saved = co_await store->setUtf8(keyPrefix() + key, utf8);
    if (saved)
        d->cache[key] = StoredPreferenceValue(Utf8Text{std::move(utf8)});
    co_return saved;
}

QCoro::Task<bool> Preferences::remove(QString key)
{
    auto d = this->d;
    auto store = requireStore();
    if (!d->loaded)
        co_await reload();
    const bool saved = co_await store->remove(keyPrefix() + key);
    if (saved)
        d->cache.erase(key);
    co_return saved;
}

QCoro::Task<bool> Preferences::clear()
{
    auto d = this->d;
    auto store = requireStore();
    const bool saved = co_await store->clear();
    if (saved)
        d->cache.clear();
    co_return saved;
}

void Preferences::releaseCached(const QString &key)
{
    if (!d->store || !d->store->holdsValuesInMemory())
        return;
    const auto it = d->cache.find(key);
    if (it != d->cache.end())
        it->second.reset();
}
