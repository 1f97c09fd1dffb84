/*
 * Runs a file pick inside the security store's auto-lock suppression and reduces its outcome to a
 * path.
 */
#include "widgets/pick_profile_photo.h"

#include "state/security_store.h"

#include <QPointer>
#include <QWidget>

QCoro::Task<std::optional<QString>> pickProfilePhoto(QWidget *context, SecurityStore &security, FilePicker picker)
{
    // Read only when the picker is called: a widget destroyed before then arrives as null, not
    // dangling.
    QPointer<QWidget> parent(context);
    co_return co_await security.runWithAutoLockSuppressed<std::optional<QString>>(
        [parent, picker]() -> QCoro::Task<std::optional<QString>> {
            FilePickRequest request;
            request.title = QStringLiteral("Choose a photo");
            request.filter = QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.gif *.bmp)");
            const std::optional<PickedFile> picked = co_await picker(parent, request);
            // A blank path counts as cancelled.
            if (!picked || picked->path.trimmed().isEmpty())
                co_return std::nullopt;
            co_return picked->path;
        });
}
