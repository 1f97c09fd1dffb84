/*
 * Hands out attachment layouts inside two directories below the application temporary directory
 * and sweeps old staging files from both. Opening a cache and sweeping each work out the temporary
 * root anew, so an override set for tests counts from the next call. A directory is inspected
 * without following links and compared with its resolved path before it is used. open() creates a
 * missing cache directory; the sweep creates nothing.
 */
#include "state/voice_note_cache.h"

#include "core/async/clock.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/file_system.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using FileSystem::EntryType;

namespace {

const QString kCleanupDeferred = QStringLiteral("[Voice] Temporary cache cleanup deferred.");

[[noreturn]] void reject(const char *code)
{
    throw AttachmentStorageException(QString::fromLatin1(code));
}

QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

// A link at any level makes the path as written differ from the resolved one. An empty result from
// the resolver also counts as a mismatch.
bool sameAsResolved(const QString &path)
{
    const QString resolved = FileSystem::resolveLinks(path);
    return !resolved.isEmpty() && FileSystem::sameEntryPath(FileSystem::absoluteNormalised(path), resolved);
}

// False when nothing is at `path` (unless `create`, which makes it); true
// for a real directory that no link leads to.
bool checkDirectory(const QString &path, bool create = false)
{
    EntryType type = FileSystem::entryTypeNoFollow(path);
    if (type == EntryType::NotFound) {
        if (!create)
            return false;
        FileSystem::createDirectory(path);
        // Read again after the creation, so that what now stands at the path has to pass the same
        // test as a directory that was there before.
        type = FileSystem::entryTypeNoFollow(path);
    }
    if (type != EntryType::Directory || !sameAsResolved(path))
        reject("unsafe_voice_cache_directory");
    return true;
}

// Deletes the cache's staging files changed before the cut-off. A missing
// level of the tree ends it quietly; an entry that cannot be deleted is
// left.
void expire(const QString &root, const QString &name, qint64 cutOffMillis)
{
    // Requires 64 lowercase hex digits, a dot and an extension of 1 to 8 lowercase letters or
    // digits. Anything else in the directory, such as "notes.txt", is left alone.
    static const QRegularExpression fileName(QStringLiteral("^[a-f0-9]{64}\\.[a-z0-9]{1,8}$"));
    QString directory = root;
    // Each level is checked before the next is joined to it, so the sweep does not descend through
    // a link part of the way down.
    for (const QString &level : {name, QStringLiteral("attachments"), QStringLiteral("staging")}) {
        directory = join(directory, level);
        if (!checkDirectory(directory))
            return;
    }
    for (const QString &entry : FileSystem::listNames(directory)) {
        // The try is inside the loop so that one entry raising OskelError does not end the sweep
        // of the others.
        try {
            const QString path = join(directory, entry);
            if (!fileName.match(entry).hasMatch() || FileSystem::entryTypeNoFollow(path) != EntryType::File)
                continue;
            const QFileInfo info(path);
            // A file changed exactly at the cut-off is kept; only strictly older ones go.
            if (!info.isFile() || info.lastModified().toMSecsSinceEpoch() >= cutOffMillis || !sameAsResolved(path))
                continue;
            FileSystem::removeFileOrLink(path);
        } catch (const OskelError &) {
            // Left for the next start.
        }
    }
}

} // namespace

struct VoiceNoteCache::State
{
    // Held by reference: the platform object must outlive this state.
    OskelPlatformStorage &platform;
    std::optional<QString> temporaryOverride;

    // The application temporary directory, its parent's links resolved; it
    // must exist.
    QString temporaryRoot() const
    {
        const QString given = temporaryOverride ? *temporaryOverride : platform.temporaryDirectory();
        const QFileInfo info(given);
        const QString name = info.fileName();
        const QString parent = info.absolutePath();
        // A parent that is its own parent is the top of the file system. "/tmp" is refused because
        // its parent "/" has the parent "/", while "/tmp/app" passes because "/tmp" has the parent
        // "/". A trailing slash leaves the file name empty and is refused too.
        if (given.isEmpty() || !QDir::isAbsolutePath(given) || name.isEmpty() || name == QLatin1String(".")
            || name == QLatin1String("..") || FileSystem::sameEntryPath(parent, QFileInfo(parent).absolutePath())) {
            reject("unsafe_voice_cache_root");
        }
        const QString resolvedParent = FileSystem::resolveLinks(parent);
        if (resolvedParent.isEmpty())
            reject("missing_voice_cache_root");
        // The last name is joined on unresolved, so checkDirectory() can still refuse it when it
        // is itself a link. Links above it are accepted, since some systems reach their temporary
        // directory through one.
        const QString root = join(resolvedParent, name);
        if (!checkDirectory(root))
            reject("missing_voice_cache_root");
        return root;
    }
};

VoiceNoteCache::VoiceNoteCache(OskelPlatformStorage &platform) : d(std::make_shared<State>(State{platform, std::nullopt})) { }

VoiceNoteCache::~VoiceNoteCache() = default;

QString VoiceNoteCache::directoryName(Cache cache)
{
    return cache == Cache::Recording ? QStringLiteral("oskel_recording_cache") : QStringLiteral("oskel_playback_cache");
}

AttachmentStorageLayout VoiceNoteCache::open(Cache cache) const
{
    const QString directory = join(d->temporaryRoot(), directoryName(cache));
    // With `create` set this returns true or throws, so the result needs no test.
    checkDirectory(directory, true);
    return AttachmentStorageLayout::forApplicationRoot(directory);
}

QCoro::Task<void> VoiceNoteCache::expireAbandonedFiles()
{
    const std::shared_ptr<State> state = d;
    QString root;
    try {
        root = state->temporaryRoot();
    } catch (const std::exception &) {
        OskelLog::debugLine(OskelLog::Area::Storage, kCleanupDeferred);
        co_return;
    }
    // In milliseconds: 86400 * 1000 = 86,400,000, so a clock at 100,000,000 gives a cut-off of
    // 13,600,000.
    const qint64 cutOff = Clock::instance().now().millis() - kExpirySeconds * 1000;
    for (const Cache cache : {Cache::Recording, Cache::Playback}) {
        // Each cache has its own try, so a recording cache that is refused does not keep the
        // playback cache from being swept.
        try {
            expire(root, directoryName(cache), cutOff);
        } catch (const AttachmentStorageException &) {
            OskelLog::debugLine(OskelLog::Area::Storage, kCleanupDeferred);
        } catch (const StateError &) {
            OskelLog::debugLine(OskelLog::Area::Storage, kCleanupDeferred);
        }
    }
}

void VoiceNoteCache::setTemporaryDirectoryForTests(std::optional<QString> directory)
{
    d->temporaryOverride = std::move(directory);
}
