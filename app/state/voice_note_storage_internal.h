#pragma once

// Shared by the two halves of VoiceNoteStorage (the notes, and their
// migrations); nothing else includes it.

#include "core/store/keyed_persistence_queue.h"
#include "platform/file_system.h"
#include "state/voice_note_storage.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

struct VoiceNoteStorage::State
{
    State(OskelPlatformStorage &platform, LocalDataProtection &protection, SecureStorageService &secure,
          VoiceNoteCache &cache)
        : platform(platform), protection(protection), secure(secure), cache(cache)
    {
    }

    OskelPlatformStorage &platform;
    LocalDataProtection &protection;
    SecureStorageService &secure;
    VoiceNoteCache &cache;
    std::optional<OskelDataRoots> roots;
    // Every store, read and re-seal of one note, by storage key.
    KeyedPersistenceQueue locks;
    // What the last migrations left as it was.
    QSet<QString> historyDeferred;
    QSet<QString> orphanDeferred;

    AttachmentStorageLayout layout() const;
    QString supportRoot() const;
    std::optional<QString> legacyRoamingRoot() const;

    template<typename T>
    QCoro::Task<T> withWriteLock(QString storageKey, std::function<QCoro::Task<T>()> action)
    {
        return locks.run<T>(std::move(storageKey), std::move(action));
    }
};

namespace VoiceNoteStorageInternal {

extern const QString kPurpose;
QString currentContext(const QString &storageKey);

// Zero-fills and lets go.
void wipe(QByteArray &bytes);
// The entry is of `type` and no link lies on its path; otherwise
// StateError("Unsafe voice storage path.").
void requireOrdinary(const QString &path, FileSystem::EntryType type);
// A stored file, at most one envelope of the largest note.
QCoro::Task<QByteArray> readFile(QString path);
// Without an early exit.
bool equalBytes(const QByteArray &a, const QByteArray &b);

struct Decoded
{
    QByteArray clear;
    // An envelope in the current context.
    bool current = false;
    bool envelope = false;
};
// The clear bytes of a file's bytes in any of the three forms, checked
// (size, content). Without an identifier only the current context opens.
QCoro::Task<Decoded> decodeVoice(std::shared_ptr<VoiceNoteStorage::State> state, QByteArray bytes, QString storageKey,
                                 std::optional<QString> identifier, QString mime);
QCoro::Task<void> markSealed(std::shared_ptr<VoiceNoteStorage::State> state, QString storageKey);
QCoro::Task<bool> hasSealedMarker(std::shared_ptr<VoiceNoteStorage::State> state, QString storageKey);
// Re-seals `file` in place through a verified temporary beside it, only if
// the file still holds `before`.
QCoro::Task<void> replaceVerified(std::shared_ptr<VoiceNoteStorage::State> state, QString file, QString storageKey,
                                  QByteArray before, QByteArray clear, std::optional<QByteArray> verifiedEnvelope);

// The recording cache's file for the note (the cache is made on first use).
QString recordingPath(const VoiceNoteStorage::State &state, const QString &identifier, const std::optional<QString> &mime);
std::optional<QString> resolveReadable(const VoiceNoteStorage::State &state, const QString &identifier,
                                       const std::optional<QString> &mime, const std::optional<QString> &recordedPath,
                                       const std::optional<QString> &legacySupportRoot,
                                       const std::optional<AttachmentStorageLayout> &storage,
                                       // The store's layout when the caller opened it already.
                                       const std::optional<AttachmentStorageLayout> &production);
int deferredCount(const VoiceNoteStorage::State &state);

} // namespace VoiceNoteStorageInternal
