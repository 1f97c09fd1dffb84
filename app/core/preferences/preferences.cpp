#include "core/preferences/preferences.h"

#include "core/async/async.h"
#include "core/errors.h"

namespace {
std::shared_ptr<PreferencesBackingStore> g_store;
Preferences *g_instance = nullptr;
} // namespace

struct Preferences::Private
{
    std::shared_ptr<PreferencesBackingStore> store;
    std::map<QString, PreferenceValue> cache; // keys without the prefix
    bool loaded = false;
};

Preferences &Preferences::instance()
{
    if (!g_store)
        throw StateError(QStringLiteral("The preferences store is not initialised."));
    if (!g_instance) {
        g_instance = new Preferences();
        g_instance->d = std::make_shared<Private>();
        g_instance->d->store = g_store;
    }
    return *g_instance;
}

bool Preferences::isInstalled()
{
    return bool(g_store);
}

void Preferences::install(std::shared_ptr<PreferencesBackingStore> store)
{
    g_store = std::move(store);
    if (g_instance) {
        g_instance->d = std::make_shared<Private>();
        g_instance->d->store = g_store;
    }
}

void Preferences::uninstallForTests()
{
    g_store.reset();
    delete g_instance;
    g_instance = nullptr;
}

QCoro::Task<void> Preferences::reload()
{
    auto d = this->d;
    auto all = co_await d->store->getAll();
    std::map<QString, PreferenceValue> cache;
    const QString prefix = keyPrefix();
    for (auto &[name, value] : all) {
        if (name.startsWith(prefix))
            cache.emplace(name.mid(prefix.size()), std::move(value));
    }
    d->cache = std::move(cache);
    d->loaded = true;
}

std::optional<PreferenceValue> Preferences::get(const QString &key)
{
    if (!d->loaded)
        Async::waitFor(reload());
    const auto it = d->cache.find(key);
    if (it == d->cache.end())
        return std::nullopt;
    return it->second;
}

namespace {
template<typename T>
std::optional<T> as(const std::optional<PreferenceValue> &value)
{
    if (value && std::holds_alternative<T>(*value))
        return std::get<T>(*value);
    return std::nullopt;
}
} // namespace

std::optional<QString> Preferences::getString(const QString &key) { return as<QString>(get(key)); }
std::optional<qint64> Preferences::getInt(const QString &key) { return as<qint64>(get(key)); }
std::optional<bool> Preferences::getBool(const QString &key) { return as<bool>(get(key)); }
std::optional<QStringList> Preferences::getStringList(const QString &key) { return as<QStringList>(get(key)); }

std::optional<double> Preferences::getDouble(const QString &key)
{
    const auto value = get(key);
    if (value && std::holds_alternative<qint64>(*value))
        return double(std::get<qint64>(*value));
    return as<double>(value);
}

bool Preferences::containsKey(const QString &key)
{
    return get(key).has_value();
}

QStringList Preferences::keys()
{
    if (!d->loaded)
        Async::waitFor(reload());
    QStringList out;
    for (const auto &[key, value] : d->cache)
        out << key;
    return out;
}

QCoro::Task<bool> Preferences::set(QString key, PreferenceValue value)
{
    auto d = this->d;
    if (!d->loaded)
        co_await reload();
    const bool saved = co_await d->store->setValue(keyPrefix() + key, value);
    if (saved)
        d->cache[key] = std::move(value);
    co_return saved;
}

QCoro::Task<bool> Preferences::remove(QString key)
{
    auto d = this->d;
    if (!d->loaded)
        co_await reload();
    const bool saved = co_await d->store->remove(keyPrefix() + key);
    if (saved)
        d->cache.erase(key);
    co_return saved;
}

QCoro::Task<bool> Preferences::clear()
{
    auto d = this->d;
    const bool saved = co_await d->store->clear();
    if (saved)
        d->cache.clear();
    co_return saved;
}
