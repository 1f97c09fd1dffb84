#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

class MediaStorage;

// What the attachment preview reads and writes: the validated image bytes,
// a decrypted temporary file of a video for its player, and that file's
// deletion. `over` gives the media store's; tests hand in their own.
struct AttachmentPreviewServices
{
    // (stored path, attachment id, MIME type) -> bytes or none.
    std::function<QCoro::Task<std::optional<QByteArray>>(QString path, QString attachmentId, QString mime)> readPreviewBytes;
    // (attachment id, stored path, MIME type) -> the temporary file or none.
    std::function<QCoro::Task<std::optional<QString>>(QString attachmentId, QString path, QString mime)> materializeTempFile;
    // (attachment id, temporary file).
    std::function<QCoro::Task<void>(QString attachmentId, QString previewPath)> deletePreview;

    static AttachmentPreviewServices over(MediaStorage &storage);
};
