/*
 * Binds the three preview functions to one media store held by reference, so the store must
 * outlive each copy of the result.
 */
#include "screens/conversation/attachment_preview_services.h"

#include "state/media_storage.h"

AttachmentPreviewServices AttachmentPreviewServices::over(MediaStorage &storage)
{
    AttachmentPreviewServices s;
    s.readPreviewBytes = [&storage](QString path, QString attachmentId, QString mime) {
        return storage.readValidatedPreviewBytes(path, attachmentId, mime);
    };
    // The id comes before the path here, unlike in the read above; as both are strings, the
    // compiler would not notice a swap.
    s.materializeTempFile = [&storage](QString attachmentId, QString path, QString mime) {
        return storage.materializeDecryptedTempFile(attachmentId, path, mime);
    };
    s.deletePreview = [&storage](QString attachmentId, QString previewPath) {
        return storage.deleteMaterializedPreview(attachmentId, previewPath);
    };
    return s;
}
