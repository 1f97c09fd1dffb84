/*
 * Stages an incoming attachment on disk, one directory per transfer, and turns its chunks into a
 * single file with its size and SHA-256 digest. A manifest and chunks may arrive in either order;
 * the first to be saved fixes the chunk count that later calls must repeat. Each call rereads a
 * JSON progress record from the transfer's directory, checks against it and, if it changes
 * anything, writes the record after the data. Work on one identifier runs under that attachment's
 * lock, and capacity checks additionally take a shared quota lock inside it, in that order. Idle
 * transfers are found by file modification times, not by the record.
 */
#include "state/attachment_assembler.h"

#include "core/async/clock.h"
#include "core/async/off_loop.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/security/local_data_protection.h"
#include "core/store/keyed_persistence_queue.h"
#include "platform/file_system.h"
#include "state/attachment_assembly_state.h"
#include "state/media_storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <sodium.h>

using FileSystem::EntryType;

namespace {

// The quota lock's name among the attachment locks: never a storage key.
const QString kQuotaLock = QStringLiteral("quota");

// Callers rely on this never returning: storeManifest, for one, dereferences its optional count
// straight after the check that ends here. Used for values out of range, exceeded quotas and
// counts or sizes that disagree.
[[noreturn]] void limit(const char *code)
{
    throw AttachmentLimitException(QString::fromLatin1(code));
}

// The counterpart of limit() for what is already on disk: an entry of an unexpected kind, or
// stored content that differs from what is being stored under the same name.
[[noreturn]] void storage(const char *code)
{
    throw AttachmentStorageException(QString::fromLatin1(code));
}

bool isTransferName(const QString &name)
{
    // Built on the first call and kept, since the directory scans test name after name with it.
    // Uppercase hex does not match.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{64}$"));
    return pattern.match(name).hasMatch();
}

// Has to run before a count is narrowed to int or used as a loop bound. Zero is refused as well,
// so a transfer without chunks cannot pass as complete.
void requireChunkCount(qint64 count)
{
    if (count < 1 || count > AttachmentAssembler::kMaxChunks)
        limit("invalid_chunk_count");
}

Timestamp nowUtc()
{
    return Clock::instance().now().toUtc();
}

QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

// Looks at the entry itself, not at what a link points to. A dangling link therefore counts as
// present and is removed or refused, where a test that follows links would report nothing there.
bool present(const QString &path)
{
    return FileSystem::entryTypeNoFollow(path) != EntryType::NotFound;
}

// Swallows the failure so that it can be called while another exception is being handled: the
// caller's own error goes on, not one from the removal.
void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const std::exception &) {
        // What stays is a name nothing reads; the transfer's cleanup takes it.
    }
}

// The transfer's directory when it exists, never created by the test.
std::optional<QString> existingDirectory(const AttachmentStorageLayout &layout, const QString &identifier)
{
    const QString directory = layout.assemblyDirectory(identifier, false);
    if (!present(directory))
        return std::nullopt;
    return directory;
}

// Writes `bytes` to a temporary beside `target` (flushed to the system,
// not synced: a transfer is staging, and what a crash loses of it only
// keeps it from completing until it expires) and renames it onto the
// target; the temporary never stays behind a failure.
QCoro::Task<void> replaceAtomically(AttachmentStorageLayout layout, QString identifier, QByteArray bytes, QString target,
                                    QString label)
{
    // The name has a random part, so leftovers of an earlier attempt do not block this one. The
    // open below still insists on a new file.
    const QString temporary = layout.assemblyTemporaryFile(Bytes::randomHex(12), identifier, label);
    try {
        co_await Async::offLoop([temporary, bytes, target] {
            QFile file(temporary);
            // Owner-only permissions are given as the file is created, not set afterwards. A short
            // write or a failed flush counts as a failure, so a truncated file is not renamed onto
            // the target.
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                || file.write(bytes) != bytes.size() || !file.flush())
                throw StateError(QStringLiteral("Cannot write a partial transfer file."));
            // Closed before the rename because Windows does not rename a file that is held open
            // this way.
            file.close();
            // The rename below does not replace an existing entry, so an older target has to go
            // first. This is the normal case for the state file, which is rewritten on each save.
            if (present(target))
                FileSystem::removeFileOrLink(target);
            if (!FileSystem::renameNoReplace(temporary, target, false))
                throw StateError(QStringLiteral("Cannot replace a partial transfer file."));
        });
    } catch (...) {
        if (present(temporary))
            removeQuietly(temporary);
        throw;
    }
    if (present(temporary))
        removeQuietly(temporary);
}

// `file` is the transfer's state file, resolved by the layout.
AttachmentAssemblyState loadState(const QString &file, const QString &identifier)
{
    // The one answer for a record that is missing, too long, unreadable or not accepted by
    // fromJson. Callers get a usable state in each case and need no error path of their own.
    const AttachmentAssemblyState fresh = AttachmentAssemblyState::initial(identifier, nowUtc());
    try {
        const qint64 length = FileSystem::fileLength(file);
        if (length < 0 || length > AttachmentAssembler::kMaxRecordBytes)
            return fresh;
        const std::optional<QByteArray> bytes = FileSystem::readFileNoFollow(file, AttachmentAssembler::kMaxRecordBytes);
        if (!bytes)
            return fresh;
        return AttachmentAssemblyState::fromJson(JsonCodec::decode(*bytes), identifier).value_or(fresh);
    } catch (const std::exception &) {
        // A record that does not read forgets the progress, nothing more.
        return fresh;
    }
}

QCoro::Task<void> saveState(AttachmentStorageLayout layout, QString file, AttachmentAssemblyState state)
{
    const QByteArray json = JsonCodec::encode(state.toJson());
    // The same limit that loadState applies. A longer record would be written and then ignored on
    // the next load, so it is refused here, while the previous record is still in place.
    if (json.size() > AttachmentAssembler::kMaxRecordBytes)
        limit("assembly_state_too_large");
    co_await replaceAtomically(layout, state.attachmentId, json, file, QStringLiteral("state"));
}

// Refuses what would take a ninth transfer, a new transfer beside 8, or more
// than 64 MiB of partial data; nothing is evicted.
void enforcePartialCapacity(const AttachmentStorageLayout &layout, qint64 bytesToAdd, const QString &ownKey)
{
    // Refuses a negative or oversized amount before any disk access. Zero is valid: storing
    // something already there adds nothing, but the checks on the existing entries still run.
    if (bytesToAdd < 0 || bytesToAdd > AttachmentAssembler::kMaxPartialBytes)
        limit("partial_disk_quota");
    const QDir partials(layout.partialsDirectory());
    QStringList names = FileSystem::listNames(partials.path());
    // Sorted so that, with several bad entries, the same one is met first on each run.
    std::sort(names.begin(), names.end());
    int directories = 0;
    bool own = false;
    qint64 total = 0;
    for (const QString &name : std::as_const(names)) {
        const QString directory = partials.filePath(name);
        // One foreign name or one entry that is no directory stops the store for whichever
        // transfer is asking, since the total could not be trusted to cover it. cleanupExpired
        // skips such entries instead.
        if (!isTransferName(name) || FileSystem::entryTypeNoFollow(directory) != EntryType::Directory)
            storage("unsafe_existing_target");
        own = own || name == ownKey;
        // Throws at the ninth directory even when the asking transfer is among them. With exactly
        // eight the loop completes, and the test after it decides.
        if (++directories > AttachmentAssembler::kMaxTransfers)
            limit("active_transfer_limit");
        // One look at each entry: only a plain file has a length.
        const QDir transfer(directory);
        for (const QString &entry : FileSystem::listNames(directory)) {
            const qint64 length = FileSystem::fileLength(transfer.filePath(entry));
            if (length < 0)
                storage("unsafe_existing_target");
            // Counts each entry, so records, temporaries and an assembled copy use up the quota as
            // chunks do.
            total += length;
            if (total > AttachmentAssembler::kMaxPartialBytes)
                limit("partial_disk_quota");
        }
    }
    // With eight directories present, a transfer that owns one of them may go on growing, while
    // one without a directory would become the ninth and is refused.
    if (!own && directories >= AttachmentAssembler::kMaxTransfers)
        limit("active_transfer_limit");
    // Compares the remaining room instead of adding to the total. With 60 MiB stored, 4 MiB more
    // just fits and one byte beyond that is refused.
    if (AttachmentAssembler::kMaxPartialBytes - total < bytesToAdd)
        limit("partial_disk_quota");
}

// The bytes of a stored file of at most `maximum` bytes; none when it is too
// long or is no plain file.
std::optional<QByteArray> readSmallFile(const QString &path, qint64 maximum)
{
    const qint64 length = FileSystem::fileLength(path);
    if (length < 0 || length > maximum)
        return std::nullopt;
    // The limit is passed to the read too, because the length was taken in a separate step and the
    // file may have changed since.
    return FileSystem::readFileNoFollow(path, maximum);
}

// Whether the stored file holds exactly `bytes`.
bool sameContent(const QString &path, const QByteArray &bytes)
{
    // The cheap test comes first: files of another length are not read. The size is compared again
    // after the read, since the two steps look at the file separately.
    if (FileSystem::fileLength(path) != bytes.size())
        return false;
    const std::optional<QByteArray> stored = FileSystem::readFileNoFollow(path, bytes.size());
    return stored && stored->size() == bytes.size() && ConstantTime::equalsBytes(*stored, bytes);
}

// The default value means incomplete, which is why joinChunks can answer a missing chunk with
// empty braces.
struct AssemblyOutcome
{
    bool complete = false;
    qint64 size = 0;
    QString sha256Hex;
};

// Appends the chunk files in order to `output` and digests the result;
// incomplete when a chunk is missing or mis-sized. The output is removed on
// every way out but success.
AssemblyOutcome joinChunks(const QStringList &chunks, const QString &output, qint64 receivedBytes)
{
    QFile out(output);
    // Closes before removing, because an open file cannot be removed on every platform.
    const auto discard = [&out, &output] {
        out.close();
        removeQuietly(output);
    };
    try {
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw StateError(QStringLiteral("Cannot create the assembled attachment."));
        // One buffer serves each chunk in turn. The size check in the loop must stay ahead of the
        // read, as it is what keeps a chunk from running past the buffer's end.
        QByteArray buffer(AttachmentAssembler::kMaxChunkBytes, Qt::Uninitialized);
        qint64 sum = 0;
        for (const QString &chunk : chunks) {
            FileSystem::ReadableFile file = FileSystem::openFileNoFollow(chunk);
            // A missing, empty or oversized chunk is an ordinary incomplete result, not an
            // exception, so the caller can report that the attachment is not ready.
            if (!file.isOpen() || file.size() < 1 || file.size() > AttachmentAssembler::kMaxChunkBytes) {
                discard();
                return {};
            }
            const qint64 count = file.read(buffer.data(), file.size());
            if (count != file.size()) {
                discard();
                return {};
            }
            sum += count;
            // Checked before the write, so the output does not grow past the limit even if the
            // chunk files are larger than the progress record says.
            if (sum > AttachmentAssembler::kMaxTotalBytes)
                limit("aggregate_chunk_limit");
            if (out.write(buffer.constData(), count) != count)
                throw StateError(QStringLiteral("Cannot write the assembled attachment."));
        }
        if (!out.flush())
            throw StateError(QStringLiteral("Cannot write the assembled attachment."));
        out.close();
        // Compares the bytes joined with the bytes counted as chunks arrived. If the record says
        // 3000 and the files add up to 2900, a chunk changed after it was stored and the result is
        // refused.
        if (sum != receivedBytes || sum < AttachmentAssembler::kMinAssembledBytes)
            limit("aggregate_size_mismatch");

        // The digest is taken from the output read back, not from the chunk buffers, so it
        // describes what the file holds. Reading in blocks keeps memory use independent of the
        // attachment's size.
        FileSystem::ReadableFile assembled = FileSystem::openFileNoFollow(output);
        if (!assembled.isOpen())
            throw StateError(QStringLiteral("Cannot read the assembled attachment."));
        crypto_hash_sha256_state hash;
        crypto_hash_sha256_init(&hash);
        QByteArray block(65536, Qt::Uninitialized);
        for (;;) {
            const qint64 count = assembled.read(block.data(), block.size());
            if (count <= 0)
                break;
            crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char *>(block.constData()), quint64(count));
        }
        QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
        crypto_hash_sha256_final(&hash, reinterpret_cast<unsigned char *>(digest.data()));
        return {true, sum, Bytes::toHex(digest)};
    } catch (...) {
        discard();
        throw;
    }
}

} // namespace

// Shared, not owned outright, so that an operation still running keeps the locks alive after the
// assembler is gone. The media storage and the protection are plain references and must outlive
// such operations.
struct AttachmentAssembler::State
{
    MediaStorage &media;
    LocalDataProtection &protection;
    // The attachment locks by storage key, and the quota lock.
    KeyedPersistenceQueue locks;

    AttachmentStorageLayout layout() const { return media.openLayout(); }

    template<typename T>
    static QCoro::Task<T> withAttachmentLock(std::shared_ptr<State> state, QString identifier,
                                             std::function<QCoro::Task<T>(AttachmentStorageLayout)> action)
    {
        // An identifier of the wrong form is refused here, before a key is derived from it or a
        // lock is taken.
        AttachmentStoragePolicy::requireProtocolIdentifier(identifier);
        const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
        // The layout is opened once the lock is held, and the lock lasts until the action's own
        // awaits have finished, including work done off the loop.
        co_return co_await state->locks.run<T>(key, [state, action]() -> QCoro::Task<T> {
            co_return co_await action(state->layout());
        });
    }

    // Keeps two transfers from measuring the same free room and both filling it. It is taken
    // inside an attachment lock, and its actions must not ask for an attachment lock in turn, or
    // two operations could wait for each other.
    template<typename T>
    static QCoro::Task<T> withQuotaLock(std::shared_ptr<State> state, std::function<QCoro::Task<T>()> action)
    {
        return state->locks.run<T>(kQuotaLock, std::move(action));
    }

    // The context is built from the transfer's storage key. openManifest has to pass the same
    // purpose and context, so a change here must be made there too.
    QCoro::Task<QByteArray> sealManifest(QString identifier, QByteArray json)
    {
        return protection.seal(manifestPurpose(),
                               manifestContext(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier)),
                               std::move(json));
    }

    // The manifest's JSON from its stored bytes: sealed, or plain from an
    // older version.
    QCoro::Task<QByteArray> openManifest(QString identifier, QByteArray stored)
    {
        if (!LocalDataProtection::isEnvelope(stored))
            co_return stored;
        co_return co_await protection.open(
            manifestPurpose(), manifestContext(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier)),
            std::move(stored));
    }
};

// The braces fill State in the order its fields are declared: reordering those fields means
// reordering these values.
AttachmentAssembler::AttachmentAssembler(MediaStorage &media, LocalDataProtection &protection)
    : d(std::make_shared<State>(State{media, protection, {}}))
{
}

AttachmentAssembler::~AttachmentAssembler() = default;

QString AttachmentAssembler::manifestPurpose()
{
    return QStringLiteral("attachment-transfer");
}

// For a storage key "ab12" this gives "partials/ab12/manifest.json". It is a label bound to the
// sealed data, built with fixed slashes and never opened as a path here.
QString AttachmentAssembler::manifestContext(const QString &storageKey)
{
    return QStringLiteral("partials/") + storageKey + QStringLiteral("/manifest.json");
}

// Storing the same manifest again succeeds without rewriting it and only refreshes the progress
// record. A different one for the same identifier is refused, not taken as an update.
QCoro::Task<void> AttachmentAssembler::storeManifest(QString identifier, Json manifest)
{
    // Copies the shared pointer into the coroutine, so what follows no longer depends on the
    // assembler object.
    const std::shared_ptr<State> state = d;
    co_await State::withAttachmentLock<void>(state, identifier, [state, identifier, manifest](
                                                                     AttachmentStorageLayout layout) -> QCoro::Task<void> {
        // A manifest that is no object takes the same way as one lacking the field: the end
        // iterator, no count, then "invalid_chunk_count".
        const auto countValue = manifest.is_object() ? manifest.find("attachmentChunkCount") : manifest.end();
        const std::optional<qint64> count =
            countValue == manifest.end() ? std::nullopt : AttachmentAssemblyState::parseInt(*countValue);
        if (!count)
            limit("invalid_chunk_count");
        requireChunkCount(*count);
        const QByteArray json = JsonCodec::encode(manifest);
        if (json.size() > kMaxRecordBytes)
            limit("manifest_too_large");

        co_await State::withQuotaLock<void>(state, [state, identifier, layout, json, count]() -> QCoro::Task<void> {
            const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
            bool stored = false;
            // This name has to agree with the path assemblyManifestFile returns, as the test uses
            // the one and the read below the other.
            if (const std::optional<QString> directory = existingDirectory(layout, identifier);
                directory && present(join(*directory, QStringLiteral("manifest.json")))) {
                stored = true;
                bool same = false;
                try {
                    const std::optional<QByteArray> bytes =
                        readSmallFile(layout.assemblyManifestFile(identifier), kMaxRecordBytes + kSealOverhead);
                    if (bytes) {
                        // Compares the opened JSON, not the stored bytes, because the file may be
                        // sealed or plain.
                        const QByteArray opened = co_await state->openManifest(identifier, *bytes);
                        same = opened.size() == json.size() && ConstantTime::equalsBytes(opened, json);
                    }
                } catch (const std::exception &) {
                    // A manifest that cannot be opened counts as different. It leads to
                    // "manifest_collision" and stays on disk instead of being overwritten.
                    same = false;
                }
                if (!same)
                    storage("manifest_collision");
            }
            // Allows for the sealed form being longer than the JSON; reads accept the same
            // overhead. It runs before the write, so a refused manifest is not stored.
            enforcePartialCapacity(layout, stored ? 0 : json.size() + kSealOverhead, key);
            const QString stateFile = layout.assemblyStateFile(identifier);
            AttachmentAssemblyState progress = loadState(stateFile, identifier);
            // Chunks may have come first. If one was stored as part of 4, a manifest announcing 5
            // is refused here, before it is written.
            if (progress.expectedChunkCount && *progress.expectedChunkCount != *count)
                limit("chunk_count_mismatch");
            if (!stored) {
                const QByteArray sealed = co_await state->sealManifest(identifier, json);
                co_await replaceAtomically(layout, identifier, sealed, layout.assemblyManifestFile(identifier),
                                           QStringLiteral("manifest"));
            }
            progress.updatedAt = nowUtc();
            progress.manifestPresent = true;
            progress.expectedChunkCount = int(*count);
            co_await saveState(layout, stateFile, progress);
        });
    });
}

// A repeated chunk with equal bytes is accepted and adds nothing to the total, so a sender may
// resend. Other bytes under the same index are a collision, and the stored chunk is kept.
QCoro::Task<void> AttachmentAssembler::storeChunk(QString identifier, QByteArray bytes, qint64 chunkIndex,
                                                  qint64 chunkCount)
{
    const std::shared_ptr<State> state = d;
    co_await State::withAttachmentLock<void>(
        state, identifier,
        [state, identifier, bytes, chunkIndex, chunkCount](AttachmentStorageLayout layout) -> QCoro::Task<void> {
            requireChunkCount(chunkCount);
            // Indexes start at zero: with a count of 3, indexes 0 to 2 pass and 3 is refused.
            if (chunkIndex < 0 || chunkIndex >= chunkCount)
                limit("invalid_chunk_index");
            if (bytes.size() < 1 || bytes.size() > kMaxChunkBytes)
                limit("invalid_chunk_size");

            co_await State::withQuotaLock<void>(state, [identifier, layout, bytes, chunkIndex,
                                                        chunkCount]() -> QCoro::Task<void> {
                const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
                // Must match the file name assemblyChunkFile produces. Index 0 gives
                // "chunk-0.part".
                const QString name = QStringLiteral("chunk-%1.part").arg(chunkIndex);
                bool stored = false;
                if (const std::optional<QString> directory = existingDirectory(layout, identifier);
                    directory && present(join(*directory, name))) {
                    stored = true;
                    if (!sameContent(layout.assemblyChunkFile(identifier, chunkIndex), bytes))
                        storage("chunk_collision");
                }
                // Used for both the quota and the running total, which keeps a resent chunk from
                // being counted twice.
                const qint64 added = stored ? 0 : bytes.size();
                enforcePartialCapacity(layout, added, key);
                const QString stateFile = layout.assemblyStateFile(identifier);
                AttachmentAssemblyState progress = loadState(stateFile, identifier);
                if (progress.expectedChunkCount && *progress.expectedChunkCount != chunkCount)
                    limit("chunk_count_mismatch");
                const QString chunkFile = layout.assemblyChunkFile(identifier, chunkIndex);
                if (!stored)
                    co_await replaceAtomically(layout, identifier, bytes, chunkFile,
                                               QStringLiteral("chunk-%1").arg(chunkIndex));
                const qint64 received = progress.receivedBytes;
                // The subtraction avoids overflow and is reached only once the recorded total is
                // known to be in range. With 10 bytes left under the limit, a chunk of 10 passes
                // and one of 11 is refused. A chunk written by this call is removed again, while
                // one stored earlier stays.
                if (received < 0 || received > kMaxTotalBytes || added > kMaxTotalBytes - received) {
                    if (added > 0 && present(chunkFile))
                        FileSystem::removeFileOrLink(chunkFile);
                    limit("aggregate_chunk_limit");
                }
                progress.updatedAt = nowUtc();
                progress.chunkIndexes.insert(int(chunkIndex));
                progress.expectedChunkCount = int(chunkCount);
                progress.receivedBytes = received + added;
                co_await saveState(layout, stateFile, progress);
            });
        });
}

QCoro::Task<bool> AttachmentAssembler::hasAllChunks(QString identifier, qint64 chunkCount)
{
    const std::shared_ptr<State> state = d;
    co_return co_await State::withAttachmentLock<bool>(
        state, identifier, [identifier, chunkCount](AttachmentStorageLayout layout) -> QCoro::Task<bool> {
            requireChunkCount(chunkCount);
            const QString stateFile = layout.assemblyStateFile(identifier);
            const AttachmentAssemblyState progress = loadState(stateFile, identifier);
            // An expected count that was never set differs from any number, so a transfer without
            // a readable record ends here.
            if (progress.expectedChunkCount != chunkCount || qint64(progress.chunkIndexes.size()) != chunkCount)
                co_return false;
            // The record alone is not enough, as files can vanish after it was saved. Only lengths
            // are checked: the contents are not read.
            for (qint64 i = 0; i < chunkCount; ++i) {
                const qint64 length = FileSystem::fileLength(layout.assemblyChunkFile(identifier, i));
                if (length < 1 || length > kMaxChunkBytes)
                    co_return false;
            }
            co_return true;
        });
}

// Missing, oversized, damaged and unopenable manifests give the same empty answer, so a caller
// cannot tell them apart. An invalid identifier still throws, because it is checked outside the
// try block.
QCoro::Task<std::optional<Json>> AttachmentAssembler::readManifest(QString identifier)
{
    const std::shared_ptr<State> state = d;
    co_return co_await State::withAttachmentLock<std::optional<Json>>(
        state, identifier, [state, identifier](AttachmentStorageLayout layout) -> QCoro::Task<std::optional<Json>> {
            const QString file = layout.assemblyManifestFile(identifier);
            if (!present(file))
                co_return std::nullopt;
            try {
                const std::optional<QByteArray> bytes = readSmallFile(file, kMaxRecordBytes + kSealOverhead);
                if (!bytes)
                    co_return std::nullopt;
                Json value = JsonCodec::decode(co_await state->openManifest(identifier, *bytes));
                if (!value.is_object())
                    co_return std::nullopt;
                co_return value;
            } catch (const std::exception &) {
                co_return std::nullopt;
            }
        });
}

// An empty result means chunks are not all there yet. Exceeded quotas, disagreeing sizes and
// failed writes throw instead, so callers have to handle both.
QCoro::Task<std::optional<AssembledAttachment>> AttachmentAssembler::assembleToFile(QString identifier, qint64 chunkCount)
{
    const std::shared_ptr<State> state = d;
    co_return co_await State::withAttachmentLock<std::optional<AssembledAttachment>>(
        state, identifier,
        [state, identifier, chunkCount](AttachmentStorageLayout layout) -> QCoro::Task<std::optional<AssembledAttachment>> {
            requireChunkCount(chunkCount);
            const QString stateFile = layout.assemblyStateFile(identifier);
            const AttachmentAssemblyState progress = loadState(stateFile, identifier);
            if (progress.expectedChunkCount != chunkCount || qint64(progress.chunkIndexes.size()) != chunkCount
                || progress.receivedBytes < kMinAssembledBytes || progress.receivedBytes > kMaxTotalBytes) {
                co_return std::nullopt;
            }
            const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
            const qint64 received = progress.receivedBytes;
            // The assembled copy needs as much room as the chunks.
            co_await State::withQuotaLock<void>(state, [layout, received, key]() -> QCoro::Task<void> {
                // With 20 MiB of chunks stored, this asks for another 20 MiB, so at least 40 MiB
                // of the quota is in use while both exist.
                enforcePartialCapacity(layout, received, key);
                co_return;
            });
            const QString output = layout.assemblyOutputFile(identifier);
            // joinChunks insists on creating its output, so a copy left by an earlier assembly
            // would make it fail.
            if (present(output))
                FileSystem::removeFileOrLink(output);
            QStringList chunks;
            chunks.reserve(int(chunkCount));
            for (qint64 i = 0; i < chunkCount; ++i)
                chunks.append(layout.assemblyChunkFile(identifier, i));
            // Runs off the loop because it reads and writes the whole attachment. The attachment
            // lock is still held, so storeChunk and cleanup cannot touch these files meanwhile.
            const AssemblyOutcome outcome =
                co_await Async::offLoop([chunks, output, received] { return joinChunks(chunks, output, received); });
            if (!outcome.complete)
                co_return std::nullopt;
            co_return AssembledAttachment{output, outcome.size, outcome.sha256Hex};
        });
}

QCoro::Task<qint64> AttachmentAssembler::recordFailure(QString identifier)
{
    const std::shared_ptr<State> state = d;
    co_return co_await State::withAttachmentLock<qint64>(
        state, identifier, [identifier](AttachmentStorageLayout layout) -> QCoro::Task<qint64> {
            const QString stateFile = layout.assemblyStateFile(identifier);
            AttachmentAssemblyState progress = loadState(stateFile, identifier);
            // Loading, adding and saving happen under one lock, so two failures reported together
            // are counted as two. The save also renews the file time that cleanupExpired looks at.
            progress.failureCount += 1;
            progress.updatedAt = nowUtc();
            co_await saveState(layout, stateFile, progress);
            co_return progress.failureCount;
        });
}

QCoro::Task<void> AttachmentAssembler::cleanup(QString identifier)
{
    const std::shared_ptr<State> state = d;
    // Waits for the attachment's lock, so the directory is not deleted under a store or an
    // assembly in progress.
    co_await State::withAttachmentLock<void>(state, identifier,
                                             [identifier](AttachmentStorageLayout layout) -> QCoro::Task<void> {
                                                 layout.deleteOwnedPartialDirectory(
                                                     layout.assemblyDirectory(identifier, false));
                                                 co_return;
                                             });
}

QCoro::Task<int> AttachmentAssembler::cleanupExpired()
{
    const AttachmentStorageLayout layout = d->layout();
    const Timestamp now = nowUtc();
    // The newest change counts, not the oldest. If the idle limit were one hour, a directory
    // changed at 10:00 with a chunk changed at 10:40 would be kept at 11:30 and deleted after
    // 11:40.
    const Timestamp cutOff = now.addMicros(-kIdleSeconds * 1000000);
    const auto modified = [](const QString &path) {
        return Timestamp::fromMillis(QFileInfo(path).fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch(), true);
    };
    const QString partials = layout.partialsDirectory();
    QStringList names = FileSystem::listNames(partials);
    std::sort(names.begin(), names.end());
    int deleted = 0;
    int examined = 0;
    for (const QString &name : std::as_const(names)) {
        // Skipped names count towards the limit too, which bounds the work of one run however full
        // the directory is.
        if (examined++ >= kEntriesPerExpiryRun)
            break;
        const QString directory = join(partials, name);
        if (!isTransferName(name) || FileSystem::entryTypeNoFollow(directory) != EntryType::Directory)
            continue;
        Timestamp lastActivity = modified(directory);
        for (const QString &entry : FileSystem::listNames(directory)) {
            const QString file = join(directory, entry);
            if (FileSystem::entryTypeNoFollow(file) != EntryType::File) {
                // An entry that is no plain file makes the transfer look active right now, so this
                // run leaves the directory alone.
                lastActivity = now;
                break;
            }
            const Timestamp changed = modified(file);
            if (changed.isAfter(lastActivity))
                lastActivity = changed;
        }
        if (lastActivity.isBefore(cutOff)) {
            layout.deleteOwnedPartialDirectory(directory);
            ++deleted;
        }
    }
    co_return deleted;
}

// Returns the names as listed, without the test for transfer names, so foreign entries show up
// too. Sorting gives a stable order, which a directory listing does not promise.
QStringList AttachmentAssembler::partialDirectoryNames() const
{
    QStringList names = FileSystem::listNames(d->layout().partialsDirectory());
    std::sort(names.begin(), names.end());
    return names;
}
