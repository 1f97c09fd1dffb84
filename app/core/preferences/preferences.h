#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <variant>

// One stored preference value: true/false, an integer, a real, a text or a
// list of texts.
using PreferenceValue = std::variant<bool, qint64, double, QString, QStringList>;

// The backing store of the preferences facility (the storage root installs
// the non-roaming file store at start). Member names carry the facility's
// key prefix.
class PreferencesBackingStore
{
public:
    virtual ~PreferencesBackingStore() = default;
    virtual QCoro::Task<std::map<QString, PreferenceValue>> getAll() = 0;
    virtual QCoro::Task<bool> setValue(QString memberName, PreferenceValue value) = 0;
    virtual QCoro::Task<bool> remove(QString memberName) = 0;
    virtual QCoro::Task<bool> clear() = 0;
};

// The preferences facility every store uses: a cache of the backing store's
// values keyed by the stores' own keys (without the prefix). Reads are served
// from the cache; reload() refreshes it from the backing store; writes go to
// the backing store and report whether the value was saved.
class Preferences
{
public:
    // The facility's fixed key prefix in front of every member name.
    static QString keyPrefix() { return QStringLiteral("oskel."); }

    // The process-wide facility. StateError until a backing store is installed.
    static Preferences &instance();
    static bool isInstalled();
    // Installs (or, for tests, replaces) the backing store and drops the cache.
    static void install(std::shared_ptr<PreferencesBackingStore> store);
    static void uninstallForTests();

    QCoro::Task<void> reload();

    std::optional<PreferenceValue> get(const QString &key);
    std::optional<QString> getString(const QString &key);
    std::optional<qint64> getInt(const QString &key);
    std::optional<double> getDouble(const QString &key);
    std::optional<bool> getBool(const QString &key);
    std::optional<QStringList> getStringList(const QString &key);
    bool containsKey(const QString &key);
    QStringList keys();

    QCoro::Task<bool> set(QString key, PreferenceValue value);
    QCoro::Task<bool> setString(QString key, QString value) { return set(std::move(key), PreferenceValue(std::move(value))); }
    QCoro::Task<bool> setInt(QString key, qint64 value) { return set(std::move(key), PreferenceValue(value)); }
    QCoro::Task<bool> setDouble(QString key, double value) { return set(std::move(key), PreferenceValue(value)); }
    QCoro::Task<bool> setBool(QString key, bool value) { return set(std::move(key), PreferenceValue(value)); }
    QCoro::Task<bool> setStringList(QString key, QStringList value) { return set(std::move(key), PreferenceValue(std::move(value))); }
    QCoro::Task<bool> remove(QString key);
    QCoro::Task<bool> clear();

private:
    Preferences() = default;
    struct Private;
    std::shared_ptr<Private> d;
};
