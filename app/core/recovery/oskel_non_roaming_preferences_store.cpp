#include "core/recovery/oskel_non_roaming_preferences_store.h"

#include "core/async/off_loop.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/preferences/preferences_file_check.h"
#include "core/preferences/preferences_file_codec.h"
#include "core/store/store_persistence_queue.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <cmath>
#include <limits>

namespace {

using FileSystem::EntryType;
using Entry = PreferencesFileEntry;

// Files and texts larger than this are parsed, encoded and written off the
// event loop; smaller ones take less than a frame and stay on it.
constexpr qint64 kOffLoopBytes = 256 * 1024;

// The members in insertion order (a replaced value keeps its place, a new
// name goes last), with an index by name.
class EntryTable
{
public:
    EntryTable() = default;
    explicit EntryTable(QList<Entry> entries) : m_entries(std::move(entries)) { reindex(); }

    const QList<Entry> &entries() const { return m_entries; }

    const Entry *find(const QString &name) const
    {
        const auto it = m_index.constFind(name);
        return it == m_index.constEnd() ? nullptr : &m_entries.at(*it);
    }

    void set(Entry entry)
    {
        const auto it = m_index.constFind(entry.name);
        if (it != m_index.constEnd()) {
            m_entries[*it] = std::move(entry);
        } else {
            m_index.insert(entry.name, m_entries.size());
            m_entries.append(std::move(entry));
        }
    }

    Entry *findMutable(const QString &name)
    {
        const auto it = m_index.constFind(name);
        return it == m_index.constEnd() ? nullptr : &m_entries[*it];
    }

    // After a write: where the file just written holds each long text.
    void setPlaces(const QHash<QString, PreferencesFilePlace> &places)
    {
        for (Entry &entry : m_entries) {
            const auto it = places.constFind(entry.name);
            if (it != places.constEnd()) {
                entry.place = *it;
            } else {
                // A text the new file does not place cannot stay released
                // (the write put its bytes back from the old file, so the
                // places always come with them).
                Q_ASSERT(!entry.released);
                entry.place.reset();
            }
        }
    }

    void removeIf(const std::function<bool(const QString &)> &matches)
    {
        if (m_entries.removeIf([&](const Entry &entry) { return matches(entry.name); }) > 0)
            reindex();
    }

private:
    void reindex()
    {
        m_index.clear();
        for (qsizetype i = 0; i < m_entries.size(); ++i)
            m_index.insert(m_entries.at(i).name, i);
    }

    QList<Entry> m_entries;
    QHash<QString, qsizetype> m_index;
};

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

void logRefused(const QString &category)
{
    OskelLog::debug(OskelLog::Area::Storage, QStringLiteral("Preferences"), QStringLiteral("write refused"), category);
}

void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const OskelError &) {
    }
}

// The entry for a new value; a long text is encoded off the event loop.
QCoro::Task<std::optional<Entry>> prepareEntry(QString name, StoredPreferenceValue value)
{
    qsizetype length = 0;
    if (const auto *text = std::get_if<Utf8Text>(&value))
        length = text->bytes.size();
    else if (const auto *text = std::get_if<QString>(&value))
        length = text->size();
    if (length <= kOffLoopBytes)
        co_return PreferencesFileCodec::makeEntry(std::move(name), std::move(value));
    co_return co_await Async::offLoop([name, value]() { return PreferencesFileCodec::makeEntry(name, value); });
}

} // namespace

struct OskelNonRoamingPreferencesStore::Private
{
    QString file;
    std::optional<EntryTable> table; // set by the first successful read
    StorePersistenceQueue queue;
    std::function<QCoro::Task<void>()> beforeCommit;
};

namespace {

using Private = OskelNonRoamingPreferencesStore::Private;

// Reads the file once (the parse runs off the event loop); a failure leaves
// the table unset so that the next call reads again.
QCoro::Task<void> load(std::shared_ptr<Private> d)
{
    if (d->table)
        co_return;
    const QString file = d->file;
    FileSystem::createDirectories(QFileInfo(file).absolutePath());
    recoverInterruptedWrite(file);
    removeOrphanedWrites(file);
    switch (FileSystem::entryTypeNoFollow(file)) {
    case EntryType::NotFound:
        d->table.emplace();
        co_return;
    case EntryType::File:
        break;
    default:
        throwUnsafe();
    }
    const qint64 length = FileSystem::fileLength(file);
    if (length < 0 || length > OskelNonRoamingPreferencesStore::kMaximumFileBytes)
        throwInvalid();
    const QString fileName = QFileInfo(file).fileName();
    auto read = [file, fileName]() {
        const QByteArray bytes = readBoundedUtf8(file);
        QList<Entry> entries = PreferencesFileCodec::parse(bytes, fileName);
        PreferencesFileCodec::placeTextsIn(entries, bytes);
        return entries;
    };
    QList<Entry> entries = length > kOffLoopBytes ? co_await Async::offLoop(read) : read();
    if (!d->table)
        d->table.emplace(std::move(entries));
}

// The bytes of a released text read back from its place in `file`; absent
// when the file no longer holds them there (changed or replaced by another
// hand since this store wrote or read it).
std::optional<QByteArray> readPlaced(const QString &file, const PreferencesFilePlace &place)
{
    FileSystem::ReadableFile opened = FileSystem::openFileNoFollow(file);
    if (!opened.isOpen() || opened.size() < place.offset + place.length + 1)
        return std::nullopt;
    QByteArray bytes(qsizetype(place.length), Qt::Uninitialized);
    opened.seek(place.offset);
    if (opened.read(bytes.data(), place.length) != place.length || PreferenceValues::fingerprint(bytes) != place.fingerprint)
        return std::nullopt;
    return bytes;
}

// The value `name` has in the file as it is now, read and parsed whole: what
// a released text reads as once its place no longer holds it.
std::optional<StoredPreferenceValue> readMemberAfresh(const QString &file, const QString &name)
{
    if (FileSystem::entryTypeNoFollow(file) != EntryType::File)
        return std::nullopt;
    const QList<Entry> entries = PreferencesFileCodec::parse(readBoundedUtf8(file), QFileInfo(file).fileName());
    for (const Entry &entry : entries) {
        if (entry.name == name)
            return entry.value;
    }
    return std::nullopt;
}

// A released text's value: read back from its place, or failing that from
// the file read afresh.
std::optional<StoredPreferenceValue> releasedValue(const QString &file, const Entry &entry)
{
    if (std::optional<QByteArray> bytes = readPlaced(file, *entry.place))
        return StoredPreferenceValue(Utf8Text{std::move(*bytes)});
    return readMemberAfresh(file, entry.name);
}

// Puts the bytes of every released text back from the file; false when the
// file no longer holds one of them where it was.
bool restoreReleased(const QString &file, QList<Entry> &entries)
{
    for (Entry &entry : entries) {
        if (!entry.released)
            continue;
        std::optional<QByteArray> bytes = readPlaced(file, *entry.place);
        if (!bytes)
            return false;
        entry.value = Utf8Text{std::move(*bytes)};
        entry.released = false;
    }
    return true;
}

QHash<QString, PreferencesFilePlace> placesOf(QList<Entry> entries)
{
    PreferencesFileCodec::placeTexts(entries);
    QHash<QString, PreferencesFilePlace> places;
    for (const Entry &entry : std::as_const(entries)) {
        if (entry.place)
            places.insert(entry.name, *entry.place);
    }
    return places;
}

// Writes the file from the kept member encodings to a new temporary (the
// members' bytes go out as they are, never joined into one copy of the
// file), flushes it to disk, and reads it back a block at a time; false when
// the file did not come back byte for byte. The written text is a JSON
// object with one member per entry, so an identical read-back also has
// every member.
bool writeTemporary(const QString &temporary, const QList<Entry> &entries)
{
    const QList<QByteArrayView> pieces = PreferencesFileCodec::pieces(entries);
    FileSystem::writeNewFile(temporary, pieces);
    return PreferencesFileCheck::fileHolds(temporary, pieces);
}

// What a commit did: whether the new file is in place, and why not.
struct CommitOutcome
{
    bool stored = false;
    QString refused; // the log category of a refusal
    // A released text was no longer where it was in the file: nothing was
    // written.
    bool releasedMoved = false;
    QHash<QString, PreferencesFilePlace> places; // of the file written
};

// Puts the checked temporary in the file's place: the file (when there was
// one) becomes the backup copy, the temporary becomes the file, and the copy
// is dropped. The temporary was flushed before; the directory is synced once,
// after the second rename, so the commit is on disk when this returns. The
// two renames reach the disk in order, so a crash leaves the file alone, the
// file and its copy, the copy alone, or a stray temporary, each of which the
// next read repairs. A commit that fails puts the file back from
// its copy. The temporary is gone afterwards either way. Plain file work on
// values it owns: for a large file it runs on a worker, since dropping a
// large copy (and the directory syncs) can hold a busy disk for a while.
CommitOutcome commitTemporary(const QString &file, const QString &temporary, EntryType fileType)
{
    const QString previous = backupPath(file);
    CommitOutcome outcome;
    bool movedAside = false;
    try {
        const EntryType previousType = FileSystem::entryTypeNoFollow(previous);
        if (isFileOrMissing(previousType)) {
            if (previousType == EntryType::File)
                FileSystem::removeFileOrLink(previous);
            if (fileType == EntryType::File) {
                if (!FileSystem::renameNoReplace(file, previous, false))
                    throw StateError(QStringLiteral("The preferences backup copy reappeared."));
                movedAside = true;
            }
            if (!FileSystem::renameNoReplace(temporary, file))
                throw StateError(QStringLiteral("The preferences file reappeared."));
            outcome.stored = true;
            // The new file is in place; a backup copy left behind is
            // dropped by the next start's repair.
            removeQuietly(previous);
        } else {
            outcome.refused = QStringLiteral("unsafe_backup");
        }
    } catch (const OskelError &) {
        outcome.refused = QStringLiteral("file_system");
    }
    if (!outcome.stored && movedAside) {
        try {
            if (FileSystem::entryTypeNoFollow(file) == EntryType::NotFound
                && FileSystem::entryTypeNoFollow(previous) == EntryType::File)
                FileSystem::renameNoReplace(previous, file);
        } catch (const OskelError &) {
        }
    }
    removeQuietly(temporary);
    return outcome;
}

// Writes `entries` as the whole file; not stored when it was not (the
// file as it was, or its backup copy, stays in place). A released text is
// copied from its place in the file being replaced. A file over the
// off-loop size is written, checked and committed on a worker; the store's
// queue keeps every later change waiting until this one has finished.
QCoro::Task<CommitOutcome> writeEntries(std::shared_ptr<Private> d, QList<Entry> entries)
{
    const QString file = d->file;
    EntryType fileType = EntryType::NotFound;
    try {
        FileSystem::createDirectories(QFileInfo(file).absolutePath());
        fileType = FileSystem::entryTypeNoFollow(file);
    } catch (const OskelError &) {
        logRefused(QStringLiteral("file_system"));
        co_return CommitOutcome{};
    }
    if (!isFileOrMissing(fileType)) {
        logRefused(QStringLiteral("unsafe_file"));
        co_return CommitOutcome{};
    }
    const qint64 size = PreferencesFileCodec::assembledSize(entries);
    if (size > OskelNonRoamingPreferencesStore::kMaximumFileBytes) {
        logRefused(QStringLiteral("too_large"));
        co_return CommitOutcome{};
    }
    const bool large = size > kOffLoopBytes;

    const QString temporary = file + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".writing");
    // Without a hook between them, the write, its check and the commit make
    // one piece of work (one trip to a worker for a large file).
    const bool pauseBeforeCommit = bool(d->beforeCommit);
    auto writeAndCommit = [file, temporary, fileType, entries = std::move(entries), pauseBeforeCommit]() mutable {
        CommitOutcome outcome;
        bool whole = false;
        try {
            if (!restoreReleased(file, entries)) {
                outcome.releasedMoved = true;
                return outcome;
            }
            whole = writeTemporary(temporary, entries);
            if (!whole)
                outcome.refused = QStringLiteral("check_failed");
        } catch (const OskelError &) {
            outcome.refused = QStringLiteral("file_system");
        }
        QHash<QString, PreferencesFilePlace> places;
        if (whole)
            places = placesOf(std::move(entries));
        if (whole && !pauseBeforeCommit)
            outcome = commitTemporary(file, temporary, fileType);
        else if (!whole)
            removeQuietly(temporary);
        else
            outcome.stored = true;
        outcome.places = std::move(places);
        return outcome;
    };
    CommitOutcome outcome = large ? co_await Async::offLoop(writeAndCommit) : writeAndCommit();
    if (pauseBeforeCommit && outcome.stored) {
        // Written and checked, not yet committed.
        bool hookPassed = false;
        try {
            co_await d->beforeCommit();
            hookPassed = true;
        } catch (const OskelError &) {
            outcome = CommitOutcome{false, QStringLiteral("file_system"), false, {}};
        }
        auto commit = [file, temporary, fileType]() { return commitTemporary(file, temporary, fileType); };
        auto drop = [temporary]() { removeQuietly(temporary); };
        QHash<QString, PreferencesFilePlace> places = std::move(outcome.places);
        if (hookPassed) {
            outcome = large ? co_await Async::offLoop(commit) : commit();
            outcome.places = std::move(places);
        } else if (large)
            co_await Async::offLoop(drop);
        else
            drop();
    }
    if (!outcome.refused.isEmpty())
        logRefused(outcome.refused);
    co_return outcome;
}

// Bytes shared with the table (the members a change did not touch) compare
// without reading them: the history runs to megabytes.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

bool sameEntry(const Entry &a, const Entry &b)
{
    if (a.released || b.released)
        return a.released == b.released && a.name == b.name && a.place == b.place;
    if (a.name != b.name || !sameBytes(a.encodedName, b.encodedName) || a.encodedValue.isNull() != b.encodedValue.isNull()
        || !sameBytes(a.encodedValue, b.encodedValue))
        return false;
    const auto *textA = std::get_if<Utf8Text>(&a.value);
    const auto *textB = std::get_if<Utf8Text>(&b.value);
    if (textA && textB)
        return sameBytes(textA->bytes, textB->bytes);
    return a.value == b.value;
}

bool sameEntries(const QList<Entry> &a, const QList<Entry> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!sameEntry(a.at(i), b.at(i)))
            return false;
    }
    return true;
}

// Whether the file still holds what the table says it holds: a plain file
// of the length the table assembles to (a file another hand removed or
// replaced since is written again).
bool fileHolds(const std::shared_ptr<Private> &d)
{
    try {
        if (FileSystem::entryTypeNoFollow(d->file) != EntryType::File)
            return d->table->entries().isEmpty() && FileSystem::entryTypeNoFollow(d->file) == EntryType::NotFound;
        return FileSystem::fileLength(d->file) == PreferencesFileCodec::assembledSize(d->table->entries());
    } catch (const OskelError &) {
        return false;
    }
}

// Applies `change` to the entries and stores them; a failed write puts the
// entries back as they were before this change. A change that leaves every
// member as the file holds it writes nothing. When the file no longer holds
// a released text where it was, the store reads the file afresh, as at its
// first read, and makes the change over what it holds now. Runs serialised.
QCoro::Task<bool> changeAndWrite(std::shared_ptr<Private> d, std::function<void(EntryTable &)> change)
{
    for (bool readAfresh = false;; readAfresh = true) {
        if (readAfresh)
            d->table.reset();
        co_await load(d);
        const EntryTable before = *d->table;
        EntryTable after = before;
        change(after);
        if (sameEntries(before.entries(), after.entries()) && fileHolds(d))
            co_return true;
        d->table = after;
        CommitOutcome outcome = co_await writeEntries(d, after.entries());
        if (outcome.stored) {
            d->table->setPlaces(outcome.places);
            co_return true;
        }
        d->table = before;
        if (!outcome.releasedMoved || readAfresh)
            co_return false;
        OskelLog::debug(OskelLog::Area::Storage, QStringLiteral("Preferences"), QStringLiteral("read afresh"),
                        QStringLiteral("released_text_moved"));
    }
}

QCoro::Task<bool> enqueueChange(std::shared_ptr<Private> d, std::function<void(EntryTable &)> change)
{
    return d->queue.run<bool>([d, change = std::move(change)]() { return changeAndWrite(d, change); });
}

QCoro::Task<bool> setEntry(std::shared_ptr<Private> d, QString name, StoredPreferenceValue value)
{
    // The entry is made in turn, so two writes of one name land in the order
    // they were started.
    co_await load(d);
    std::optional<Entry> entry = co_await prepareEntry(std::move(name), std::move(value));
    if (!entry)
        co_return false;
    co_return co_await changeAndWrite(d, [entry = std::move(*entry)](EntryTable &table) { table.set(entry); });
}

QCoro::Task<bool> enqueueSet(std::shared_ptr<Private> d, QString name, StoredPreferenceValue value)
{
    return d->queue.run<bool>([d, name = std::move(name), value = std::move(value)]() { return setEntry(d, name, value); });
}

// An entry's value; a released text is read back on a worker.
QCoro::Task<std::optional<StoredPreferenceValue>> valueOf(std::shared_ptr<Private> d, Entry entry)
{
    if (!entry.released)
        co_return entry.value;
    co_return co_await Async::offLoop([file = d->file, entry]() { return releasedValue(file, entry); });
}

// The first read runs in turn with the writes, so its repair of the file
// never meets a commit half-way.
QCoro::Task<void> ensureLoaded(std::shared_ptr<Private> d)
{
    if (!d->table)
        co_await d->queue.run<void>([d]() { return load(d); });
}

// The members whose names start with `prefix`, as stored; a released text
// is read back.
QCoro::Task<std::map<QString, StoredPreferenceValue>> storedUnder(std::shared_ptr<Private> d, QString prefix)
{
    co_await ensureLoaded(d);
    std::map<QString, StoredPreferenceValue> out;
    // A copy: a released text is read back while later changes may land.
    const QList<Entry> entries = d->table->entries();
    for (const Entry &entry : entries) {
        if (!entry.name.startsWith(prefix))
            continue;
        if (std::optional<StoredPreferenceValue> value = co_await valueOf(d, entry))
            out.insert_or_assign(entry.name, std::move(*value));
    }
    co_return out;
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

QCoro::Task<std::map<QString, StoredPreferenceValue>> OskelNonRoamingPreferencesStore::getAllStored()
{
    return storedUnder(d, Preferences::keyPrefix());
}

QCoro::Task<std::map<QString, std::optional<StoredPreferenceValue>>> OskelNonRoamingPreferencesStore::getAllHeld()
{
    auto d = this->d;
    co_await ensureLoaded(d);
    const QString prefix = Preferences::keyPrefix();
    std::map<QString, std::optional<StoredPreferenceValue>> out;
    for (const Entry &entry : d->table->entries()) {
        if (!entry.name.startsWith(prefix))
            continue;
        if (entry.released)
            out.insert_or_assign(entry.name, std::nullopt);
        else
            out.insert_or_assign(entry.name, entry.value);
    }
    co_return out;
}

QCoro::Task<std::map<QString, PreferenceValue>> OskelNonRoamingPreferencesStore::getAllWithParameters(QString prefix)
{
    const std::map<QString, StoredPreferenceValue> stored = co_await storedUnder(d, std::move(prefix));
    std::map<QString, PreferenceValue> out;
    for (const auto &[name, value] : stored)
        out.insert_or_assign(name, PreferenceValues::fromStored(value));
    co_return out;
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::setValue(QString memberName, PreferenceValue value)
{
    // JSON has no form for NaN or the infinities; refused before anything
    // is read.
    if (const double *real = std::get_if<double>(&value); real && !std::isfinite(*real))
        return []() -> QCoro::Task<bool> { co_return false; }();
    return enqueueSet(d, std::move(memberName), PreferenceValues::toStored(std::move(value)));
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::setUtf8(QString memberName, QByteArray utf8)
{
    return enqueueSet(d, std::move(memberName), StoredPreferenceValue(Utf8Text{std::move(utf8)}));
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::applyChanges(QList<PreferenceChange> changes)
{
    auto d = this->d;
    return d->queue.run<bool>([d, changes = std::move(changes)]() -> QCoro::Task<bool> {
        co_await load(d);
        // Every entry is made first: the batch is one change of the file.
        QList<std::pair<QString, std::optional<Entry>>> made;
        for (const PreferenceChange &change : changes) {
            if (!change.value) {
                made.append({change.memberName, std::nullopt});
                continue;
            }
            if (const double *real = std::get_if<double>(&*change.value); real && !std::isfinite(*real))
                co_return false;
            std::optional<Entry> entry = co_await prepareEntry(change.memberName, *change.value);
            if (!entry)
                co_return false;
            made.append({change.memberName, std::move(entry)});
        }
        co_return co_await changeAndWrite(d, [made = std::move(made)](EntryTable &table) {
            for (const auto &change : made) {
                if (change.second)
                    table.set(*change.second);
                else
                    table.removeIf([&change](const QString &member) { return member == change.first; });
            }
        });
    });
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::remove(QString memberName)
{
    return enqueueChange(d, [memberName](EntryTable &table) {
        table.removeIf([&](const QString &name) { return name == memberName; });
    });
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::clear()
{
    return clearWithParameters(Preferences::keyPrefix());
}

QCoro::Task<bool> OskelNonRoamingPreferencesStore::clearWithParameters(QString prefix)
{
    return enqueueChange(d, [prefix](EntryTable &table) {
        table.removeIf([&](const QString &name) { return name.startsWith(prefix); });
    });
}

std::optional<StoredPreferenceValue> OskelNonRoamingPreferencesStore::heldValue(const QString &memberName) const
{
    if (!d->table)
        return std::nullopt;
    const Entry *entry = d->table->find(memberName);
    if (!entry)
        return std::nullopt;
    if (entry->released)
        return releasedValue(d->file, *entry);
    return entry->value;
}

void OskelNonRoamingPreferencesStore::releaseValue(const QString &memberName)
{
    if (!d->table)
        return;
    Entry *entry = d->table->findMutable(memberName);
    // Only a text the file holds byte for byte at a known place.
    if (!entry || entry->released || !entry->place || !entry->encodedValue.isNull())
        return;
    entry->value = Utf8Text{};
    entry->released = true;
}

std::optional<QByteArray> OskelNonRoamingPreferencesStore::heldFingerprint(const QString &memberName) const
{
    if (!d->table)
        return std::nullopt;
    const Entry *entry = d->table->find(memberName);
    if (!entry || !entry->place)
        return std::nullopt;
    return entry->place->fingerprint;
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
