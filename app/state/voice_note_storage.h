#pragma once

#include "core/attachments/attachment_storage_layout.h"
#include "core/recovery/oskel_data_roots.h"
#include "models/chat_message.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

class LocalDataProtection;
class OskelPlatformStorage;
class SecureStorageService;
class VoiceNoteCache;

// Voice notes on the device, one file per note in the attachment store's
// "voice" directory, named by the storage key of the note's identifier (the
// voice message's id) and the trusted extension of its detected type.
//
// A note is kept sealed by LocalDataProtection (purpose "voice", context
// "voice/storage/v2/<storage key>") and every write is read back and opened
// before it counts. Once a note is known to be sealed, the secure-storage
// marker "oskel_voice_sealed_v1.<storage key>" says so for good and a plain
// file in its place is refused. Older forms are still read: an envelope
// sealed with the identifier as context, and plain voice bytes (re-sealed in
// place on first read). Every file is checked to be what it says (no link on
// the way) before it is read, written or renamed, and every buffer of clear
// voice bytes is zero-filled when done.
//
// All reads and writes of one note run one at a time under the note's lock;
// different notes proceed independently. The migrations bring every voice
// file the device holds (the store's own, and those of the legacy
// "voice_notes" folders) into the current form without losing any: files
// that cannot be brought over stay as they are and are counted.
//
// One object per application context, on the event loop.
class VoiceNoteStorage
{
public:
    static constexpr int kMaxVoiceBytes = 563200;
    static constexpr int kEnvelopeOverhead = 48;
    static constexpr int kMaxStoredFileBytes = kMaxVoiceBytes + kEnvelopeOverhead;

    VoiceNoteStorage(OskelPlatformStorage &platform, LocalDataProtection &protection, SecureStorageService &secure,
                     VoiceNoteCache &cache);
    ~VoiceNoteStorage();
    VoiceNoteStorage(const VoiceNoteStorage &) = delete;
    VoiceNoteStorage &operator=(const VoiceNoteStorage &) = delete;

    static QString sealedMarkerKey(const QString &storageKey);

    // Stores the note once and answers its file, or none when the bytes are
    // refused (size, identifier, content) or the identifier already holds a
    // different note. Other failures reach the caller.
    QCoro::Task<std::optional<QString>> storeBytes(QByteArray bytes, QString identifier, std::optional<QString> mime);
    // The clear bytes of a note's file; raises on any failure.
    QCoro::Task<QByteArray> readBytes(QString file, QString identifier, QString mime);
    // The note's readable file: a recording not yet stored, the stored note,
    // or a recorded legacy file; none when there is none. With `storage` or
    // `legacySupportRoot` only those places are looked at.
    QCoro::Task<std::optional<QString>> resolveReadableFile(QString identifier, std::optional<QString> mime,
                                                            std::optional<QString> recordedPath,
                                                            std::optional<QString> legacySupportRoot = std::nullopt,
                                                            std::optional<AttachmentStorageLayout> storage = std::nullopt);
    // Where a recording of the note is written in the recording cache.
    QCoro::Task<QString> pathForId(QString identifier, std::optional<QString> mime);
    // Moves a finished recording into the store; none when the path is not
    // the note's recording path or the store refuses it (the recording then
    // stays until the cache expires it).
    QCoro::Task<std::optional<QString>> finishRecording(QString identifier, QString mime, QString recordedPath);
    // Deletes the note's recording, or its stored or legacy file where the
    // store owns it. The sealed marker stays.
    QCoro::Task<void> deleteOwnedFile(QString identifier, std::optional<QString> mime, std::optional<QString> recordedPath);

    // The message store's load: every voice message's file (with its legacy
    // copies) into the current form. Never fails.
    QCoro::Task<void> migrateHistory(QList<ChatMessagePtr> messages);
    // The start-up: every voice file found on disk, referenced or not, into
    // the current form. Never fails.
    QCoro::Task<void> migrateOrphanedVoiceFiles(QList<ChatMessagePtr> messages);
    // How many files (or directories) the last migrations left as they were.
    int deferredMigrations() const;

    // Tests and the devtool: take the documents, support and legacy roaming
    // directories from `roots` (absent: the platform storage's again).
    void setDataRootsForTests(std::optional<OskelDataRoots> roots);
    // The store's layout, checked anew.
    AttachmentStorageLayout openLayout() const;

    struct State;

private:
    std::shared_ptr<State> d;
};
