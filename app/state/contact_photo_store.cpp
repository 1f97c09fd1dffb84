#include "state/contact_photo_store.h"

#include "core/async/off_loop.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSaveFile>

std::optional<ContactPhoto> ContactPhotoStore::photoFor(const QString &contactId) const
{
    const auto it = m_photos.value().find(contactId);
    if (it == m_photos.value().end())
        return std::nullopt;
    return it->second;
}

QString ContactPhotoStore::photoDirectory() const
{
    if (!m_directory.isEmpty())
        return m_directory;
    return QDir(m_storage.rootDirectory()).filePath(QStringLiteral("contact_photos"));
}

QCoro::Task<void> ContactPhotoStore::setLocalPhoto(QString contactId, QString file)
{
    m_calls.record(QStringLiteral("ContactPhotoStore.setLocalPhoto"));
    const QString directory = photoDirectory();
    // The name says nothing about the contact: a digest of its id and a count.
    const QString name = Bytes::sha256Hex(contactId.toUtf8()).left(24)
        + QStringLiteral("-%1-%2.jpg").arg(QDateTime::currentMSecsSinceEpoch()).arg(++m_written);
    const QString target = QDir(directory).filePath(name);
    const bool stored = co_await Async::offLoop([file, directory, target]() {
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly) || source.size() > kMaxSourceBytes)
            return false;
        const QByteArray bytes = source.read(kMaxSourceBytes + 1);
        if (bytes.size() > kMaxSourceBytes)
            return false;
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (image.isNull())
            return false;
        if (image.width() > kMaxSide || image.height() > kMaxSide)
            image = image.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (image.hasAlphaChannel()) {
            QImage opaque(image.size(), QImage::Format_RGB32);
            opaque.fill(Qt::black);
            QPainter(&opaque).drawImage(0, 0, image);
            image = opaque;
        }
        if (!QDir().mkpath(directory))
            return false;
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "JPEG", 88))
            return false;
        return out.commit();
    });
    if (!stored)
        throw StateError(QStringLiteral("The photo could not be stored."));
    ContactPhotoMap map = m_photos.value();
    ContactPhoto &entry = map[contactId];
    const std::optional<QString> previous = entry.localPath;
    entry.localPath = target;
    m_photos.setValue(std::move(map));
    deleteIfUnreferenced(previous);
}

QCoro::Task<void> ContactPhotoStore::clearLocalPhoto(QString contactId)
{
    m_calls.record(QStringLiteral("ContactPhotoStore.clearLocalPhoto"));
    ContactPhotoMap map = m_photos.value();
    const auto it = map.find(contactId);
    if (it == map.end() || !it->second.localPath)
        co_return;
    const std::optional<QString> previous = it->second.localPath;
    it->second.localPath.reset();
    m_photos.setValue(std::move(map));
    deleteIfUnreferenced(previous);
}

void ContactPhotoStore::setSharedPhoto(const QString &contactId, std::optional<QString> path, qint64 revision)
{
    ContactPhotoMap map = m_photos.value();
    ContactPhoto &entry = map[contactId];
    entry.sharedPath = std::move(path);
    entry.revision = revision;
    m_photos.setValue(std::move(map));
}

void ContactPhotoStore::deleteIfUnreferenced(const std::optional<QString> &path) const
{
    if (!path)
        return;
    for (const auto &[id, photo] : m_photos.value()) {
        if (photo.localPath == path || photo.sharedPath == path)
            return;
    }
    // Only files of this store's own directory are ever deleted.
    if (QFileInfo(*path).absolutePath() == QFileInfo(photoDirectory()).absoluteFilePath())
        QFile::remove(*path);
}
