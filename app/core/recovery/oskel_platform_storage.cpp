/*
 * Sets up the application's directories below the local application data location, copies in what
 * an older roaming location holds, and hands out the resulting paths and stores. The first
 * initialize(), called directly or by one of the awaiting getters, creates the root and its three
 * sub-directories, copies legacy files that have no counterpart yet, and then makes the
 * preferences store and the path provider. The set of paths goes into the shared state last, so
 * its presence marks a completed start. Before that the plain path getters throw, except the
 * legacy one, which returns nothing.
 */
#include "core/recovery/oskel_platform_storage.h"

#include "core/async/async.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_path_provider.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "platform/file_system.h"
#include "platform/standard_directories.h"

#include <QDir>
#include <QFileInfo>

namespace {

using FileSystem::EntryType;

// These names are looked up on disk at every start. A changed name would lead to a new, empty
// place and leave the existing data behind.
const QString kSupportName = QStringLiteral("oskel_non_roaming_support_v1");
const QString kCacheName = QStringLiteral("oskel_cache_v1");
const QString kTemporaryName = QStringLiteral("oskel_temporary_v1");
const QString kPreferencesFileName = QStringLiteral("shared_preferences.json");

// The same limit as the store's own, so a legacy preferences file that passes the migration is not
// too large for the store to read.
constexpr qint64 kPreferencesMigrationLimit = OskelNonRoamingPreferencesStore::kMaximumFileBytes;
constexpr qint64 kMigrationLimit = 64 * 1024 * 1024;

// Filled as a local value during the start and moved into the state only when complete, so no
// caller sees half of it. The root has its links resolved, and the three directories are joined
// onto that resolved path.
struct Directories
{
    QString root;
    QString support;
    QString cache;
    QString temporary;
    std::optional<QString> legacyRoaming;
};

} // namespace

// Held by shared pointer, so a coroutine that copied the pointer can finish even when the
// OskelPlatformStorage object is gone.
struct OskelPlatformStorage::State
{
    std::optional<Directories> directories;
    std::shared_ptr<PreferencesBackingStore> preferencesStore;
    std::shared_ptr<OskelNonRoamingPathProvider> pathProvider;
    SingleFlight<void> running;
    std::optional<QString> localOverride;
    std::optional<QString> roamingOverride;
};

namespace {

using State = OskelPlatformStorage::State;

[[noreturn]] void fail(const char *message)
{
    throw StateError(QString::fromLatin1(message));
}

// QDir returns an absolute name unchanged, without the directory, so callers must pass relative
// names.
QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

// A path of spaces only counts as absent, like a missing or an empty one.
bool isBlank(const std::optional<QString> &path)
{
    return !path || path->trimmed().isEmpty();
}

// The reference points into the state, so it is valid only while the state lives. The getters
// return copies of single members.
const Directories &initialized(const State &state)
{
    if (!state.directories)
        throw StateError(QStringLiteral("The Oskel storage is not initialised."));
    return *state.directories;
}

// Creates the directory with its missing parents; it must be a directory
// itself, never a link to one. Returns its path with links resolved.
QString ensureCanonicalDirectory(const QString &directory)
{
    FileSystem::createPrivateDirectories(directory);
    if (FileSystem::entryTypeNoFollow(directory) != EntryType::Directory)
        fail("The Windows application root is unsafe.");
    // Links higher up in the path are accepted and resolved here. The containment check in
    // initializeRoot() compares resolved paths, so it needs the root in this form.
    return FileSystem::resolveLinks(directory);
}

// Copies a legacy file unless the target already exists (the target wins).
// The source is never changed or removed.
QCoro::Task<void> copyFileIfMissing(QString source, QString target)
{
    const EntryType sourceType = FileSystem::entryTypeNoFollow(source);
    if (sourceType == EntryType::NotFound)
        co_return;
    // Comparing the resolved path with the given one also refuses a plain file that is reached
    // through a linked parent directory.
    if (sourceType != EntryType::File || !FileSystem::samePath(FileSystem::resolveLinks(source), source))
        fail("Legacy Oskel storage contains an unsafe entry.");
    // Any plain file at the target ends the copy here, whatever it contains. This is what makes
    // the migration repeatable: later starts skip what is already there and never put old data
    // over newer.
    const EntryType targetType = FileSystem::entryTypeNoFollow(target);
    if (targetType == EntryType::File)
        co_return;
    if (targetType != EntryType::NotFound)
        fail("The Windows Oskel migration target is unsafe.");
    // The limit depends on the file name: a legacy preferences file of 80,000,000 bytes is copied,
    // while any other file of that size is refused, as it is above 67,108,864.
    const qint64 limit = QFileInfo(source).fileName() == kPreferencesFileName ? kPreferencesMigrationLimit : kMigrationLimit;
    const qint64 length = FileSystem::fileLength(source);
    if (length < 0 || length > limit)
        fail("Legacy Oskel storage exceeds the migration limit.");
    // An empty legacy file holds nothing to keep (and an empty preferences
    // file could never be read); copying it would only fail every start.
    if (length == 0)
        co_return;

    FileSystem::createDirectories(QFileInfo(target).absolutePath());
    // The copy is built under a name beside the target, so an interrupted migration never leaves a
    // partial file under the final name, where the next start would take it as done.
    const QString temporary = target + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".migrating");
    QByteArray bytes;
    // The exception is kept rather than left to escape, so that the wipe and the removal below run
    // once for success and failure alike.
    std::exception_ptr error;
    try {
        bytes = co_await AttachmentLimits::readFileBounded(source, limit, length);
        const QString digest = Bytes::sha256Hex(bytes);
        FileSystem::writeNewFile(temporary, bytes);
        if (FileSystem::fileLength(temporary) != length)
            fail("Legacy Oskel storage changed during migration.");
        // The copy is read back from disk and compared by digest, since an equal length alone does
        // not show equal contents.
        QByteArray copied = co_await AttachmentLimits::readFileBounded(temporary, limit, length);
        const QString copiedDigest = Bytes::sha256Hex(copied);
        Bytes::wipe(copied);
        if (!ConstantTime::equalsUtf8(digest, copiedDigest))
            fail("Legacy Oskel storage migration verification failed.");
        const EntryType targetNow = FileSystem::entryTypeNoFollow(target);
        if (targetNow == EntryType::NotFound) {
            // Something that appears in the target's place meanwhile wins
            // when it is a file.
            if (!FileSystem::renameNoReplace(temporary, target)
                && FileSystem::entryTypeNoFollow(target) != EntryType::File)
                fail("The Windows Oskel migration target is unsafe.");
        } else if (targetNow != EntryType::File) {
            fail("The Windows Oskel migration target is unsafe.");
        }
    } catch (...) {
        error = std::current_exception();
    }
    Bytes::wipe(bytes);
    try {
        // After a successful rename nothing is left under this name. The copy is still here when a
        // file appeared at the target meanwhile or a step failed. An error while removing it must
        // not replace the one kept above.
        FileSystem::removeFileOrLink(temporary);
    } catch (const OskelError &) {
    }
    if (error)
        std::rethrow_exception(error);
}

// Copies the plain files directly inside a legacy directory (not its
// sub-directories); a link inside it stops the migration.
QCoro::Task<void> copyFlatDirectoryIfMissing(QString source, QString target)
{
    const EntryType sourceType = FileSystem::entryTypeNoFollow(source);
    if (sourceType == EntryType::NotFound)
        co_return;
    if (sourceType != EntryType::Directory)
        fail("Legacy Oskel storage is unsafe.");
    FileSystem::createPrivateDirectories(target);
    if (FileSystem::entryTypeNoFollow(target) != EntryType::Directory
        || !FileSystem::samePath(FileSystem::resolveLinks(target), target))
        fail("The Windows Oskel migration target is unsafe.");
    // A failure part-way keeps the files copied so far, and the next attempt passes over them and
    // continues with the rest.
    for (const QString &name : FileSystem::listNames(source)) {
        const QString path = join(source, name);
        const EntryType type = FileSystem::entryTypeNoFollow(path);
        if (type == EntryType::Link)
            fail("Legacy Oskel storage contains a link.");
        if (type == EntryType::File)
            co_await copyFileIfMissing(path, join(target, name));
    }
}

// An override that is set but blank is still returned, so a test can stand for a machine without
// this location. Only an unset one falls back to the system's path.
std::optional<QString> localApplicationData(const State &state)
{
    if (state.localOverride)
        return state.localOverride;
    return StandardDirectories::localApplicationData();
}

std::optional<QString> roamingApplicationData(const State &state)
{
    if (state.roamingOverride)
        return state.roamingOverride;
    return StandardDirectories::roamingApplicationData();
}

QCoro::Task<void> initializeRoot(std::shared_ptr<State> state)
{
    const std::optional<QString> localPath = localApplicationData(*state);
    const std::optional<QString> roamingPath = roamingApplicationData(*state);
    // The local location is required, while a blank roaming one only means that there is nothing
    // to migrate.
    if (isBlank(localPath))
        fail("The non-roaming Windows application root is unavailable.");

    Directories directories;
    directories.root = ensureCanonicalDirectory(FileSystem::absoluteNormalised(*localPath));
    directories.support = join(directories.root, kSupportName);
    directories.cache = join(directories.root, kCacheName);
    directories.temporary = join(directories.root, kTemporaryName);
    for (const QString &directory : {directories.support, directories.cache, directories.temporary}) {
        if (!FileSystem::createPrivateDirectories(directory))
            throw StateError(QStringLiteral("Cannot create directory."));
        // A sub-directory may be a link only if it still ends inside the root. A cache directory
        // linked to another place fails the start before anything is copied. The root itself does
        // not count as inside.
        const QString resolved = FileSystem::resolveLinks(directory);
        if (resolved.isEmpty() || !FileSystem::isStrictlyInside(resolved, directories.root))
            fail("The Windows Oskel storage root is unsafe.");
    }

    if (!isBlank(roamingPath)) {
        const QString legacy = FileSystem::absoluteNormalised(*roamingPath);
        // When the roaming location is the support directory itself, source and target would be
        // the same files, so no legacy location is recorded.
        if (!FileSystem::samePath(legacy, directories.support))
            directories.legacyRoaming = legacy;
    }

    if (directories.legacyRoaming) {
        const QString legacy = *directories.legacyRoaming;
        const EntryType legacyType = FileSystem::entryTypeNoFollow(legacy);
        // A legacy directory that does not exist is no error. Its path stays recorded and
        // legacyRoamingDirectory() still returns it.
        if (legacyType != EntryType::NotFound) {
            if (legacyType != EntryType::Directory || !FileSystem::samePath(FileSystem::resolveLinks(legacy), legacy))
                fail("Legacy Windows Oskel storage is unsafe.");
            const QString support = directories.support;
            // The copying has to finish before the preferences store is made below, because that
            // store works on the target of this first copy.
            co_await copyFileIfMissing(join(legacy, kPreferencesFileName), join(support, kPreferencesFileName));
            const QString secureFile = OskelPlatformStorage::secureStorageFileName();
            co_await copyFileIfMissing(join(legacy, secureFile), join(support, secureFile));
            for (const QString &name : {QStringLiteral("voice_notes"), QStringLiteral("tones")})
                co_await copyFlatDirectoryIfMissing(join(legacy, name), join(support, name));
        }
    }

    // Only made here: the start-up reads the file as its first step, so an
    // unreadable file is shown there and can be retried.
    state->preferencesStore = std::make_shared<OskelNonRoamingPreferencesStore>(join(directories.support, kPreferencesFileName));
    state->pathProvider = std::make_shared<OskelNonRoamingPathProvider>(directories.support);

    // Set last, with no suspension after the two objects above are made, so isInitialized() being
    // true means that both exist. An exception earlier leaves it unset, and a later initialize()
    // does not return early.
    state->directories = std::move(directories);
}

} // namespace

OskelPlatformStorage::OskelPlatformStorage() : d(std::make_shared<State>()) { }

OskelPlatformStorage::~OskelPlatformStorage() = default;

// Returns at once after a completed start. The pointer is copied first and captured by value, so
// the work does not depend on this object staying alive.
QCoro::Task<void> OskelPlatformStorage::initialize()
{
    const std::shared_ptr<State> state = d;
    if (state->directories)
        co_return;
    co_await state->running.run([state]() { return initializeRoot(state); });
}

// Starts the storage when needed, so it can be called first, and passes on the error of a failed
// start. After the wait only the copied state is used, not this object.
QCoro::Task<QString> OskelPlatformStorage::applicationSupportDirectory()
{
    const std::shared_ptr<State> state = d;
    co_await initialize();
    co_return initialized(*state).support;
}

QCoro::Task<QString> OskelPlatformStorage::applicationCacheDirectory()
{
    const std::shared_ptr<State> state = d;
    co_await initialize();
    co_return initialized(*state).cache;
}

QCoro::Task<QString> OskelPlatformStorage::applicationTemporaryDirectory()
{
    const std::shared_ptr<State> state = d;
    co_await initialize();
    co_return initialized(*state).temporary;
}

// Absent both before the start and when there is no separate legacy location, so an empty result
// alone does not tell the two apart.
std::optional<QString> OskelPlatformStorage::legacyRoamingDirectory() const
{
    if (!d->directories)
        return std::nullopt;
    return d->directories->legacyRoaming;
}

// Needs a completed start and throws a StateError otherwise, unlike applicationSupportDirectory(),
// which runs the start itself.
QString OskelPlatformStorage::supportDirectory() const
{
    return initialized(*d).support;
}

QString OskelPlatformStorage::cacheDirectory() const
{
    return initialized(*d).cache;
}

QString OskelPlatformStorage::temporaryDirectory() const
{
    return initialized(*d).temporary;
}

bool OskelPlatformStorage::isInitialized() const
{
    return d->directories.has_value();
}

QString OskelPlatformStorage::rootDirectory() const
{
    return initialized(*d).root;
}

// Null until the start has made the store; unlike the path getters it does not throw, so callers
// must check or initialise first.
std::shared_ptr<PreferencesBackingStore> OskelPlatformStorage::preferencesStore() const
{
    return d->preferencesStore;
}

std::shared_ptr<OskelNonRoamingPathProvider> OskelPlatformStorage::pathProvider() const
{
    return d->pathProvider;
}

// Names the file in both the legacy and the support directory, so the migration finds it and keeps
// its name.
QString OskelPlatformStorage::secureStorageFileName()
{
    return QStringLiteral("oskel_secure_storage.dat");
}

// Takes effect only before the start, which reads both values once at its beginning. Later changes
// do not move directories already set.
void OskelPlatformStorage::overrideStandardPathsForTests(std::optional<QString> localAppData,
                                                         std::optional<QString> roamingAppData)
{
    d->localOverride = std::move(localAppData);
    d->roamingOverride = std::move(roamingAppData);
}
