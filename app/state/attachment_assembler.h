#pragma once

#include "core/attachments/attachment_storage_layout.h"
#include "core/json/json_codec.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class LocalDataProtection;
class MediaStorage;

// The assembled envelope of a transfer: the file (left in the transfer's
// directory until cleanup), its size and the lower-case hex SHA-256 of it.
struct AssembledAttachment
{
    QString path;
    qint64 size = 0;
    QString sha256Hex;
};

// The staging area of incoming attachments. A peer's attachment arrives as
// up to 342 chunks of its media envelope and one manifest, in any order,
// repeated, over several runs; each transfer keeps them in its directory
// under "partials" (named by the attachment's storage key):
//
//   state.json       the progress record (AttachmentAssemblyState)
//   manifest.json    the manifest, sealed for this transfer
//   chunk-<i>.part   the bytes of chunk i
//   assembled.part   the chunks joined, while an assembly runs
//
// Every file is replaced atomically through a "<label>.<24 hex>.writing"
// temporary. Nothing is evicted: at most 8 transfers and 64 MiB of partial
// data exist at once, and a piece that does not fit is refused. Nothing is
// decrypted here and no message is made; the ingest does that.
//
// Operations on one attachment run one after another in call order (its
// lock); the capacity check and the write it admits are one step across all
// transfers (the quota lock, always taken inside an attachment lock).
// Refusals are AttachmentLimitException and AttachmentStorageException;
// file-system failures pass through. The store lies in the media store's
// attachment tree.
//
// One object per application context, on the event loop.
class AttachmentAssembler
{
public:
    static constexpr int kMaxChunks = 342;
    static constexpr qint64 kMaxChunkBytes = 49152;
    static constexpr qint64 kMaxTotalBytes = 16777249;
    static constexpr qint64 kMinAssembledBytes = 34;
    static constexpr qint64 kMaxRecordBytes = 8192;
    static constexpr qint64 kSealOverhead = 48;
    static constexpr int kMaxTransfers = 8;
    static constexpr qint64 kMaxPartialBytes = 67108864;
    static constexpr qint64 kIdleSeconds = 86400;
    static constexpr int kEntriesPerExpiryRun = 64;

    AttachmentAssembler(MediaStorage &media, LocalDataProtection &protection);
    ~AttachmentAssembler();
    AttachmentAssembler(const AttachmentAssembler &) = delete;
    AttachmentAssembler &operator=(const AttachmentAssembler &) = delete;

    // Keeps the manifest (its "attachmentChunkCount" 1..342). An identical
    // manifest stored before is accepted; a different or unreadable one is
    // "manifest_collision".
    QCoro::Task<void> storeManifest(QString identifier, Json manifest);
    // Keeps one chunk. An identical chunk stored before is accepted and adds
    // nothing; different bytes are "chunk_collision".
    QCoro::Task<void> storeChunk(QString identifier, QByteArray bytes, qint64 chunkIndex, qint64 chunkCount);
    QCoro::Task<bool> hasAllChunks(QString identifier, qint64 chunkCount);
    // The stored manifest as an object; none when missing or unreadable.
    QCoro::Task<std::optional<Json>> readManifest(QString identifier);
    // Joins the chunks into "assembled.part"; none when the transfer is not
    // (or no longer) complete.
    QCoro::Task<std::optional<AssembledAttachment>> assembleToFile(QString identifier, qint64 chunkCount);
    // The new number of failed assemblies.
    QCoro::Task<qint64> recordFailure(QString identifier);
    // Deletes the transfer's directory (nothing when there is none).
    QCoro::Task<void> cleanup(QString identifier);
    // Deletes the transfers idle for more than 24 hours, looking at no more
    // than 64 entries of "partials"; the number deleted.
    QCoro::Task<int> cleanupExpired();

    // The directory names in "partials" (for the devtool and tests).
    QStringList partialDirectoryNames() const;

    // The purpose the manifests are sealed under, and the context that names
    // one transfer's manifest.
    static QString manifestPurpose();
    static QString manifestContext(const QString &storageKey);

    struct State;

private:
    std::shared_ptr<State> d;
};
