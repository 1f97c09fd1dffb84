#pragma once

#include "core/attachments/attachment_storage_layout.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class LocalDataProtection;
class LocalSecurityMaterial;
class MediaCipher;
class OskelPlatformStorage;

// An object the raw store wrote, or found already there with the same bytes.
struct StoredEncryptedObject
{
    QString path;
    bool created = false;
};

// The only writer and reader of encrypted attachment objects. An object is
// the attachment sealed in the media envelope (MediaCipher), written once
// into the attachment store's "objects" (write to a temporary file, flush,
// rename without replacing) under a lock per storage key; its
// per-attachment key, when it has one, lives in secure storage. Objects are
// read back (also those older versions recorded elsewhere in the store),
// deleted with their previews and key, and opened into short-lived
// decrypted previews for players and thumbnails.
//
// Stores raise every failure; reads answer nothing on any failure, after
// zero-filling what they held. Each call opens the store's layout anew (the
// production one, unless a layout is passed).
//
// One object per application context, on the event loop.
class MediaStorage
{
public:
    static constexpr qint64 kMaxPlaintextBytes = 16 * 1024 * 1024;
    static constexpr qint64 kEnvelopeOverhead = 33;

    // Makes a JPEG still (at most 960 px wide, quality 76, at 0 ms) of a
    // decrypted video file; empty bytes when it cannot.
    using ThumbnailExtractor = std::function<QCoro::Task<QByteArray>(QString path)>;

    MediaStorage(OskelPlatformStorage &platform, LocalSecurityMaterial &material, LocalDataProtection &protection,
                 MediaCipher &cipher);
    ~MediaStorage();
    MediaStorage(const MediaStorage &) = delete;
    MediaStorage &operator=(const MediaStorage &) = delete;

    // Seals the plaintext (1 to 16 MiB) under `key` (kept in secure storage)
    // or, without one, under the device's media key, and stores it; the
    // object's path.
    QCoro::Task<QString> storeEncryptedBytes(QByteArray plaintext, QString identifier,
                                             std::optional<QByteArray> key = std::nullopt);
    // Stores an envelope as given (34 bytes to 16 MiB + 33).
    QCoro::Task<StoredEncryptedObject> storeEncryptedBytesRawWithResult(QByteArray envelope, QString identifier,
                                                                        std::optional<QByteArray> key = std::nullopt);

    // Called with the per-attachment key that opened an object (never a
    // device key); the key is zero-filled as soon as the call returns.
    using KeyConsumer = std::function<void(const QByteArray &key)>;
    // The plaintext of a recorded object, or none. Without an identifier,
    // the file name of the recorded path gives it.
    QCoro::Task<std::optional<QByteArray>> readDecryptedBytes(std::optional<QString> recordedPath,
                                                              std::optional<QString> identifier,
                                                              std::optional<AttachmentStorageLayout> storage = std::nullopt,
                                                              KeyConsumer onAuthenticatedAttachmentKey = {});
    QCoro::Task<std::optional<QString>> resolveEncryptedFile(QString identifier, std::optional<QString> recordedPath,
                                                             std::optional<AttachmentStorageLayout> storage = std::nullopt);
    // Deletes the object, its previews and its key (the key stays when no
    // object was found).
    QCoro::Task<void> deleteEncryptedAttachment(QString identifier, std::optional<QString> recordedPath);

    // A decrypted preview file of an image or video attachment, or none.
    // The consumer deletes it (deleteMaterializedPreview).
    QCoro::Task<std::optional<QString>> materializeDecryptedTempFile(QString identifier, std::optional<QString> recordedPath,
                                                                     std::optional<QString> mime);
    // A JPEG still of a video attachment, or none; no preview file stays.
    QCoro::Task<std::optional<QByteArray>> readVideoThumbnailBytes(QString identifier, std::optional<QString> recordedPath,
                                                                   std::optional<QString> mime);
    // The plaintext of an image or video whose content is exactly the
    // declared type, or none.
    QCoro::Task<std::optional<QByteArray>> readValidatedPreviewBytes(std::optional<QString> recordedPath, QString identifier,
                                                                     std::optional<QString> mime,
                                                                     std::optional<AttachmentStorageLayout> storage = std::nullopt);
    QCoro::Task<void> deleteMaterializedPreview(QString identifier, QString previewPath);
    // Runs `action` under the identifier's preview lock, so no preview of it
    // is written meanwhile.
    QCoro::Task<void> withPreviewLock(QString identifier, std::function<QCoro::Task<void>()> action);

    // Removes every file left in the previews directory. Previews are clear
    // copies deleted by their consumers; a crash leaves them behind, so the
    // start-up sweeps them before any screen can make one. The number of
    // files removed.
    QCoro::Task<int> removeLeftoverPreviews();

    // The production layout, checked anew.
    AttachmentStorageLayout openLayout() const;

    // Tests and the devtool: keep the store under another application root
    // (absent: the production documents directory again), and replace the
    // video thumbnail extractor (an empty function: none available).
    void setApplicationRootForTests(std::optional<QString> root);
    void setThumbnailExtractor(ThumbnailExtractor extractor);

    struct State;

private:
    std::shared_ptr<State> d;
};
