// Placeholder storage root until the real one is merged: one directory under
// the user's data home and a plain JSON preferences file, no migration and no
// safety checks. Delete this file when core/recovery/oskel_platform_storage.cpp
// arrives.
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// One per process. `root` has meaning only once `initialized` is true.
struct State
{
    bool initialized = false;
    QString root;
};
// A function-local static is built on first use, so callers do not depend on the initialisation
// order of other globals.
State &state()
{
    static State value;
    return value;
}

// Holds no values in memory: each call reads the whole file, and a change writes the whole file
// back. The method bodies never suspend, so on one thread no other call can slip between the read
// and the write.
class JsonFilePreferences : public PreferencesBackingStore
{
public:
    explicit JsonFilePreferences(QString path) : m_path(std::move(path)) { }

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override { co_return read(); }
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        auto values = read();
        values[name] = std::move(value);
        co_return write(values);
    }
    QCoro::Task<bool> remove(QString name) override
    {
        auto values = read();
        values.erase(name);
        co_return write(values);
    }
    // Leaves a file holding an empty object instead of deleting it.
    QCoro::Task<bool> clear() override { co_return write({}); }

private:
    // A file that cannot be opened, as before the first write, reads as no preferences. Null and
    // object values match no branch and are skipped, so the next write drops them. Integers are
    // tested before numbers in general because is_number() is true for them too: 5 must come back
    // as qint64, not as double.
    std::map<QString, PreferenceValue> read() const
    {
        std::map<QString, PreferenceValue> values;
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return values;
        const Json json = JsonCodec::decode(file.readAll());
        for (const auto &[key, value] : json.items()) {
            const QString name = QString::fromStdString(key);
            if (value.is_boolean())
                values[name] = value.get<bool>();
            else if (value.is_number_integer())
                values[name] = qint64(value.get<int64_t>());
            else if (value.is_number())
                values[name] = value.get<double>();
            else if (value.is_string())
                values[name] = JsonCodec::toQString(value);
            else if (value.is_array()) {
                QStringList list;
                for (const auto &item : value)
                    list.append(JsonCodec::toQString(item));
                values[name] = list;
            }
        }
        return values;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous preferences whole.
    bool write(const std::map<QString, PreferenceValue> &values) const
    {
        Json json = Json::object();
        for (const auto &entry : values) {
            const std::string key = entry.first.toStdString();
            std::visit(
                [&](const auto &v) {
                    using V = std::decay_t<decltype(v)>;
                    // Qt strings and string lists are turned into UTF-8 std::string first; the
                    // remaining alternatives are assigned to the JSON value directly.
                    if constexpr (std::is_same_v<V, QString>)
                        json[key] = v.toStdString();
                    else if constexpr (std::is_same_v<V, QStringList>) {
                        Json list = Json::array();
                        for (const auto &item : v)
                            list.push_back(item.toStdString());
                        json[key] = list;
                    } else
                        json[key] = v;
                },
                entry.second);
        }
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(JsonCodec::encode(json));
        // Also false when an earlier write to the file failed, which is why the result of write()
        // above is not tested.
        return file.commit();
    }

    QString m_path;
};

} // namespace

// Later calls return at once. The directory is made before the store is installed, as QSaveFile
// does not create missing parents. The flag is set last, so a call that throws leaves the state
// uninitialised and the next one tries again. With a data home of /home/u/.local/share, the root
// is /home/u/.local/share/the_oskel.
QCoro::Task<void> OskelPlatformStorage::initialize()
{
    if (state().initialized)
        co_return;
    const QString root = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("the_oskel"));
    const QString support = QDir(root).filePath(QStringLiteral("oskel_non_roaming_support_v1"));
    if (!QDir().mkpath(support))
        throw StateError(QStringLiteral("The storage root could not be created."));
    Preferences::install(std::make_shared<JsonFilePreferences>(QDir(support).filePath(QStringLiteral("shared_preferences.json"))));
    state().root = root;
    state().initialized = true;
}

QCoro::Task<QString> OskelPlatformStorage::applicationSupportDirectory()
{
    co_await initialize();
    co_return supportDirectory();
}

QCoro::Task<QString> OskelPlatformStorage::applicationCacheDirectory()
{
    co_await initialize();
    co_return cacheDirectory();
}

QCoro::Task<QString> OskelPlatformStorage::applicationTemporaryDirectory()
{
    co_await initialize();
    co_return temporaryDirectory();
}

std::optional<QString> OskelPlatformStorage::legacyRoamingDirectory()
{
    return std::nullopt;
}

// Unlike the asynchronous getters, this does not initialise but throws StateError when
// initialize() has not finished. The cache and temporary paths are built on it and so fail the
// same way.
QString OskelPlatformStorage::supportDirectory()
{
    if (!state().initialized)
        throw StateError(QStringLiteral("The storage root is not initialised."));
    return QDir(state().root).filePath(QStringLiteral("oskel_non_roaming_support_v1"));
}

// Only builds the path; initialize() creates the support directory but not this one below it.
QString OskelPlatformStorage::cacheDirectory()
{
    return QDir(supportDirectory()).filePath(QStringLiteral("cache"));
}

QString OskelPlatformStorage::temporaryDirectory()
{
    return QDir(supportDirectory()).filePath(QStringLiteral("tmp"));
}

bool OskelPlatformStorage::isInitialized()
{
    return state().initialized;
}

// Forgets the root and the flag only: files on disk and the installed preferences stay until the
// next initialize() installs a new store.
void OskelPlatformStorage::resetForTests()
{
    state() = State();
}

void OskelPlatformStorage::overrideStandardPathsForTests(std::optional<QString>, std::optional<QString>)
{
}
