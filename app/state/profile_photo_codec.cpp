#include "state/profile_photo_codec.h"

#include "core/async/clock.h"
#include "core/async/off_loop.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "platform/file_system.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

namespace {

[[noreturn]] void refuse(const char *message)
{
    throw FormatError(QString::fromLatin1(message));
}

// The centred square of the shorter side, sampled at the nearest source
// pixel into a fresh 256 x 256 image: the decoded image is only read, never
// copied, and the result carries no metadata of the source. Transparent
// pixels are laid over black, as a JPEG has no alpha.
QImage squareOf(const QImage &source)
{
    constexpr int side = ProfilePhotoCodec::kSide;
    const qint64 square = qMin(source.width(), source.height());
    const qint64 left = (source.width() - square) / 2;
    const qint64 top = (source.height() - square) / 2;
    QImage out(side, side, QImage::Format_RGB32);
    for (int y = 0; y < side; ++y) {
        const int sy = int(top + (2 * y + 1) * square / (2 * side));
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const int sx = int(left + (2 * x + 1) * square / (2 * side));
            const QRgb pixel = source.pixel(sx, sy);
            const int alpha = qAlpha(pixel);
            line[x] = alpha == 255 ? pixel
                                   : qRgb(qRed(pixel) * alpha / 255, qGreen(pixel) * alpha / 255,
                                          qBlue(pixel) * alpha / 255);
        }
    }
    return out;
}

QByteArray normalizeNow(const QByteArray &bytes)
{
    if (bytes.isEmpty() || bytes.size() > ProfilePhotoCodec::kMaxInputBytes)
        refuse("Profile photo is too large.");
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setDecideFormatFromContent(true);
    // The pixel limit below is the one that counts; a 25-megapixel image of
    // 16-bit channels must not fail Qt's own allocation limit first.
    reader.setAllocationLimit(1024);
    if (!reader.canRead())
        refuse("Unsupported profile photo.");
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0
        || qint64(size.width()) * size.height() > ProfilePhotoCodec::kMaxPixels)
        refuse("Unsupported profile photo.");
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        refuse("Invalid profile photo.");
    QImage square = squareOf(image);
    // No ICC profile, EXIF block or text goes out: the square is a new image
    // and its colour space is left unset.
    square.setColorSpace(QColorSpace());
    QBuffer output;
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(ProfilePhotoCodec::kQuality);
    if (!writer.write(square))
        refuse("Invalid profile photo.");
    output.close();
    if (output.data().size() > ProfilePhotoCodec::kMaxPhotoBytes)
        refuse("Profile photo is too large.");
    return output.data();
}

// "avatar-<digest>.jpg" is written through a temporary sibling named after
// it and the time, created exclusively.
QString temporaryPathFor(const QString &finalPath)
{
    return finalPath + QLatin1Char('.') + QString::number(Clock::instance().now().micros()) + QStringLiteral(".writing");
}

void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const std::exception &) {
    }
}

} // namespace

QByteArray ProfilePhotoCodec::normalize(const QByteArray &bytes)
{
    try {
        return normalizeNow(bytes);
    } catch (const FormatError &) {
        throw;
    } catch (...) {
        throw FormatError(QStringLiteral("Invalid profile photo."));
    }
}

QCoro::Task<QByteArray> ProfilePhotoCodec::normalizeOffLoop(QByteArray bytes)
{
    co_return co_await Async::offLoop([bytes = std::move(bytes)]() { return normalize(bytes); });
}

QCoro::Task<std::optional<QString>> copyProfilePhotoToAppStorage(QString path, QString documentsDirectory)
{
    const QString source = path.trimmed();
    if (source.isEmpty() || !QFileInfo(source).isFile() || documentsDirectory.trimmed().isEmpty())
        co_return std::nullopt;
    QString temporary;
    try {
        QByteArray image = co_await AttachmentLimits::readFileBounded(source, ProfilePhotoCodec::kMaxInputBytes);
        const QByteArray jpeg = co_await ProfilePhotoCodec::normalizeOffLoop(std::move(image));
        FileSystem::createDirectories(QDir(documentsDirectory).filePath(QStringLiteral("profile")));
        const QString resolved = FileSystem::resolveLinks(documentsDirectory);
        if (resolved.isEmpty())
            co_return std::nullopt;
        const QString directory = QDir(resolved).filePath(QStringLiteral("profile"));
        if (FileSystem::entryTypeNoFollow(FileSystem::resolveLinks(directory)) != FileSystem::EntryType::Directory)
            co_return std::nullopt;
        const QString target =
            QDir(directory).filePath(QStringLiteral("avatar-") + Bytes::sha256Hex(jpeg) + QStringLiteral(".jpg"));
        const FileSystem::EntryType existing = FileSystem::entryTypeNoFollow(target);
        if (existing == FileSystem::EntryType::File)
            co_return target;
        if (existing != FileSystem::EntryType::NotFound)
            co_return std::nullopt;
        temporary = temporaryPathFor(target);
        FileSystem::writeNewFile(temporary, jpeg);
        // A rename that finds the name taken met the same photo stored at
        // the same moment: the name is its content.
        FileSystem::renameNoReplace(temporary, target);
        removeQuietly(temporary);
        co_return target;
    } catch (const std::exception &) {
        if (!temporary.isEmpty())
            removeQuietly(temporary);
    }
    co_return std::nullopt;
}
