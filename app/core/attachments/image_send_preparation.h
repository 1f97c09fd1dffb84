#pragma once

#include "core/attachments/media_send_policy.h"
#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <optional>

// A photo could not be processed as its send policy asks; it carries no
// detail.
class ImagePreparationException : public OskelError
{
public:
    ImagePreparationException() : OskelError(QStringLiteral("ImagePreparationException")) { }
    QString typeName() const override { return QStringLiteral("ImagePreparationException"); }
};

// The bytes and MIME type of an attachment as they are stored and sent.
struct PreparedImage
{
    QByteArray bytes;
    QString mime;
};

// Pure image work before a photo is sent; callers move it off the event
// loop (a photo of up to 16 MiB is decoded in full).
namespace ImageSendPreparation {

// The caption sheet's and the storage view's preview may be this large.
constexpr int kThumbnailEdge = 640;
constexpr qsizetype kMaxThumbnailBytes = 2097152;
// The quality a re-encoded JPEG gets.
constexpr int kJpegQuality = 85;

// Applies `policy` to a photo of the detected type `mime`. With the default
// policy (original size, metadata kept) the bytes pass untouched and are not
// decoded. A PNG, JPEG or still WebP is decoded, turned upright by its EXIF
// orientation, scaled to the preset's longest edge and, when asked, cleared
// of EXIF, colour profile and text; a JPEG is written again as JPEG at
// quality 85, a PNG or WebP as PNG. Any other type passes unchanged unless
// metadata is to be removed. ImagePreparationException when the photo
// cannot be processed as asked (also an animated WebP).
PreparedImage prepareImageForSending(const QByteArray &bytes, const QString &mime, const MediaSendPolicy &policy);

// A PNG preview of an image of at most 640 pixels a side (area averaged)
// and at most 2 MiB; none when the content is no image that decodes. The
// size, type and content checks of AttachmentContentPolicy::inspectAttachment
// throw as there.
std::optional<QByteArray> photoCaptionThumbnail(const QByteArray &bytes, const QString &mime);

// The EXIF orientation (1 to 8) stored in the first image directory of the
// EXIF block that a PNG ("eXIf") or WebP ("EXIF") carries; none when there
// is no such block or tag.
std::optional<int> embeddedExifOrientation(const QByteArray &bytes);
// The orientation tag of a TIFF-structured EXIF block ("II*\0"/"MM\0*",
// optionally after "Exif\0\0").
std::optional<int> exifOrientation(const QByteArray &exif);

} // namespace ImageSendPreparation
