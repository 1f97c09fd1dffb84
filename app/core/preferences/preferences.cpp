#include "core/preferences/preferences.h"

#include "core/errors.h"

#include "core/async/off_loop.h"

#include <QByteArrayView>
#include <QHashFunctions>
#include <QRandomGenerator>
#include <algorithm>
#include <array>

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

QByteArray fingerprint(QByteArrayView bytes)
{
    // Keyed afresh for every process: fingerprints are compared within it.
    static const std::array<size_t, 2> keys = []() {
        std::array<size_t, 2> out{};
        QRandomGenerator::system()->generate(out.begin(), out.end());
        return out;
    }();
    std::array<quint64, 3> parts{quint64(bytes.size()), quint64(qHashBits(bytes.data(), size_t(bytes.size()), keys[0])),
                                 quint64(qHashBits(bytes.data(), size_t(bytes.size()), keys[1]))};
    return QByteArray(reinterpret_cast<const char *>(parts.data()), qsizetype(sizeof(parts)));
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

QCoro::Task<bool> PreferencesBackingStore::applyChanges(QList<PreferenceChange> changes)
{
    for (PreferenceChange &change : changes) {
        bool saved = false;
        if (!change.value)
            saved = co_await remove(std::move(change.memberName));
        else if (auto *text = std::get_if<Utf8Text>(&*change.value))
            saved = co_await setUtf8(std::move(change.memberName), std::move(text->bytes));
        else
            saved = co_await setValue(std::move(change.memberName), PreferenceValues::fromStored(*change.value));
        if (!saved)
            co_return false;
    }
    co_return true;
}

std::optional<StoredPreferenceValue> PreferencesBackingStore::heldValue(const QString &) const
{
    return std::nullopt;
}

QCoro::Task<std::map<QString, std::optional<StoredPreferenceValue>>> PreferencesBackingStore::getAllHeld()
{
    auto all = co_await getAllStored();
    std::map<QString, std::optional<StoredPreferenceValue>> out;
    for (auto &[name, value] : all)
        out.emplace(name, std::move(value));
    co_return out;
}

void PreferencesBackingStore::releaseValue(const QString &)
{
}

std::optional<QByteArray> PreferencesBackingStore::heldFingerprint(const QString &) const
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
    // The keys of the open write group, and the changes made in the cache
    // only (keys without the prefix, one change per key, in first-made order).
    std::optional<QStringList> group;
    QList<PreferenceChange> held;
    // Changes taken from `held` by a write still on its way to the store:
    // a reload that read the store before that write landed must not lose
    // them from the cache.
    std::map<quint64, QList<PreferenceChange>> writing;
    quint64 nextWrite = 0;

    // What the cache shows over the store's values: changes being written,
    // in the order they were taken, then those still held.
    QList<PreferenceChange> pendingChanges() const
    {
        QList<PreferenceChange> pending;
        for (const auto &[id, changes] : writing)
            pending += changes;
        return pending + held;
    }

    void hold(const QString &key, std::optional<StoredPreferenceValue> value)
    {
        for (PreferenceChange &change : held) {
            if (change.memberName == key) {
                change.value = std::move(value);
                return;
            }
        }
        held.append(PreferenceChange{key, std::move(value)});
    }
    void cacheChange(const QString &key, std::optional<StoredPreferenceValue> value)
    {
        if (value)
            cache[key] = std::move(value);
        else
            cache.erase(key);
    }
    // Puts back changes taken for a write that failed, behind none made since.
    void restoreHeld(QList<PreferenceChange> taken)
    {
        for (PreferenceChange &change : held)
            taken.removeIf([&](const PreferenceChange &old) { return old.memberName == change.memberName; });
        held = taken + held;
    }

    // Hands `changes` (the held changes `taken`, and any of the caller's
    // own) to the store as one write. While it is on its way the taken
    // changes stand over what a reload reads; a write that fails or throws
    // puts them back among the held ones.
    static QCoro::Task<bool> applyTaken(std::shared_ptr<Private> d, std::shared_ptr<PreferencesBackingStore> store,
                                        QList<PreferenceChange> taken, QList<PreferenceChange> changes);
};

QCoro::Task<bool> Preferences::Private::applyTaken(std::shared_ptr<Private> d,
                                                   std::shared_ptr<PreferencesBackingStore> store,
                                                   QList<PreferenceChange> taken, QList<PreferenceChange> changes)
{
    const quint64 id = ++d->nextWrite;
    d->writing.emplace(id, taken);
    bool saved = false;
    try {
        saved = co_await store->applyChanges(std::move(changes));
    } catch (...) {
        d->writing.erase(id);
        d->restoreHeld(std::move(taken));
        throw;
    }
    d->writing.erase(id);
    if (!saved)
        d->restoreHeld(std::move(taken));
    co_return saved;
}

namespace {

QList<PreferenceChange> withPrefix(QList<PreferenceChange> changes)
{
    for (PreferenceChange &change : changes)
        change.memberName.prepend(Preferences::keyPrefix());
    return changes;
}

} // namespace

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
    const QList<PreferenceChange> pendingBefore = d->pendingChanges();
    auto all = co_await store->getAllHeld();
    std::map<QString, std::optional<StoredPreferenceValue>> cache;
    const QString prefix = keyPrefix();
    for (auto &[name, value] : all) {
        if (name.startsWith(prefix))
            cache.emplace(name.mid(prefix.size()), std::move(value));
    }
    d->cache = std::move(cache);
    // Changes held for a write group, or on their way to the store, stand
    // over what the read found: it may have been made before they landed.
    for (const PreferenceChange &change : pendingBefore + d->pendingChanges())
        d->cacheChange(change.memberName, change.value);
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

QCoro::Task<bool> Preferences::write(QString key, std::optional<StoredPreferenceValue> value)
{
    auto d = this->d;
    auto store = requireStore();
    if (!d->loaded)
        co_await reload();
    if (d->group && d->group->contains(key)) {
        d->hold(key, value);
        d->cacheChange(key, std::move(value));
        co_return true;
    }
    // Changes a failed commit left held go with this write; while a group
    // is open they wait for its commit.
    QList<PreferenceChange> taken = d->group ? QList<PreferenceChange>() : std::exchange(d->held, {});
    bool saved = false;
    if (taken.isEmpty()) {
        const QString name = keyPrefix() + key;
        if (!value)
            saved = co_await store->remove(name);
        else if (const auto *text = std::get_if<Utf8Text>(&*value))
            saved = co_await store->setUtf8(name, text->bytes);
        else
            saved = co_await store->setValue(name, PreferenceValues::fromStored(*value));
    } else {
        QList<PreferenceChange> changes = taken;
        changes.append(PreferenceChange{key, value});
        saved = co_await Private::applyTaken(d, store, std::move(taken), withPrefix(std::move(changes)));
    }
    if (saved)
        d->cacheChange(key, std::move(value));
    co_return saved;
}

QCoro::Task<bool> Preferences::set(QString key, PreferenceValue value)
{
    return write(std::move(key), PreferenceValues::toStored(std::move(value)));
}

QCoro::Task<bool> Preferences::setUtf8(QString key, QByteArray utf8)
{
    if (!QByteArrayView(utf8).isValidUtf8())
        return []() -> QCoro::Task<bool> { co_return false; }();
    return write(std::move(key), StoredPreferenceValue(Utf8Text{std::move(utf8)}));
}

QCoro::Task<bool> Preferences::remove(QString key)
{
    return write(std::move(key), std::nullopt);
}

void Preferences::beginWriteGroup(QStringList keys)
{
    d->group = std::move(keys);
}

QCoro::Task<bool> Preferences::commitWriteGroup()
{
    auto d = this->d;
    d->group.reset();
    if (d->held.isEmpty())
        co_return true;
    auto store = requireStore();
    QList<PreferenceChange> taken = std::exchange(d->held, {});
    QList<PreferenceChange> changes = withPrefix(taken);
    co_return co_await Private::applyTaken(d, store, std::move(taken), std::move(changes));
}

bool Preferences::hasHeldWrites() const
{
    return !d->held.isEmpty();
}

bool Preferences::isHeld(const QString &key) const
{
    return std::any_of(d->held.cbegin(), d->held.cend(),
                       [&key](const PreferenceChange &change) { return change.memberName == key; });
}

QCoro::Task<bool> Preferences::clear()
{
    auto d = this->d;
    auto store = requireStore();
    const bool saved = co_await store->clear();
    if (saved) {
        d->cache.clear();
        d->held.clear();
    }
    co_return saved;
}

void Preferences::releaseCached(const QString &key)
{
    if (!d->store || !d->store->holdsValuesInMemory())
        return;
    // A change held for a write group is not in the backing store yet.
    for (const PreferenceChange &change : std::as_const(d->held)) {
        if (change.memberName == key)
            return;
    }
    const auto it = d->cache.find(key);
    if (it == d->cache.end())
        return;
    it->second.reset();
    // Nor is one still on its way there.
    for (const auto &[id, changes] : d->writing) {
        for (const PreferenceChange &change : changes) {
            if (change.memberName == key)
                return;
        }
    }
    d->store->releaseValue(keyPrefix() + key);
}

QCoro::Task<std::optional<QByteArray>> Preferences::fingerprint(QString key)
{
    auto d = this->d;
    requireLoaded();
    const auto it = d->cache.find(key);
    if (it == d->cache.end())
        co_return std::nullopt;
    const QString name = keyPrefix() + key;
    if (!it->second) {
        if (std::optional<QByteArray> held = d->store->heldFingerprint(name))
            co_return held;
    }
    const std::optional<StoredPreferenceValue> value = lookup(key);
    if (!value)
        co_return std::nullopt;
    const std::optional<QByteArray> bytes = PreferenceValues::utf8Of(*value);
    if (!bytes)
        co_return std::nullopt;
    // The very bytes the store holds: its fingerprint of them, if it has one.
    const QList<PreferenceChange> pending = d->pendingChanges();
    const bool isPending = std::any_of(pending.cbegin(), pending.cend(),
                                       [&key](const PreferenceChange &change) { return change.memberName == key; });
    if (const auto *text = std::get_if<Utf8Text>(&*value); text && it->second && !isPending) {
        const std::optional<StoredPreferenceValue> held = d->store->heldValue(name);
        const auto *heldText = held ? std::get_if<Utf8Text>(&*held) : nullptr;
        if (heldText && heldText->bytes.constData() == text->bytes.constData() && heldText->bytes.size() == text->bytes.size()) {
            if (std::optional<QByteArray> fingerprint = d->store->heldFingerprint(name))
                co_return fingerprint;
        }
    }
    if (bytes->size() < 256 * 1024)
        co_return PreferenceValues::fingerprint(*bytes);
    co_return co_await Async::offLoop([bytes = *bytes]() { return PreferenceValues::fingerprint(bytes); });
}
