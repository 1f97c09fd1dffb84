/*
 * Re-encodes photos to fit a send policy and makes small PNG previews. For sending, the bytes are
 * decoded, turned upright, scaled down, stripped if asked and encoded again, in that order. JPEG
 * orientation is left to Qt's reader, while for PNG and WebP the code finds the EXIF block in the
 * raw bytes and parses it itself. The functions keep no state between calls, and a photo that
 * cannot be processed for sending raises ImagePreparationException, whereas a preview that fails
 * to decode or encode gives none.
 */
#include "core/attachments/image_send_preparation.h"

#include "core/attachments/attachment_content_policy.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <cstring>

QString mediaQualityPresetName(MediaQualityPreset preset)
{
    switch (preset) {
    case MediaQualityPreset::small:
        return QStringLiteral("small");
    case MediaQualityPreset::medium:
        return QStringLiteral("medium");
    case MediaQualityPreset::large:
        return QStringLiteral("large");
    case MediaQualityPreset::original:
        break;
    }
    return QStringLiteral("original");
}

MediaQualityPreset mediaQualityPresetFromName(const QString &name)
{
    // The match is case-sensitive after trimming; an unknown name falls back to `original`, which
    // sets no size limit.
    const QString trimmed = name.trimmed();
    for (const auto preset : {MediaQualityPreset::small, MediaQualityPreset::medium, MediaQualityPreset::large}) {
        if (trimmed == mediaQualityPresetName(preset))
            return preset;
    }
    return MediaQualityPreset::original;
}

int mediaQualityLongestEdge(MediaQualityPreset preset)
{
    switch (preset) {
    case MediaQualityPreset::small:
        return 720;
    case MediaQualityPreset::medium:
        return 1280;
    case MediaQualityPreset::large:
        return 1920;
    case MediaQualityPreset::original:
        break;
    }
    // Zero means no limit; prepareImageForSending scales only for an edge above zero.
    return 0;
}

namespace ImageSendPreparation {

namespace {

const QString kPng = QStringLiteral("image/png");
const QString kJpeg = QStringLiteral("image/jpeg");
const QString kWebp = QStringLiteral("image/webp");

// The caller must make sure that four bytes are readable at `p`; both chunk loops check this in
// their conditions.
quint32 bigEndian32(const char *p)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(p));
}

quint32 littleEndian32(const char *p)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(p));
}

// The payload of the PNG chunk "eXIf", if any.
std::optional<QByteArray> pngExif(const QByteArray &bytes)
{
    // Chunks start after the 8-byte signature. Each has 12 bytes around its payload: length, type
    // and checksum, four bytes each. A first chunk with 13 payload bytes therefore puts the next
    // one at 8 + 12 + 13 = 33.
    qsizetype at = 8;
    while (at + 12 <= bytes.size()) {
        const quint32 length = bigEndian32(bytes.constData() + at);
        const QByteArray type = bytes.mid(at + 4, 4);
        // The loop condition keeps the subtraction from going negative. A length beyond the
        // remaining bytes ends the search, so `at` never passes the end.
        if (length > quint32(bytes.size() - at - 12))
            return std::nullopt;
        if (type == "eXIf")
            return bytes.mid(at + 8, length);
        // The search ends at the first image data, so an "eXIf" chunk placed after it is not
        // found.
        if (type == "IEND" || type == "IDAT")
            return std::nullopt;
        at += 12 + qsizetype(length);
    }
    return std::nullopt;
}

// The payload of the WebP chunk "EXIF", if any.
std::optional<QByteArray> webpExif(const QByteArray &bytes)
{
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WEBP")
        return std::nullopt;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray type = bytes.mid(at, 4);
        const quint32 length = littleEndian32(bytes.constData() + at + 4);
        if (length > quint32(bytes.size() - at - 8))
            return std::nullopt;
        if (type == "EXIF")
            return bytes.mid(at + 8, length);
        // RIFF pads odd payloads to an even length without counting the pad byte: a length of 5
        // moves on by 8 + 5 + 1 = 14.
        at += 8 + qsizetype(length) + (length & 1);
    }
    return std::nullopt;
}

// Maps the EXIF values 2 to 8 to Qt's transformations; 1, which means upright, and other numbers
// give none.
QImageIOHandler::Transformations transformationOf(int orientation)
{
    switch (orientation) {
    case 2:
        return QImageIOHandler::TransformationMirror;
    case 3:
        return QImageIOHandler::TransformationRotate180;
    case 4:
        return QImageIOHandler::TransformationFlip;
    case 5:
        return QImageIOHandler::TransformationFlipAndRotate90;
    case 6:
        return QImageIOHandler::TransformationRotate90;
    case 7:
        return QImageIOHandler::TransformationMirrorAndRotate90;
    case 8:
        return QImageIOHandler::TransformationRotate270;
    default:
        break;
    }
    return QImageIOHandler::TransformationNone;
}

// Mirrors and flips first, then turns a quarter clockwise, as the tag says.
QImage oriented(const QImage &image, QImageIOHandler::Transformations transformation)
{
    if (transformation == QImageIOHandler::TransformationNone)
        return image;
    // Qt's values are bit flags: Rotate180 is Mirror and Flip together, and Rotate270 adds
    // Rotate90 to those. Testing the three single flags thus covers each combination; orientation
    // 8 mirrors both ways and then turns 90 degrees, 270 in all.
    QImage result = image.mirrored(transformation.testFlag(QImageIOHandler::TransformationMirror),
                                   transformation.testFlag(QImageIOHandler::TransformationFlip));
    if (transformation.testFlag(QImageIOHandler::TransformationRotate90))
        result = result.transformed(QTransform().rotate(90));
    return result;
}

// The pixels alone: no colour space, no text, no other metadata.
QImage pixelsOnly(const QImage &image)
{
    // Both possible formats use 32 bits a pixel. The fresh image has the same size and format, so
    // its rows are equally long and can be copied whole, while the metadata stays behind with the
    // old image.
    const QImage converted = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QImage clean(converted.size(), converted.format());
    for (int y = 0; y < converted.height(); ++y)
        std::memcpy(clean.scanLine(y), converted.constScanLine(y), size_t(converted.bytesPerLine()));
    return clean;
}

QByteArray encode(const QImage &image, const char *format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A negative quality leaves the writer's default in force; the PNG calls pass -1.
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        throw ImagePreparationException();
    return out;
}

} // namespace

std::optional<int> exifOrientation(const QByteArray &exifBlock)
{
    QByteArray exif = exifBlock;
    // The explicit length 6 is needed because the prefix ends in two zero bytes. It must be cut
    // off, since TIFF offsets count from the byte-order mark.
    if (exif.startsWith(QByteArray("Exif\0\0", 6)))
        exif = exif.mid(6);
    if (exif.size() < 8)
        return std::nullopt;
    const bool little = exif.startsWith("II");
    if (!little && !exif.startsWith("MM"))
        return std::nullopt;
    // Neither this reader nor `u32` checks bounds, so a size test must come before each use: 8
    // bytes for the header, two at `ifd` for the count, and 12 for each entry.
    const auto u16 = [&](qsizetype at) -> quint16 {
        const auto *p = reinterpret_cast<const uchar *>(exif.constData() + at);
        return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
    };
    const auto u32 = [&](qsizetype at) -> quint32 {
        const auto *p = reinterpret_cast<const uchar *>(exif.constData() + at);
        return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    };
    if (u16(2) != 42)
        return std::nullopt;
    const quint32 ifd = u32(4);
    if (ifd > quint32(exif.size() - 2))
        return std::nullopt;
    const quint16 count = u16(ifd);
    for (quint32 i = 0; i < count; ++i) {
        // Entries of 12 bytes follow the two-byte count: with the directory at 8, the second entry
        // starts at 8 + 2 + 12 = 22.
        const qsizetype entry = qsizetype(ifd) + 2 + qsizetype(i) * 12;
        if (entry + 12 > exif.size())
            return std::nullopt;
        if (u16(entry) != 0x0112)
            continue;
        // A SHORT held in the first two bytes of the value field.
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1)
            return std::nullopt;
        const int value = u16(entry + 8);
        if (value < 1 || value > 8)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<int> embeddedExifOrientation(const QByteArray &bytes)
{
    static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
    std::optional<QByteArray> exif;
    if (bytes.startsWith(pngSignature))
        exif = pngExif(bytes);
    else
        exif = webpExif(bytes);
    return exif ? exifOrientation(*exif) : std::nullopt;
}

PreparedImage prepareImageForSending(const QByteArray &bytes, const QString &mime, const MediaSendPolicy &policy)
{
    if (!policy.stripMetadata && policy.quality == MediaQualityPreset::original)
        return PreparedImage{bytes, mime};
    const bool jpeg = mime == kJpeg;
    if (mime != kPng && !jpeg && mime != kWebp) {
        if (!policy.stripMetadata)
            return PreparedImage{bytes, mime};
        // Passing the bytes on would send metadata that the policy wants removed, so the call
        // fails instead.
        throw ImagePreparationException();
    }

    QBuffer buffer;
    // The data must be set before opening, because QBuffer ignores setData while it is open.
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, jpeg ? "jpeg" : mime == kPng ? "png" : "webp");
    // A JPEG's orientation is applied by its reader; that of a PNG or WebP
    // comes from its own EXIF block below.
    reader.setAutoTransform(jpeg);
    // The result is written as a PNG from a single read, which would drop the other frames of an
    // animation.
    if (mime == kWebp && reader.imageCount() > 1)
        throw ImagePreparationException();
    QImage image = reader.read();
    if (image.isNull())
        throw ImagePreparationException();
    if (!jpeg) {
        if (const std::optional<int> orientation = embeddedExifOrientation(bytes))
            image = oriented(image, transformationOf(*orientation));
    }

    const int edge = mediaQualityLongestEdge(policy.quality);
    // Photos are only ever made smaller. The longer side becomes `edge` and the other follows in
    // proportion: 4000 x 3000 at `medium` gives 1280 x 960. The lower bound of 1 matters for very
    // narrow photos: 5000 x 1 at `small` would round to a height of 0.
    if (edge > 0 && (image.width() > edge || image.height() > edge)) {
        // Saved and set again after scaling, so that the profile does not depend on what the
        // scaled image carries over.
        const QColorSpace colorSpace = image.colorSpace();
        if (image.width() >= image.height())
            image = image.scaled(edge, std::max(1, qRound(double(image.height()) * edge / image.width())),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        else
            image = image.scaled(std::max(1, qRound(double(image.width()) * edge / image.height())), edge,
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        image.setColorSpace(colorSpace);
    }
    if (policy.stripMetadata)
        image = pixelsOnly(image);

    // A photo that needed no scaling is encoded again too: a 600 x 400 WebP at `small` keeps its
    // size but comes back as PNG. Callers must therefore use the returned MIME type, not their
    // own.
    if (jpeg)
        return PreparedImage{encode(image, "jpeg", kJpegQuality), kJpeg};
    return PreparedImage{encode(image, "png", -1), kPng};
}

std::optional<QByteArray> photoCaptionThumbnail(const QByteArray &bytes, const QString &mime)
{
    // Stands outside the try block, so its exceptions reach the caller, while later failures end
    // as no preview.
    const AttachmentContentInspection inspection = AttachmentContentPolicy::inspectAttachment(bytes, mime);
    if (!inspection.previewable)
        return std::nullopt;
    try {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // No orientation is applied here or below, so the preview shows the pixels as they are
        // stored.
        reader.setAutoTransform(false);
        QImage image = reader.read();
        if (image.isNull())
            return std::nullopt;
        // The image is fitted into the square with its proportions kept: 1600 x 1200 becomes 640 x
        // 480. Smaller images keep their size.
        if (image.width() > kThumbnailEdge || image.height() > kThumbnailEdge)
            image = image.scaled(QSize(kThumbnailEdge, kThumbnailEdge), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QByteArray encoded = encode(image, "png", -1);
        // Building from pointer and length makes a buffer of its own instead of sharing that of
        // `encoded`, so the fill below overwrites only this copy.
        QByteArray copy(encoded.constData(), encoded.size());
        if (copy.size() > kMaxThumbnailBytes) {
            copy.fill('\0');
            return std::nullopt;
        }
        return copy;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace ImageSendPreparation
