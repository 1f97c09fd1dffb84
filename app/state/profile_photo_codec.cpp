#include "state/profile_photo_codec.h"

#include "core/errors.h"

QByteArray ProfilePhotoCodec::normalize(const QByteArray &bytes)
{
    Q_UNUSED(bytes);
    throw StateError(QStringLiteral("Photo could not be processed."));
}

QCoro::Task<std::optional<QString>> copyProfilePhotoToAppStorage(QString path)
{
    Q_UNUSED(path);
    co_return std::nullopt;
}
