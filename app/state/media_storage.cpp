/*
 * Seals attachments into files and opens them again. A store checks sizes, encrypts, writes the
 * object under a lock and then keeps its key; a read locates the file, loads it within bounds,
 * finds a key and decrypts. Previews and thumbnails are built on that read path and add a content
 * check before clear bytes reach disk. Object writes and preview writes share one queue but use
 * different lock names. Coroutines copy the shared state pointer, while the services it refers to
 * must outlive them.
 */
#include "state/media_storage.h"

#include "core/async/completer.h"
#include "core/async/off_loop.h"
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/store/keyed_persistence_queue.h"
#include "platform/file_digest.h"
#include "platform/file_system.h"
#include "platform/video_thumbnail_extractor.h"
#include "state/media_cipher.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <sodium.h>

namespace {

const QString kTag = QStringLiteral("MediaStorage");

// One plaintext byte gives the smallest envelope, 1 + 33 = 34 bytes; the largest is 16777216 + 33
// = 16777249 bytes.
constexpr qint64 kMinEnvelopeBytes = 1 + MediaStorage::kEnvelopeOverhead;
constexpr qint64 kMaxEnvelopeBytes = MediaStorage::kMaxPlaintextBytes + MediaStorage::kEnvelopeOverhead;

// Callers pass fixed words for both arguments, so exception texts, paths and identifiers stay out
// of the log.
void log(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::Storage, kTag, event, category);
}

// Zero-fills bytes this call alone holds; bytes shared with a caller are
// only let go (wiping them would copy them first and leave the caller's).
void wipeOwned(QByteArray &bytes)
{
    if (bytes.isDetached())
        Bytes::wipe(bytes);
    bytes = QByteArray();
}

// Applied before sealing and again after opening, so an empty attachment is refused in both
// directions.
void requirePlaintextSize(qint64 size)
{
    if (size < 1 || size > MediaStorage::kMaxPlaintextBytes)
        throw AttachmentLimitException(QStringLiteral("invalid_plaintext_size"));
}

void requireEnvelopeSize(qint64 size)
{
    if (size < kMinEnvelopeBytes || size > kMaxEnvelopeBytes)
        throw AttachmentLimitException(QStringLiteral("invalid_encrypted_size"));
}

// Called from catch blocks that rethrow, so a failed removal must not replace the failure being
// reported.
void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const std::exception &) {
        // Best effort: what stays is a temporary name nothing reads.
    }
}

// SHA-256 of a plain file, read in pieces; the file's length beside it.
std::optional<std::pair<QByteArray, qint64>> digestOfFile(const QString &path)
{
    FileSystem::ReadableFile file = FileSystem::openFileNoFollow(path);
    // With no digest to compare, storeAtomically() reports a collision instead of accepting an
    // object it could not read.
    if (!file.isOpen())
        return std::nullopt;
    return FileSystem::sha256OfFile(file);
}

// The identifier a record names: its own when given (valid or none), else
// the file name of its path before ".bin".
std::optional<QString> recordIdentifier(const std::optional<QString> &path, const std::optional<QString> &identifier)
{
    const QString given = identifier.value_or(QString()).trimmed();
    // A given but invalid identifier ends the search: falling back to the path could open a
    // different object than the one asked for.
    if (!given.isEmpty()) {
        if (AttachmentStoragePolicy::isValidProtocolIdentifier(given))
            return given;
        return std::nullopt;
    }
    QString name = path.value_or(QString());
    // Both separators are accepted, so "old\abc.bin" and "old/abc.bin" each yield "abc", provided
    // that is a valid identifier.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.trimmed();
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (!name.endsWith(QLatin1String(".bin")))
        return std::nullopt;
    name.chop(4);
    if (AttachmentStoragePolicy::isValidProtocolIdentifier(name))
        return name;
    return std::nullopt;
}

// The default extractor. Making the still leaves the event loop, which stays free while the video
// is decoded.
QCoro::Task<QByteArray> extractWithPlatform(QString path)
{
    co_return co_await Async::offLoop([path] { return VideoThumbnailExtractor::jpegStill(path); });
}

} // namespace

// Shared between MediaStorage and its running coroutines. Sharing it keeps the root, extractor and
// queue alive, but not the four services, which are only referenced.
struct MediaStorage::State
{
    OskelPlatformStorage &platform;
    LocalSecurityMaterial &material;
    LocalDataProtection &protection;
    MediaCipher &cipher;
    std::optional<QString> applicationRoot;
    ThumbnailExtractor extractor = extractWithPlatform;
    // The work queued under each lock name.
    KeyedPersistenceQueue locks;

    AttachmentStorageLayout layout() const
    {
        if (applicationRoot)
            return AttachmentStorageLayout::forApplicationRoot(*applicationRoot);
        return AttachmentStorageLayout::openProduction(platform);
    }
};

namespace {

// Runs `action` after the work queued before it under `name`, whether that
// succeeded or not.
template<typename T>
QCoro::Task<T> withWriteLock(std::shared_ptr<MediaStorage::State> state, QString name, std::function<QCoro::Task<T>()> action)
{
    // An action must not await further work under its own name: that work would wait for the
    // action to end, and the action for it.
    return state->locks.run<T>(name, std::move(action));
}

// Writes the envelope as the identifier's object unless one is there: an
// identical one is accepted, any other is a collision.
QCoro::Task<StoredEncryptedObject> storeAtomically(QByteArray envelope, AttachmentStorageLayout layout, QString identifier)
{
    const QString object = layout.encryptedObjectFile(identifier);
    // Comparing digests lets an existing object be checked without holding a second full envelope
    // in memory.
    const QByteArray digest = Bytes::sha256(envelope);
    if (QFileInfo::exists(object)) {
        const std::optional<std::pair<QByteArray, qint64>> existing =
            co_await Async::offLoop([object] { return digestOfFile(object); });
        // Storing the same envelope twice therefore succeeds. The false flag tells storeWithKey()
        // that the object was there before this call and is not its to remove.
        if (existing && existing->second == envelope.size() && ConstantTime::equalsBytes(existing->first, digest))
            co_return StoredEncryptedObject{object, false};
        throw AttachmentStorageException(QStringLiteral("identifier_collision"));
    }
    // The random part keeps this write clear of a temporary file that an interrupted earlier one
    // left under the same identifier.
    const QString temporary = layout.encryptedObjectTemporaryFile(identifier, Bytes::randomHex(12));
    try {
        co_await Async::offLoop([temporary, envelope] { FileSystem::writeNewFile(temporary, envelope); });
        // The write suspended, so the object may have appeared since the first check. The rename
        // itself also refuses to replace, which covers the moment between this check and the move.
        if (QFileInfo::exists(object) || !FileSystem::renameNoReplace(temporary, object))
            throw AttachmentStorageException(QStringLiteral("identifier_collision"));
    } catch (...) {
        if (FileSystem::entryTypeNoFollow(temporary) != FileSystem::EntryType::NotFound)
            removeQuietly(temporary);
        throw;
    }
    // A successful rename normally takes the temporary name away; this covers the case where it is
    // still there.
    if (FileSystem::entryTypeNoFollow(temporary) != FileSystem::EntryType::NotFound)
        removeQuietly(temporary);
    co_return StoredEncryptedObject{object, true};
}

// Stores the envelope and then its key; an object this call created goes
// again when its key cannot be kept.
QCoro::Task<StoredEncryptedObject> storeWithKey(std::shared_ptr<MediaStorage::State> state, QByteArray envelope,
                                                QString identifier, std::optional<QByteArray> key)
{
    const AttachmentStorageLayout layout = state->layout();
    // Two stores of one identifier get the same lock name, so the check, write and rename of one
    // finish before those of the other begin.
    const QString lockName = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const StoredEncryptedObject stored = co_await withWriteLock<StoredEncryptedObject>(
        state, lockName, [envelope, layout, identifier]() { return storeAtomically(envelope, layout, identifier); });
    // The key follows the object, so a collision throws before the key already kept for that
    // identifier can be overwritten.
    if (key) {
        try {
            co_await state->material.storeAttachmentKey(identifier, *key);
        } catch (...) {
            // An object that existed before this call stays, since a key kept earlier may still
            // open it.
            if (stored.created && FileSystem::entryTypeNoFollow(stored.path) == FileSystem::EntryType::File)
                removeQuietly(stored.path);
            throw;
        }
    }
    co_return stored;
}

// Writes a preview of a still present object, replacing an earlier one.
QCoro::Task<QString> writePreviewAtomically(QByteArray plaintext, std::optional<QString> recordedPath,
                                            AttachmentStorageLayout layout, QString mime, QString identifier)
{
    // Checked inside the lock because the object may have been deleted while its bytes were being
    // decrypted or this write waited in the queue. A preview made then would outlive its
    // attachment.
    if (!layout.resolveReadableEncryptedFile(identifier, recordedPath))
        throw AttachmentStorageException(QStringLiteral("local_media_removed"));
    QString preview = layout.previewFile(mime, identifier);
    const QString temporary = layout.previewTemporaryFile(mime, Bytes::randomHex(8), identifier);
    try {
        // The clear bytes go under a temporary name first, so the preview path does not show a
        // half-written file to a player.
        co_await Async::offLoop([temporary, plaintext] { FileSystem::writeNewFile(temporary, plaintext); });
        if (QFileInfo::exists(preview)) {
            layout.deleteOwnedPreview(preview, identifier);
            preview = layout.previewFile(mime, identifier);
        }
        FileSystem::renameReplace(temporary, preview);
    } catch (...) {
        // What was written so far is decrypted content, so it is removed before the failure goes
        // on.
        if (FileSystem::entryTypeNoFollow(temporary) != FileSystem::EntryType::NotFound)
            removeQuietly(temporary);
        throw;
    }
    if (FileSystem::entryTypeNoFollow(temporary) != FileSystem::EntryType::NotFound)
        removeQuietly(temporary);
    co_return preview;
}

} // namespace

// The State initializer follows the field order: four services, no test root, the platform
// extractor, an empty queue. Reordering the fields means reordering it too.
MediaStorage::MediaStorage(OskelPlatformStorage &platform, LocalSecurityMaterial &material, LocalDataProtection &protection,
                           MediaCipher &cipher)
    : d(std::make_shared<State>(State{platform, material, protection, cipher, std::nullopt, extractWithPlatform, {}}))
{
}

MediaStorage::~MediaStorage() = default;

AttachmentStorageLayout MediaStorage::openLayout() const
{
    return d->layout();
}

void MediaStorage::setApplicationRootForTests(std::optional<QString> root)
{
    d->applicationRoot = std::move(root);
}

void MediaStorage::setThumbnailExtractor(ThumbnailExtractor extractor)
{
    d->extractor = std::move(extractor);
}

QCoro::Task<QString> MediaStorage::storeEncryptedBytes(QByteArray plaintext, QString identifier, std::optional<QByteArray> key)
{
    const std::shared_ptr<State> state = d;
    AttachmentStoragePolicy::requireProtocolIdentifier(identifier);
    requirePlaintextSize(plaintext.size());
    QByteArray envelope = state->cipher.encrypt(plaintext, key);
    // Released before the first suspension, so this call does not hold the clear bytes while the
    // disk and secure storage are working.
    wipeOwned(plaintext);
    requireEnvelopeSize(envelope.size());
    const StoredEncryptedObject stored = co_await storeWithKey(state, std::move(envelope), identifier, key);
    if (key)
        wipeOwned(*key);
    co_return stored.path;
}

QCoro::Task<StoredEncryptedObject> MediaStorage::storeEncryptedBytesRawWithResult(QByteArray envelope, QString identifier,
                                                                                  std::optional<QByteArray> key)
{
    const std::shared_ptr<State> state = d;
    AttachmentStoragePolicy::requireProtocolIdentifier(identifier);
    // Only the identifier and the size are checked here. An envelope that is malformed or does not
    // match its key is found out when it is read.
    requireEnvelopeSize(envelope.size());
    const StoredEncryptedObject stored = co_await storeWithKey(state, std::move(envelope), identifier, key);
    if (key)
        wipeOwned(*key);
    co_return stored;
}

QCoro::Task<std::optional<QString>> MediaStorage::resolveEncryptedFile(QString identifier, std::optional<QString> recordedPath,
                                                                       std::optional<AttachmentStorageLayout> storage)
{
    const AttachmentStorageLayout layout = storage ? *storage : d->layout();
    co_return layout.resolveReadableEncryptedFile(identifier, recordedPath);
}

QCoro::Task<std::optional<QByteArray>> MediaStorage::readDecryptedBytes(std::optional<QString> recordedPath,
                                                                        std::optional<QString> identifier,
                                                                        std::optional<AttachmentStorageLayout> storage,
                                                                        KeyConsumer onAuthenticatedAttachmentKey)
{
    const std::shared_ptr<State> state = d;
    QByteArray envelope;
    QByteArray plaintext;
    std::optional<QByteArray> key;
    // Every std::exception raised in this block, from a bad size to a failed authentication, ends
    // as no result, so callers cannot tell the causes apart.
    try {
        const std::optional<QString> id = recordIdentifier(recordedPath, identifier);
        if (!id)
            co_return std::nullopt;
        const AttachmentStorageLayout layout = storage ? *storage : state->layout();
        const std::optional<QString> file = layout.resolveReadableEncryptedFile(*id, recordedPath);
        if (!file)
            co_return std::nullopt;
        const qint64 length = FileSystem::fileLength(*file);
        // Refused by file length before anything is loaded, so an oversized file costs no memory.
        requireEnvelopeSize(length);
        envelope = co_await AttachmentLimits::readFileBounded(*file, kMaxEnvelopeBytes, length);

        std::optional<QByteArray> verified;
        // A device-local envelope skips the key lookup and is decrypted below with no key, which
        // makes the cipher use the keys it holds itself.
        if (!MediaCipher::isDeviceLocalEnvelope(envelope)) {
            // A key found only under its old name must open this object
            // before it is believed.
            const QByteArray sealed = envelope;
            MediaCipher &cipher = state->cipher;
            // The callback writes to `verified` by reference, which holds because the lookup is
            // awaited here and this frame stays alive. A candidate that does not fit makes
            // decrypt() throw.
            key = co_await state->material.readAttachmentKey(
                *id, [&cipher, sealed, &verified](QByteArray candidate) -> QCoro::Task<void> {
                    verified = cipher.decrypt(sealed, candidate);
                    Bytes::wipe(candidate);
                    co_return;
                });
        }
        // When the lookup had to test a candidate, the object is already open and is not decrypted
        // a second time.
        if (verified)
            plaintext = std::move(*verified);
        else
            plaintext = state->cipher.decrypt(envelope, key);
        requirePlaintextSize(plaintext.size());
        // The key is passed on only after the object opened with it and its size was accepted. One
        // that equals a device media key is held back.
        if (key && onAuthenticatedAttachmentKey && !co_await state->protection.isDeviceMediaKey(*key)) {
            QByteArray handed = *key;
            // Gives the consumer a buffer of its own, so that it and `key` are each zero-filled
            // separately.
            handed.detach();
            onAuthenticatedAttachmentKey(handed);
            Bytes::wipe(handed);
        }
        if (key)
            Bytes::wipe(*key);
        Bytes::wipe(envelope);
        co_return plaintext;
    } catch (const std::exception &) {
        log(QStringLiteral("read_failed"), QStringLiteral("unavailable"));
    }
    // Reached only after an exception. The plaintext may already be filled, for example when the
    // consumer threw, so it is wiped with the rest.
    Bytes::wipe(plaintext);
    Bytes::wipe(envelope);
    if (key)
        Bytes::wipe(*key);
    co_return std::nullopt;
}

QCoro::Task<void> MediaStorage::deleteEncryptedAttachment(QString identifier, std::optional<QString> recordedPath)
{
    const std::shared_ptr<State> state = d;
    const AttachmentStorageLayout layout = state->layout();
    // Asked before the deletion, because afterwards the object would no longer resolve and its key
    // would look as if it had to stay.
    const bool found = layout.resolveReadableEncryptedFile(identifier, recordedPath).has_value();
    layout.deleteOwnedEncryptedFile(identifier, recordedPath);

    // The key entry named after the storage key stays when nothing was found,
    // or while an object recorded under the old naming with the storage key
    // as its identifier still needs it.
    bool keep = !found;
    if (found) {
        const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
        // Tries the storage key as if it were an identifier, as "<key>.bin" in the store's root
        // and in its objects directory. One hit is enough.
        for (const QString &directory : {layout.root(), layout.objectsDirectory()}) {
            if (layout.resolveReadableEncryptedFile(key, QDir(directory).filePath(key + QStringLiteral(".bin")))) {
                keep = true;
                break;
            }
        }
    }
    // Called even when no object was found; the flag then makes it spare that entry.
    co_await state->material.deleteAttachmentKey(identifier, keep);
}

QCoro::Task<std::optional<QString>> MediaStorage::materializeDecryptedTempFile(QString identifier,
                                                                               std::optional<QString> recordedPath,
                                                                               std::optional<QString> mime)
{
    const std::shared_ptr<State> state = d;
    std::optional<QByteArray> plaintext;
    try {
        // An identifier that is invalid after trimming throws, and the catch below turns that into
        // no preview.
        const QString id = AttachmentStoragePolicy::requireProtocolIdentifier(identifier.trimmed());
        plaintext = co_await readDecryptedBytes(recordedPath, id);
        if (!plaintext)
            co_return std::nullopt;
        // Judges the decrypted bytes together with the declared type, so content that cannot be
        // previewed is dropped before a clear file is written.
        const AttachmentContentInspection inspection = AttachmentContentPolicy::inspectAttachment(*plaintext, mime);
        if (!inspection.previewable) {
            Bytes::wipe(*plaintext);
            co_return std::nullopt;
        }
        const AttachmentStorageLayout layout = state->layout();
        // The prefix keeps this name apart from the object's own lock, while withPreviewLock()
        // builds the same name and so excludes this write. The file is named by the inspected
        // type, not the declared one.
        const QString preview = co_await withWriteLock<QString>(
            state, QStringLiteral("preview:") + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id),
            [bytes = *plaintext, recordedPath, layout, inspection, id]() {
                return writePreviewAtomically(bytes, recordedPath, layout, inspection.mime, id);
            });
        // The writer's copies are gone by now: this one is the last.
        wipeOwned(*plaintext);
        co_return preview;
    } catch (const std::exception &) {
        log(QStringLiteral("preview_failed"), QStringLiteral("unavailable"));
    }
    if (plaintext)
        Bytes::wipe(*plaintext);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> MediaStorage::readVideoThumbnailBytes(QString identifier,
                                                                             std::optional<QString> recordedPath,
                                                                             std::optional<QString> mime)
{
    const std::shared_ptr<State> state = d;
    std::optional<QString> preview;
    QString id;
    std::optional<QByteArray> still;
    // The store's place on disk, taken now: the still is made off the event
    // loop, and the store may be gone by the time it is ready.
    std::optional<AttachmentStorageLayout> layout;
    try {
        layout = state->layout();
        id = AttachmentStoragePolicy::requireProtocolIdentifier(identifier.trimmed());
        preview = co_await materializeDecryptedTempFile(id, recordedPath, mime);
        if (preview && state->extractor) {
            // Copied because setThumbnailExtractor() may replace the stored function while this
            // call is suspended, and the running one must stay alive.
            const ThumbnailExtractor extractor = state->extractor;
            QByteArray image = co_await extractor(*preview);
            if (!image.isEmpty())
                still = std::move(image);
        }
    } catch (const std::exception &) {
        log(QStringLiteral("thumbnail_failed"), QStringLiteral("unavailable"));
        still.reset();
    }
    // Runs after a failed extraction too, so the clear preview does not stay behind. A failure to
    // delete it is only logged, and a still already made is returned.
    if (preview && layout) {
        try {
            layout->deleteOwnedPreview(*preview, id);
        } catch (const std::exception &) {
            log(QStringLiteral("preview_not_removed"), QStringLiteral("storage"));
        }
    }
    co_return still;
}

QCoro::Task<std::optional<QByteArray>> MediaStorage::readValidatedPreviewBytes(std::optional<QString> recordedPath,
                                                                               QString identifier, std::optional<QString> mime,
                                                                               std::optional<AttachmentStorageLayout> storage)
{
    std::optional<QByteArray> plaintext = co_await readDecryptedBytes(recordedPath, identifier, storage);
    if (!plaintext)
        co_return std::nullopt;
    try {
        const AttachmentContentInspection inspection = AttachmentContentPolicy::inspectAttachment(*plaintext, mime);
        // Being previewable is not enough: content found to be image/jpeg but declared as
        // image/png is refused. A declared type that requireMime() rejects by throwing ends the
        // same way.
        if (inspection.previewable && inspection.mime == AttachmentLimits::requireMime(mime))
            co_return plaintext;
    } catch (const std::exception &) {
        log(QStringLiteral("preview_rejected"), QStringLiteral("content"));
    }
    Bytes::wipe(*plaintext);
    co_return std::nullopt;
}

QCoro::Task<void> MediaStorage::deleteMaterializedPreview(QString identifier, QString previewPath)
{
    // Takes no preview lock, so an action running under withPreviewLock() can call it without
    // waiting for itself.
    d->layout().deleteOwnedPreview(previewPath, identifier);
    co_return;
}

QCoro::Task<void> MediaStorage::withPreviewLock(QString identifier, std::function<QCoro::Task<void>()> action)
{
    // The same name as in materializeDecryptedTempFile(). An action that awaits a preview of the
    // same identifier would therefore wait for itself.
    const QString name = QStringLiteral("preview:") + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    co_await withWriteLock<void>(d, name, std::move(action));
}

QCoro::Task<int> MediaStorage::removeLeftoverPreviews()
{
    const AttachmentStorageLayout layout = d->layout();
    // Links in the directory's path are resolved once, and then names are listed, checked and
    // removed through the one handle. No lock is taken, so a preview in use at that time would be
    // removed as well.
    const std::optional<FileSystem::DirectoryHandle> previews =
        FileSystem::DirectoryHandle::open(FileSystem::resolveLinks(layout.previewsDirectory()));
    int removed = 0;
    // A previews directory that cannot be opened, for instance because none was made yet, counts
    // as nothing to remove.
    if (!previews)
        co_return removed;
    for (const QByteArray &name : previews->names()) {
        // Files and stray links go (a link itself, never what it names);
        // a directory is nothing a preview write makes.
        const FileSystem::EntryType type = previews->entryType(name);
        if (type != FileSystem::EntryType::File && type != FileSystem::EntryType::Link)
            continue;
        previews->removeFileOrLink(name);
        ++removed;
    }
    if (removed > 0)
        log(QStringLiteral("previews_swept"), QStringLiteral("start"));
    co_return removed;
}
