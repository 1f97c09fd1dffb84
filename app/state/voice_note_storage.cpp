/*
 * Stores, reads, finds and deletes voice notes, keeping the stored ones sealed. New bytes pass
 * through storeVoice(), which checks them and takes the note's lock, to storeLocked(), which seals
 * them into a temporary file, verifies that and renames it into place. Reads pass through
 * readVerifiedOrMigrate(), which re-seals a plain file before its bytes are handed out. The
 * helpers that rewrite a note take no lock themselves and rely on their caller for it. Coroutines
 * carry the state as a shared pointer, so it can outlive the object that started them.
 */
#include "state/voice_note_storage.h"

#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "core/store/keyed_persistence_queue.h"
#include "platform/file_system.h"
#include "state/voice_note_cache.h"
#include "state/voice_note_storage_internal.h"

#include <QDir>
#include <QFileInfo>

using FileSystem::EntryType;

namespace VoiceNoteStorageInternal {

const QString kPurpose = QStringLiteral("voice");

QString currentContext(const QString &storageKey)
{
    // Sealing and opening must use the same string. A change here would leave notes already sealed
    // unable to open in the current context.
    return QStringLiteral("voice/storage/v2/") + storageKey;
}

void wipe(QByteArray &bytes)
{
    Bytes::wipe(bytes);
    // Leaves the caller's variable empty, so later code finds no bytes at all and not a run of
    // zeros.
    bytes = QByteArray();
}

// The two tests catch different links: the type looks at the last entry without following it, the
// comparison finds a link in a directory above. A missing entry fails as well, because its type is
// not the one asked for.
void requireOrdinary(const QString &path, EntryType type)
{
    const QString resolved = FileSystem::resolveLinks(path);
    if (FileSystem::entryTypeNoFollow(path) != type || resolved.isEmpty()
        || !FileSystem::sameEntryPath(FileSystem::absoluteNormalised(path), resolved)) {
        throw StateError(QStringLiteral("Unsafe voice storage path."));
    }
}

// The path is taken by value, like the parameters of the other coroutines here: a reference could
// dangle once the coroutine is suspended and the caller's temporary is gone.
QCoro::Task<QByteArray> readFile(QString path)
{
    requireOrdinary(path, EntryType::File);
    // The limit is 563200 + 48 = 563248 bytes, which leaves room for the envelope around a note of
    // the largest size.
    co_return co_await AttachmentLimits::readFileBounded(path, VoiceNoteStorage::kMaxStoredFileBytes);
}

bool equalBytes(const QByteArray &a, const QByteArray &b)
{
    // Unequal lengths are answered at once; the constant-time comparison only gets arrays of equal
    // length.
    return a.size() == b.size() && ConstantTime::equalsBytes(a, b);
}

void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const std::exception &) {
        // Best effort: a temporary name nothing reads.
    }
}

// Tries the current context first and the bare identifier second, and only an authentication
// failure leads to the second try; other errors go straight to the caller. `current` is set by the
// first try alone, so it stays false for an older envelope and for plain bytes.
QCoro::Task<Decoded> decodeVoice(std::shared_ptr<VoiceNoteStorage::State> state, QByteArray bytes, QString storageKey,
                                 std::optional<QString> identifier, QString mime)
{
    Decoded decoded;
    decoded.envelope = LocalDataProtection::isEnvelope(bytes);
    if (decoded.envelope) {
        bool olderContext = false;
        try {
            decoded.clear = co_await state->protection.open(kPurpose, currentContext(storageKey), bytes);
            decoded.current = true;
        } catch (const CipherAuthenticationError &) {
            if (!identifier)
                throw;
            // co_await is not allowed inside a catch handler, so the handler only sets a flag and
            // the second attempt follows after it.
            olderContext = true;
        }
        if (olderContext)
            decoded.clear = co_await state->protection.open(kPurpose, *identifier, bytes);
    } else {
        decoded.clear = bytes;
    }
    try {
        // Needed although readFile() has a limit of its own: a plain file of 563201 bytes is
        // within that limit of 563248 but is one byte too long for a note.
        if (decoded.clear.isEmpty() || decoded.clear.size() > VoiceNoteStorage::kMaxVoiceBytes)
            throw AttachmentLimitException(QStringLiteral("invalid_voice_size"));
        AttachmentContentPolicy::inspectVoice(decoded.clear, mime);
    } catch (...) {
        // Only an opened envelope has a clear buffer of its own. For a plain file `clear` shares
        // its data with the caller's array, which readVerifiedOrMigrate() wipes.
        if (decoded.envelope)
            wipe(decoded.clear);
        throw;
    }
    co_return decoded;
}

QCoro::Task<void> markSealed(std::shared_ptr<VoiceNoteStorage::State> state, QString storageKey)
{
    const QString marker = VoiceNoteStorage::sealedMarkerKey(storageKey);
    // Spares secure storage a write on each later read. The value does not matter, as
    // hasSealedMarker() only asks whether the key exists.
    if (!co_await state->secure.containsKey(marker))
        co_await state->secure.write(marker, QStringLiteral("1"));
}

QCoro::Task<bool> hasSealedMarker(std::shared_ptr<VoiceNoteStorage::State> state, QString storageKey)
{
    co_return co_await state->secure.containsKey(VoiceNoteStorage::sealedMarkerKey(storageKey));
}

// Writes the envelope (the given one, or a fresh seal of the clear bytes)
// into a new file and checks that it opens to the clear bytes again.
QCoro::Task<void> writeVerified(std::shared_ptr<VoiceNoteStorage::State> state, QString file, QString storageKey,
                                QByteArray clear, std::optional<QByteArray> verifiedEnvelope)
{
    // An envelope passed in is written as it is, but it goes through the same check below as a
    // fresh one.
    const QByteArray envelope =
        verifiedEnvelope ? *verifiedEnvelope : co_await state->protection.seal(kPurpose, currentContext(storageKey), clear);
    FileSystem::writeNewFile(file, envelope);
    requireOrdinary(file, EntryType::File);
    // The check uses what the disk gives back and not the envelope in memory, so a short or
    // altered write is noticed before the file takes a note's place.
    const QByteArray written = co_await readFile(file);
    QByteArray opened;
    bool same = false;
    if (LocalDataProtection::isEnvelope(written)) {
        opened = co_await state->protection.open(kPurpose, currentContext(storageKey), written);
        same = equalBytes(opened, clear);
        wipe(opened);
    }
    // The failed file is left where it is; both callers remove their temporary afterwards.
    if (!same)
        throw StateError(QStringLiteral("Voice storage verification failed."));
}

// The note's own file is not touched until the final rename, so a failure before that leaves the
// old content in place.
QCoro::Task<void> replaceVerified(std::shared_ptr<VoiceNoteStorage::State> state, QString file, QString storageKey,
                                  QByteArray before, QByteArray clear, std::optional<QByteArray> verifiedEnvelope)
{
    requireOrdinary(file, EntryType::File);
    // Lying beside the target, the temporary can be renamed without crossing file systems. The
    // random part keeps it apart from the leftovers of an earlier attempt.
    const QString temporary = file + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".writing");
    std::exception_ptr failure;
    try {
        co_await writeVerified(state, temporary, storageKey, clear, verifiedEnvelope);
        // Sealing and verifying may have suspended for a while. The file is read again so that
        // content which arrived in the meantime is not overwritten with a seal of the older bytes.
        QByteArray again = co_await readFile(file);
        const bool unchanged = equalBytes(again, before);
        wipe(again);
        if (!unchanged)
            throw StateError(QStringLiteral("Voice note changed during migration."));
        requireOrdinary(temporary, EntryType::File);
        FileSystem::renameReplace(temporary, file);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a completed rename nothing bears this name any more, so the clean-up concerns attempts
    // that stopped earlier.
    if (FileSystem::entryTypeNoFollow(temporary) == EntryType::File) {
        try {
            requireOrdinary(temporary, EntryType::File);
            FileSystem::removeFileOrLink(temporary);
        } catch (...) {
            // The first failure is the one reported; an error from the clean-up counts only when
            // there was none before it.
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Call this with the note's lock held, since it may replace the file. An envelope in the older
// context is read and marked but stays on disk as it is; only plain files are re-sealed here.
QCoro::Task<QByteArray> readVerifiedOrMigrate(std::shared_ptr<VoiceNoteStorage::State> state, QString identifier,
                                              QString file, QString mime)
{
    const QString storageKey = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    QByteArray bytes = co_await readFile(file);
    const bool plain = !LocalDataProtection::isEnvelope(bytes);
    // Has to come before decoding: beyond this point a plain file is taken for a note not yet
    // migrated and would be sealed as if it were the original. The marker is looked up only for
    // plain files.
    if (plain && co_await hasSealedMarker(state, storageKey)) {
        wipe(bytes);
        throw StateError(QStringLiteral("Protected voice note was replaced with plaintext."));
    }
    Decoded decoded;
    std::exception_ptr failure;
    try {
        decoded = co_await decodeVoice(state, bytes, storageKey, identifier, mime);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && plain) {
        try {
            // When the re-seal fails the read fails with it, even though the clear bytes are at
            // hand.
            co_await replaceVerified(state, file, storageKey, bytes, decoded.clear, std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        try {
            // The marker must follow the re-seal. Written earlier, it would outlast a failed
            // re-seal, and the note, still plain, would be refused on the next read.
            co_await markSealed(state, storageKey);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        wipe(decoded.clear);
        wipe(bytes);
        std::rethrow_exception(failure);
    }
    QByteArray clear = decoded.clear;
    // Copies of a QByteArray share one buffer. Detaching gives the result its own, so that wiping
    // the other two arrays cannot reach the bytes being returned.
    clear.detach();
    wipe(decoded.clear);
    wipe(bytes);
    co_return clear;
}

QString recordingPath(const VoiceNoteStorage::State &state, const QString &identifier, const std::optional<QString> &mime)
{
    // Opening the cache creates its directory when missing, so merely asking for the path can
    // touch the disk or throw AttachmentStorageException.
    const AttachmentStorageLayout cache = state.cache.open(VoiceNoteCache::Cache::Recording);
    return cache.stagingFile(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier), mime.value_or(QString()));
}

namespace {

// Looks only at the parent directory's name: "/x/staging/a" qualifies, "/x/voice/a" does not. It
// lets callers skip opening the recording cache for other paths; they still compare the full path
// afterwards.
bool isStagingRecording(const QString &path)
{
    return QFileInfo(FileSystem::absoluteNormalised(path)).dir().dirName() == QLatin1String("staging");
}

} // namespace

std::optional<QString> resolveReadable(const VoiceNoteStorage::State &state, const QString &identifier,
                                       const std::optional<QString> &mime, const std::optional<QString> &recordedPath,
                                       const std::optional<QString> &legacySupportRoot,
                                       const std::optional<AttachmentStorageLayout> &storage,
                                       const std::optional<AttachmentStorageLayout> &production)
{
    try {
        if (recordedPath && !recordedPath->trimmed().isEmpty() && !storage && isStagingRecording(recordedPath->trimmed())) {
            const QString recording = recordingPath(state, identifier, mime);
            const QString given = FileSystem::absoluteNormalised(recordedPath->trimmed());
            // The recorded path must equal the one derived from this identifier. A path to another
            // note's recording is not returned here, and the search goes on in the store.
            if (FileSystem::sameEntryPath(given, recording) && FileSystem::entryTypeNoFollow(recording) == EntryType::File)
                return recording;
        }
        const AttachmentStorageLayout layout = storage ? *storage : production ? *production : state.layout();
        const QString legacyRoot = legacySupportRoot ? *legacySupportRoot : state.supportRoot();
        std::optional<QString> found = layout.resolveReadableVoiceFile(legacyRoot, mime, identifier, recordedPath);
        // The roaming folder is a second choice, tried only when the caller did not name a legacy
        // root.
        if (!found && !legacySupportRoot) {
            if (const std::optional<QString> roaming = state.legacyRoamingRoot())
                found = layout.resolveReadableVoiceFile(*roaming, mime, identifier, recordedPath);
        }
        return found;
    } catch (const AttachmentStorageException &) {
        // A storage location that is refused reads as "no file" to the caller; other kinds of
        // error pass through.
        return std::nullopt;
    }
}

int deferredCount(const VoiceNoteStorage::State &state)
{
    // A union, so that an entry left by both migrations counts once: {a, b} and {b, c} give 3, not
    // 4.
    QSet<QString> all = state.historyDeferred;
    all.unite(state.orphanDeferred);
    return int(all.size());
}

} // namespace VoiceNoteStorageInternal

using namespace VoiceNoteStorageInternal;

AttachmentStorageLayout VoiceNoteStorage::State::layout() const
{
    if (roots)
        return AttachmentStorageLayout::forApplicationRoot(roots->documentsDirectory());
    return AttachmentStorageLayout::openProduction(platform);
}

QString VoiceNoteStorage::State::supportRoot() const
{
    return roots ? roots->supportDirectory() : platform.supportDirectory();
}

std::optional<QString> VoiceNoteStorage::State::legacyRoamingRoot() const
{
    return roots ? roots->legacyRoamingRoot() : platform.legacyRoamingDirectory();
}

// The services are kept by reference. Sharing the state does not prolong their lives, so they must
// outlive every operation still running.
VoiceNoteStorage::VoiceNoteStorage(OskelPlatformStorage &platform, LocalDataProtection &protection,
                                   SecureStorageService &secure, VoiceNoteCache &cache)
    : d(std::make_shared<State>(platform, protection, secure, cache))
{
}

VoiceNoteStorage::~VoiceNoteStorage() = default;

QString VoiceNoteStorage::sealedMarkerKey(const QString &storageKey)
{
    // Markers already written are found only under this prefix. With another one, sealed notes
    // would look unmarked and a plain file in their place would be accepted.
    return QStringLiteral("oskel_voice_sealed_v1.") + storageKey;
}

namespace {

QCoro::Task<std::optional<QString>> storeLocked(std::shared_ptr<VoiceNoteStorage::State> state, QByteArray bytes,
                                                QString identifier, QString detected)
{
    const QString storageKey = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const AttachmentStorageLayout layout = state->layout();
    const QStringList existing = layout.existingVoiceFiles(identifier);
    // With several files for one identifier there is no single note to compare with, so the store
    // refuses and leaves them all.
    if (existing.size() > 1)
        co_return std::nullopt;
    // Storing the same bytes again answers the existing file. Different bytes get none, and the
    // stored note is not replaced. The comparison reads the note in full, which can re-seal a
    // plain one.
    if (existing.size() == 1) {
        QByteArray stored = co_await readVerifiedOrMigrate(state, identifier, existing.first(), detected);
        const bool same = equalBytes(stored, bytes);
        wipe(stored);
        co_return same ? std::optional<QString>(existing.first()) : std::nullopt;
    }
    const QString target = layout.voiceFile(detected, identifier);
    const QString temporary = layout.voiceTemporaryFile(detected, Bytes::randomHex(12), identifier);
    std::optional<QString> stored;
    std::exception_ptr failure;
    try {
        co_await writeVerified(state, temporary, storageKey, bytes, std::nullopt);
        // Something may have appeared at the target while the temporary was being verified. The
        // rename that refuses to replace also covers the moment between this test and the move; in
        // either case `stored` stays empty.
        if (FileSystem::entryTypeNoFollow(target) == EntryType::NotFound
            && FileSystem::renameNoReplace(temporary, target)) {
            stored = target;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (FileSystem::entryTypeNoFollow(temporary) != EntryType::NotFound)
        removeQuietly(temporary);
    if (failure)
        std::rethrow_exception(failure);
    // Marked only once the note is in place. If this throws, the file remains, and storing the
    // same bytes again finds it and sets the marker through readVerifiedOrMigrate().
    if (stored)
        co_await markSealed(state, storageKey);
    co_return stored;
}

QCoro::Task<std::optional<QString>> storeVoice(std::shared_ptr<VoiceNoteStorage::State> state, QByteArray bytes,
                                               QString identifier, std::optional<QString> mime)
{
    constexpr int kMaxVoiceBytes = VoiceNoteStorage::kMaxVoiceBytes;
    if (bytes.isEmpty() || bytes.size() > kMaxVoiceBytes || !AttachmentStoragePolicy::isValidProtocolIdentifier(identifier))
        co_return std::nullopt;
    QString detected;
    {
        QByteArray copy = bytes;
        // Without its own buffer the copy would share data with `bytes`, which is still to be
        // stored when the copy is wiped.
        copy.detach();
        try {
            detected = AttachmentContentPolicy::inspectVoice(copy, mime);
        } catch (const CodedError &) {
            wipe(copy);
            co_return std::nullopt;
        }
        wipe(copy);
    }
    const QString storageKey = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    // The lambda is not a coroutine itself. It hands its captures by value to storeLocked(), whose
    // frame keeps copies, so the task does not depend on the lambda staying alive.
    co_return co_await state->withWriteLock<std::optional<QString>>(
        storageKey, [state, bytes, identifier, detected]() { return storeLocked(state, bytes, identifier, detected); });
}

} // namespace

QCoro::Task<std::optional<QString>> VoiceNoteStorage::storeBytes(QByteArray bytes, QString identifier,
                                                                 std::optional<QString> mime)
{
    co_return co_await storeVoice(d, std::move(bytes), std::move(identifier), std::move(mime));
}

QCoro::Task<QByteArray> VoiceNoteStorage::readBytes(QString file, QString identifier, QString mime)
{
    // Keeps the state, and the lock queue in it, alive across the suspension even if this object
    // is destroyed meanwhile.
    const std::shared_ptr<State> state = d;
    const QString storageKey = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    co_return co_await state->withWriteLock<QByteArray>(
        storageKey, [state, identifier, file, mime]() { return readVerifiedOrMigrate(state, identifier, file, mime); });
}

QCoro::Task<QString> VoiceNoteStorage::pathForId(QString identifier, std::optional<QString> mime)
{
    co_return recordingPath(*d, identifier, mime);
}

QCoro::Task<std::optional<QString>> VoiceNoteStorage::resolveReadableFile(QString identifier, std::optional<QString> mime,
                                                                          std::optional<QString> recordedPath,
                                                                          std::optional<QString> legacySupportRoot,
                                                                          std::optional<AttachmentStorageLayout> storage)
{
    co_return resolveReadable(*d, identifier, mime, recordedPath, legacySupportRoot, storage, std::nullopt);
}

QCoro::Task<std::optional<QString>> VoiceNoteStorage::finishRecording(QString identifier, QString mime,
                                                                      QString recordedPath)
{
    const std::shared_ptr<State> state = d;
    const QString recording = recordingPath(*state, identifier, mime);
    const QString given = FileSystem::absoluteNormalised(recordedPath.trimmed());
    // Only the path that pathForId() gives for the same identifier and type is accepted, and it
    // must be a regular file and not a link.
    if (recordedPath.trimmed().isEmpty() || !FileSystem::sameEntryPath(given, recording)
        || FileSystem::entryTypeNoFollow(recording) != EntryType::File) {
        co_return std::nullopt;
    }
    QByteArray bytes;
    std::optional<QString> stored;
    std::exception_ptr failure;
    try {
        // Recordings are plain, so the limit is that of the voice bytes, 563200, without the 48
        // added for an envelope.
        bytes = co_await AttachmentLimits::readFileBounded(recording, kMaxVoiceBytes);
        stored = co_await storeVoice(state, bytes, identifier, mime);
        // Removed only after the store has answered with a file. If the removal throws, the note
        // is already stored, and a second call finds equal bytes and tries the removal again.
        if (stored)
            FileSystem::removeFileOrLink(recording);
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception is held back until here so that the clear bytes are wiped on failure as well
    // as on success.
    wipe(bytes);
    if (failure)
        std::rethrow_exception(failure);
    co_return stored;
}

QCoro::Task<void> VoiceNoteStorage::deleteOwnedFile(QString identifier, std::optional<QString> mime,
                                                    std::optional<QString> recordedPath)
{
    const std::shared_ptr<State> state = d;
    const QString recorded = recordedPath.value_or(QString()).trimmed();
    if (!recorded.isEmpty() && isStagingRecording(recorded)) {
        const QString recording = recordingPath(*state, identifier, mime);
        if (FileSystem::sameEntryPath(FileSystem::absoluteNormalised(recorded), recording)
            && FileSystem::entryTypeNoFollow(recording) == EntryType::File) {
            FileSystem::removeFileOrLink(recording);
            // Once the recording is deleted the store is not searched. A staging path that does
            // not match this note, or whose file is gone, goes on to the store below.
            co_return;
        }
    }
    state->layout().deleteOwnedVoiceFile(state->supportRoot(), mime, identifier, recordedPath);
}

int VoiceNoteStorage::deferredMigrations() const
{
    return deferredCount(*d);
}

void VoiceNoteStorage::setDataRootsForTests(std::optional<OskelDataRoots> roots)
{
    // The state is shared, so an operation already under way uses the new roots the next time it
    // asks for a directory.
    d->roots = std::move(roots);
}

AttachmentStorageLayout VoiceNoteStorage::openLayout() const
{
    return d->layout();
}
