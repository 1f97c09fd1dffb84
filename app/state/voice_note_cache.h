#pragma once

#include "core/attachments/attachment_storage_layout.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class OskelPlatformStorage;

// The two temporary directories of voice work, under the application
// temporary directory (never the system's shared one): recordings in
// progress ("oskel_recording_cache", written into its staging directory) and
// playback ("oskel_playback_cache", only swept). Each directory is made on
// first use and never removed; only its abandoned staging files expire.
//
// Failures are AttachmentStorageException: "unsafe_voice_cache_root" and
// "missing_voice_cache_root" for the temporary directory,
// "unsafe_voice_cache_directory" for a cache directory that is a link or
// not a directory.
class VoiceNoteCache
{
public:
    enum class Cache { Recording, Playback };

    // Staging files older than this are abandoned.
    static constexpr qint64 kExpirySeconds = 86400;

    explicit VoiceNoteCache(OskelPlatformStorage &platform);
    ~VoiceNoteCache();
    VoiceNoteCache(const VoiceNoteCache &) = delete;
    VoiceNoteCache &operator=(const VoiceNoteCache &) = delete;

    static QString directoryName(Cache cache);

    // An attachment store layout rooted in the cache's directory, which is
    // created when missing.
    AttachmentStorageLayout open(Cache cache) const;

    // Deletes the staging files of both caches last changed more than 24
    // hours ago (by the process clock). Never fails: a cache that cannot be
    // swept is logged and left for the next start.
    QCoro::Task<void> expireAbandonedFiles();

    // Tests and the devtool: another temporary directory (absent: the
    // platform storage's again).
    void setTemporaryDirectoryForTests(std::optional<QString> directory);

    struct State;

private:
    std::shared_ptr<State> d;
};
