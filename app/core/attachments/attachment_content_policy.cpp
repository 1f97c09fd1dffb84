/*
 * Establishes what an attachment or voice note is by comparing its leading bytes with its declared
 * MIME type, and throws when they disagree. Both inspections check the size first, then resolve
 * the declared type, then look for a signature. Images must match exactly and go on to a header
 * read, whose dimensions and frame count are held against limits; videos and voice notes may also
 * match a related type. Nothing is kept between calls.
 */
#include "core/attachments/attachment_content_policy.h"

#include "core/attachments/attachment_limits.h"

#include <QBuffer>
#include <QImageReader>

namespace {

constexpr qsizetype kSniffBytes = 4096;
constexpr qsizetype kOpusHeadWindow = 128;

// Marked noreturn because callers go on to dereference an optional that only a passed check
// guarantees to be filled.
[[noreturn]] void rejectContent(const char *code)
{
    throw AttachmentContentException(QString::fromLatin1(code));
}

// Input too short to hold the signature at that offset does not match; the size test must come
// first, since sliced() requires a range inside the bytes.
bool hasAt(const QByteArray &bytes, qsizetype offset, QByteArrayView signature)
{
    return bytes.size() >= offset + signature.size() && QByteArrayView(bytes).sliced(offset, signature.size()) == signature;
}

// The image codec's name of a detected image type.
QByteArray formatOf(const QString &mime)
{
    return mime.mid(6).toLatin1(); // "png", "jpeg", "gif", "webp"
}

// The fields are 64-bit so that width times height times frames is multiplied in 64 bits, not in
// the int that QSize uses.
struct ImageHeader
{
    qint64 width = 0;
    qint64 height = 0;
    qint64 frames = 0;
};

// The header as the codec of exactly that format reads it, without decoding
// pixels; none when the codec finds no header.
std::optional<ImageHeader> readHeader(const QByteArray &bytes, const QString &mime)
{
    QByteArray data = bytes; // shared, never changed
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer, formatOf(mime));
    reader.setDecideFormatFromContent(false);
    if (!reader.canRead())
        return std::nullopt;
    const QSize size = reader.size();
    if (!size.isValid())
        return std::nullopt;
    // Formats without animation report no count: one frame.
    const int count = reader.imageCount();
    return ImageHeader{size.width(), size.height(), count > 0 ? count : 1};
}

AttachmentContentInspection inspectImage(const QByteArray &bytes, const QString &declared)
{
    const std::optional<QString> detected = AttachmentContentPolicy::detectImageType(bytes);
    if (!detected || *detected != declared)
        rejectContent("image_type_mismatch");
    const std::optional<ImageHeader> header = readHeader(bytes, *detected);
    if (!header || header->width < 1 || header->width > AttachmentLimits::kMaxImageSide || header->height < 1
        || header->height > AttachmentLimits::kMaxImageSide || header->frames < 1
        || header->frames > AttachmentLimits::kMaxImageFrames)
        rejectContent("image_dimensions_rejected");
    // One frame and the whole animation have separate limits: 1000 x 800 with 50 frames is 800,000
    // pixels for the first test and 40,000,000 for the second, so small frames can still add up to
    // a refusal.
    const qint64 pixels = header->width * header->height;
    if (pixels > AttachmentLimits::kMaxImagePixels || pixels * header->frames > AttachmentLimits::kMaxImageFramePixels)
        rejectContent("image_expansion_rejected");
    return {*detected, true};
}

} // namespace

std::optional<QString> AttachmentContentPolicy::detectImageType(const QByteArray &bytes)
{
    if (hasAt(bytes, 0, QByteArrayView("\x89PNG\r\n\x1a\n", 8)))
        return QStringLiteral("image/png");
    if (hasAt(bytes, 0, QByteArrayView("\xff\xd8\xff", 3)))
        return QStringLiteral("image/jpeg");
    if (hasAt(bytes, 0, "GIF87a") || hasAt(bytes, 0, "GIF89a"))
        return QStringLiteral("image/gif");
    // RIFF is shared with WAVE audio, so the form name decides; it sits at offset 8, after the
    // four-byte tag and a four-byte length.
    if (hasAt(bytes, 0, "RIFF") && hasAt(bytes, 8, "WEBP"))
        return QStringLiteral("image/webp");
    return std::nullopt;
}

std::optional<QString> AttachmentContentPolicy::detectVideoType(const QByteArray &bytes)
{
    // In this container family the first box's size fills bytes 0 to 3, "ftyp" follows, and the
    // major brand starts at byte 8. A brand other than "qt  " is reported as MP4.
    if (bytes.size() >= 12 && hasAt(bytes, 4, "ftyp"))
        return hasAt(bytes, 8, "qt  ") ? QStringLiteral("video/quicktime") : QStringLiteral("video/mp4");
    // Matroska and WebM open with the same EBML magic and differ in the document type named in the
    // header. The text is searched for in lower case within the sniff window, and without it the
    // result is Matroska.
    if (hasAt(bytes, 0, QByteArrayView("\x1a\x45\xdf\xa3", 4))) {
        const QByteArray head = bytes.left(kSniffBytes).toLower();
        return head.contains("webm") ? QStringLiteral("video/webm") : QStringLiteral("video/x-matroska");
    }
    return std::nullopt;
}

std::optional<QString> AttachmentContentPolicy::detectVoiceType(const QByteArray &bytes)
{
    // Opus travels inside Ogg, so the codec's own "OpusHead" marker must appear near the start;
    // otherwise only the container is reported.
    if (hasAt(bytes, 0, "OggS"))
        return bytes.left(kOpusHeadWindow).contains("OpusHead") ? QStringLiteral("audio/opus") : QStringLiteral("audio/ogg");
    if (hasAt(bytes, 0, "#!AMR\n"))
        return QStringLiteral("audio/amr");
    if (bytes.size() >= 12 && hasAt(bytes, 0, "RIFF") && hasAt(bytes, 8, "WAVE"))
        return QStringLiteral("audio/wav");
    if (bytes.size() >= 12 && hasAt(bytes, 4, "ftyp"))
        return QStringLiteral("audio/mp4");
    // An ADTS frame starts with twelve set sync bits. The mask keeps the last four of them and the
    // two layer bits, which must be zero, and ignores the version and CRC flags: 0xf1 and 0xf9
    // pass, while the 0xfb of an MP3 frame gives 0xf2 and fails.
    if (bytes.size() >= 2 && quint8(bytes.at(0)) == 0xff && (quint8(bytes.at(1)) & 0xf6) == 0xf0)
        return QStringLiteral("audio/aac");
    return std::nullopt;
}

bool AttachmentContentPolicy::videoTypesCompatible(const QString &declared, const QString &detected)
{
    if (declared == detected)
        return true;
    // Matches the two types in either order, so each pair below is listed once.
    const auto pair = [&](const char *a, const char *b) {
        return (declared == QLatin1String(a) && detected == QLatin1String(b))
            || (declared == QLatin1String(b) && detected == QLatin1String(a));
    };
    return pair("video/mp4", "video/quicktime") || pair("video/webm", "video/x-matroska");
}

bool AttachmentContentPolicy::voiceTypesCompatible(const QString &declared, const QString &detected)
{
    if (declared == detected)
        return true;
    // Each entry reads declared type first, detected type second, and holds in that direction
    // only. Declared "audio/aac" with detected "audio/mp4" passes, but the reverse does not; pairs
    // valid both ways are listed twice.
    static const std::pair<const char *, const char *> pairs[] = {
        {"audio/ogg", "audio/opus"}, {"audio/opus", "audio/ogg"}, {"audio/3gpp", "audio/amr"},
        {"audio/amr", "audio/3gpp"}, {"audio/m4a", "audio/mp4"},  {"audio/aac", "audio/mp4"},
    };
    for (const auto &[d, found] : pairs) {
        if (declared == QLatin1String(d) && detected == QLatin1String(found))
            return true;
    }
    return false;
}

AttachmentContentInspection AttachmentContentPolicy::inspectAttachment(const QByteArray &bytes,
                                                                       const std::optional<QString> &mime)
{
    if (bytes.isEmpty() || bytes.size() > AttachmentLimits::kMaxPlaintextBytes)
        throw AttachmentLimitException(QStringLiteral("invalid_plaintext_size"));
    const QString declared = AttachmentLimits::requireMime(mime);
    if (declared.startsWith(QLatin1String("image/")))
        return inspectImage(bytes, declared);
    if (declared.startsWith(QLatin1String("video/"))) {
        const std::optional<QString> detected = detectVideoType(bytes);
        if (!detected || !videoTypesCompatible(declared, *detected))
            rejectContent("video_type_mismatch");
        // Reports the detected type, not the declared one: a "video/mp4" whose brand is "qt  "
        // comes back as "video/quicktime".
        return {*detected, true};
    }
    return {declared, false};
}

QString AttachmentContentPolicy::inspectVoice(const QByteArray &bytes, const std::optional<QString> &mime)
{
    if (bytes.isEmpty() || bytes.size() > AttachmentLimits::kMaxVoiceBytes)
        throw AttachmentLimitException(QStringLiteral("invalid_voice_size"));
    const QString declared = AttachmentLimits::requireMime(mime);
    if (!declared.startsWith(QLatin1String("audio/")))
        rejectContent("invalid_voice_mime");
    const std::optional<QString> detected = detectVoiceType(bytes);
    if (!detected || !voiceTypesCompatible(declared, *detected))
        rejectContent("voice_type_mismatch");
    // The result can differ from the declaration: "audio/ogg" holding an Opus stream is returned
    // as "audio/opus".
    return *detected;
}
