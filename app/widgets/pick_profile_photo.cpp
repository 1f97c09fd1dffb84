#include "widgets/pick_profile_photo.h"

#include "state/security_store.h"

#include <QFileDialog>
#include <QPointer>

QCoro::Task<std::optional<QString>> pickProfilePhoto(QWidget *context, SecurityStore &security)
{
    QPointer<QWidget> parent(context);
    co_return co_await security.runWithAutoLockSuppressed<std::optional<QString>>(
        [parent]() -> QCoro::Task<std::optional<QString>> {
            const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a photo"), QString(),
                                                              QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.gif *.bmp)"));
            if (path.isEmpty())
                co_return std::nullopt;
            co_return path;
        });
}
