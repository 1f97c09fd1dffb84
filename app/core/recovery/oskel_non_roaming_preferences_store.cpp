#include "core/recovery/oskel_non_roaming_preferences_store.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/store_persistence_queue.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <cmath>
#include <limits>

namespace {

using FileSystem::EntryType;

struct Entry
{
    QString name;
    PreferenceValue value;
};
// Insertion order: a replaced value keeps its place, a new name goes last.
using OrderedEntries = QList<Entry>;

[[noreturn]] void throwUnsafe()
{
    throw StateError(QStringLiteral("The Windows preferences file is unsafe."));
}

[[noreturn]] void throwInvalid()
{
    throw StateError(QStringLiteral("The Windows preferences file is invalid."));
}

bool isFileOrMissing(EntryType type)
{
    return type == EntryType::File || type == EntryType::NotFound;
}

bool isStorable(const PreferenceValue &value)
{
    // JSON has no form for NaN or the infinities; written anyway, they would
    // make the whole file unreadable.
    if (const double *real = std::get_if<double>(&value))
        return std::isfinite(*real);
    return true;
}

QString backupPath(const QString &file)
{
    return file + QStringLiteral(".previous");
}

QByteArray readBoundedUtf8(const QString &path)
{
    auto bytes = FileSystem::readFileNoFollow(path, OskelNonRoamingPreferencesStore::kMaximumFileBytes);
    if (!bytes)
        throw StateError(QStringLiteral("The Windows preferences file is too large."));
    return std::move(*bytes);
}

// A write interrupted between its two renames left only the backup copy; one
// that finished without removing the copy left both.
void recoverInterruptedWrite(const QString &file)
{
    const QString previous = backupPath(file);
    const EntryType fileType = FileSystem::entryTypeNoFollow(file);
    const EntryType previousType = FileSystem::entryTypeNoFollow(previous);
    if (!isFileOrMissing(fileType) || !isFileOrMissing(previousType))
        throwUnsafe();
    if (fileType == EntryType::NotFound && previousType == EntryType::File)
        FileSystem::renameNoReplace(previous, file);
    else if (fileType == EntryType::File && previousType == EntryType::File)
        FileSystem::removeFileOrLink(previous);
}

// Temporaries of writes that never reached their commit.
void removeOrphanedWrites(const QString &file)
{
    const QFileInfo info(file);
    const QString prefix = info.fileName() + QLatin1Char('.');
    const QString directory = info.absolutePath();
    for (const QString &name : FileSystem::listNames(directory)) {
        if (!name.startsWith(prefix) || !name.endsWith(QLatin1String(".writing")))
            continue;
        const QString path = QDir(directory).filePath(name);
        const EntryType type = FileSystem::entryTypeNoFollow(path);
        if (type == EntryType::File || type == EntryType::Link)
            FileSystem::removeFileOrLink(path);
    }
}

OrderedEntries parseFile(const QByteArray &bytes)
{
    const Json json = JsonCodec::decode(bytes);
    if (!json.is_object())
        throwInvalid();
    OrderedEntries entries;
    entries.reserve(qsizetype(json.size()));
    for (auto it = json.begin(); it != json.end(); ++it) {
        auto value = OskelNonRoamingPreferencesStore::valueFromJson(it.value());
        if (!value)
            throwInvalid();
        entries.append({QString::fromStdString(it.key()), std::move(*value)});
    }
    return entries;
}

QByteArray encodeEntries(const OrderedEntries &entries)
{
    Json json = Json::object();
    for (const Entry &entry : entries)
        json[entry.name.toStdString()] = OskelNonRoamingPreferencesStore::valueToJson(entry.value);
    return JsonCodec::encode(json);
}

void setEntry(OrderedEntries &entries, const QString &name, const PreferenceValue &value)
{
    for (Entry &entry : entries) {
        if (entry.name == name) {
            entry.value = value;
            return;
        }
    }
    entries.append({name, value});
}

void logRefused(const QString &category)
{
    OskelLog::debug(QStringLiteral("Preferences"), QStringLiteral("write refused"), category);
}

void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const OskelError &) {
    }
}

} // namespace

struct OskelNonRoamingPreferencesStore::Private
{
    QString file;
    std::optional<OrderedEntries> entries; // set by the first successful read
    StorePersistenceQueue queue;
    std::function<QCoro::Task<void>()> beforeCommit;

    // Reads the file once; a failure leaves the entries unset so that the
    // next call reads again.
    const OrderedEntries &read()
    {
        if (entries)
            return *entries;
        FileSystem::createDirectories(QFileInfo(file).absolutePath());
        recoverInterruptedWrite(file);
        removeOrphanedWrites(file);
        switch (FileSystem::entryTypeNoFollow(file)) {
        case EntryType::NotFound:
            entries.emplace();
            return *entries;
        case EntryType::File:
            break;
        default:
            throwUnsafe();
        }
        const qint64 length = FileSystem::fileLength(file);
        if (length < 0 || length > kMaximumFileBytes)
            throwInvalid();
        QByteArray bytes = readBoundedUtf8(file);
        OrderedEntries parsed = parseFile(bytes);
        entries = std::move(parsed);
        return *entries;
    }
};

namespace {

using Private = OskelNonRoamingPreferencesStore::Private;

// Writes `entries` as the whole file; false when it was not stored (the
// file as it was, or its backup copy, stays in place).
QCoro::Task<bool> writeEntries(std::shared_ptr<Private> d, OrderedEntries entries)
{
    const QString &file = d->file;
    const QString previous = backupPath(file);
    EntryType fileType = EntryType::NotFound;
    QByteArray encoded;
    try {
        FileSystem::createDirectories(QFileInfo(file).absolutePath());
        fileType = FileSystem::entryTypeNoFollow(file);
        if (!isFileOrMissing(fileType)) {
            logRefused(QStringLiteral("unsafe_file"));
            co_return false;
        }
        encoded = encodeEntries(entries);
    } catch (const OskelError &) {
        logRefused(QStringLiteral("file_system"));
        co_return false;
    }
    if (encoded.size() > OskelNonRoamingPreferencesStore::kMaximumFileBytes) {
        logRefused(QStringLiteral("too_large"));
        co_return false;
    }

    const QString temporary = file + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".writing");
    bool movedAside = false;
    bool stored = false;
    try {
        FileSystem::writeNewFile(temporary, encoded);
        const Json check = JsonCodec::decode(readBoundedUtf8(temporary));
        if (check.is_object() && qsizetype(check.size()) == entries.size()) {
            if (d->beforeCommit)
                co_await d->beforeCommit();
            const EntryType previousType = FileSystem::entryTypeNoFollow(previous);
            if (isFileOrMissing(previousType)) {
                if (previousType == EntryType::File)
                    FileSystem::removeFileOrLink(previous);
                if (fileType == EntryType::File) {
                    if (!FileSystem::renameNoReplace(file, previous))
                        throw StateError(QStringLiteral("The preferences backup copy reappeared."));
                    movedAside = true;
                }
                if (!FileSystem::renameNoReplace(temporary, file))
                    throw StateError(QStringLiteral("The preferences file reappeared."));
                stored = true;
                // The new file is in place; a backup copy left behind is
                // dropped by the next start's repair.
                removeQuietly(previous);
            } else {
                logRefused(QStringLiteral("unsafe_backup"));
            }
        } else {
            logRefused(QStringLiteral("check_failed"));
        }
    } catch (const OskelError &) {
        logRefused(QStringLiteral("file_system"));
    }
    if (!stored && movedAside) {
        try {
            if (FileSystem::entryTypeNoFollow(file) == EntryType::NotFound
                && FileSystem::entryTypeNoFollow(previous) == EntryType::File)
                FileSystem::renameNoReplace(previous, file);
        } catch (const OskelError &) {
        }
    }
    removeQuietly(temporary);
    co_return stored;
}

// Applies `change` to the entries and stores them; a failed write puts the
// entries back as they were before this change. Runs serialised.
QCoro::Task<bool> changeAndWrite(std::shared_ptr<Private> d, std::function<void(OrderedEntries &)> change)
{
    const OrderedEntries before = d->read();
    OrderedEntries after = before;
    change(after);
    d->entries = after;
    const bool stored = co_await writeEntries(d, std::move(after));
    if (!stored)
        d->entries = before;
    co_return stored;
}

QCoro::Task<bool> enqueueChange(std::shared_ptr<Private> d, std::function<void(OrderedEntries &)> change)
{
    return d->queue.run<bool>([d, change = std::move(change)]() { return changeAndWrite(d, change); });
}

QCoro::Task<void> readNow(std::shared_ptr<Private> d)
{
    d->read();
    co_return;
}

} // namespace

OskelNonRoamingPreferencesStore::OskelNonRoamingPreferencesStore(QString filePath)
    : d(std::make_shared<Private>())
{
    d->file = std::move(filePath);
}

QString OskelNonRoamingPreferencesStore::filePath() const
{
    return d->file;
}

QCoro::Task<std::map<QString, PreferenceValue>> OskelNonRoamingPreferencesStore::getAll()
{
    return getAllWithParameters(Preferences::keyPrefix());
}

QCoro::Task<std::map<QString, PreferenceValue>> OskelNonRoamingPreferencesStore::getAllWithParameters(QString prefix)
{
    auto d = this->d;
    // The first read runs in turn with the writes, so its repair of the file
    // never meets a commit half-way.
    if (!d->entries)
        co_await d->queue.run<void>([d]() { return readNow(d); });
    std::map<QString, PreferenceValue> out;
    for (const Entry &entry : d->read()) {
        if (entry.name.startsWith(prefix))
            out.insert_or_assign(entry.name, entry.value);
    }
    co_return out;
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::setValue(QString memberName, PreferenceValue value)
{
    if (!isStorable(value))
        return []() -> QCoro::Task<bool> { co_return false; }();
    return enqueueChange(d, [memberName, value](OrderedEntries &entries) { setEntry(entries, memberName, value); });
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::remove(QString memberName)
{
    return enqueueChange(d, [memberName](OrderedEntries &entries) {
        entries.removeIf([&](const Entry &entry) { return entry.name == memberName; });
    });
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::clear()
{
    return clearWithParameters(Preferences::keyPrefix());
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::clearWithParameters(QString prefix)
{
    return enqueueChange(d, [prefix](OrderedEntries &entries) {
        entries.removeIf([&](const Entry &entry) { return entry.name.startsWith(prefix); });
    });
}

void OskelNonRoamingPreferencesStore::setBeforeCommitHookForTests(std::function<QCoro::Task<void>()> hook)
{
    d->beforeCommit = std::move(hook);
}

std::optional<PreferenceValue> OskelNonRoamingPreferencesStore::valueFromJson(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::boolean:
        return PreferenceValue(value.get<bool>());
    case Json::value_t::number_integer:
        return PreferenceValue(qint64(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return PreferenceValue(qint64(number));
        return PreferenceValue(double(number));
    }
    case Json::value_t::number_float:
        return PreferenceValue(value.get<double>());
    case Json::value_t::string:
        return PreferenceValue(JsonCodec::toQString(value));
    case Json::value_t::array: {
        QStringList list;
        list.reserve(qsizetype(value.size()));
        for (const Json &element : value) {
            if (!element.is_string())
                return std::nullopt;
            list << JsonCodec::toQString(element);
        }
        return PreferenceValue(list);
    }
    default:
        return std::nullopt;
    }
}

Json OskelNonRoamingPreferencesStore::valueToJson(const PreferenceValue &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) {
                return JsonCodec::str(v);
            } else if constexpr (std::is_same_v<T, QStringList>) {
                Json array = Json::array();
                for (const QString &text : v)
                    array.push_back(JsonCodec::str(text));
                return array;
            } else if constexpr (std::is_same_v<T, qint64>) {
                return Json(std::int64_t(v));
            } else {
                return Json(v);
            }
        },
        value);
}
