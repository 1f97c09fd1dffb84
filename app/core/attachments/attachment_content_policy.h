#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <optional>

// The typed refusal of attachment content; its text form is
// "Attachment content rejected (<code>).".
class AttachmentContentException : public CodedError
{
public:
    explicit AttachmentContentException(const QString &code)
        : CodedError(code, QStringLiteral("Attachment content rejected (") + code + QStringLiteral(")."))
    {
    }
    QString typeName() const override { return QStringLiteral("AttachmentContentException"); }
};

// What an attachment's bytes turned out to be: the detected type of an image
// or video, else the normalised declared type; images and videos are the
// previewable ones.
struct AttachmentContentInspection
{
    QString mime;
    bool previewable = false;

    bool operator==(const AttachmentContentInspection &) const = default;
};

// Checks that the bytes of an attachment or voice note are what their
// declared MIME type says, by file signature, and that an image is not too
// large to decode. Image headers are read without decoding pixels. Size and
// MIME failures are AttachmentLimitException, content failures
// AttachmentContentException. Signatures look at no more than the first
// 4,096 bytes.
class AttachmentContentPolicy
{
public:
    AttachmentContentPolicy() = delete;

    // 1 to 16 MiB. An "image/" type must be a PNG, JPEG, GIF or WebP of
    // exactly that type within the image limits ("image_type_mismatch",
    // "image_dimensions_rejected", "image_expansion_rejected"); a "video/"
    // type must match the detected container ("video_type_mismatch"); any
    // other type passes as declared, not previewable.
    static AttachmentContentInspection inspectAttachment(const QByteArray &bytes, const std::optional<QString> &mime);
    // 1 to 563,200 bytes of an "audio/" type ("invalid_voice_mime") whose
    // detected type is compatible ("voice_type_mismatch"); returns the
    // detected type.
    static QString inspectVoice(const QByteArray &bytes, const std::optional<QString> &mime);

    // The signature sniffs: an image type of the four formats, a video
    // container type, a voice type; none when nothing matches.
    static std::optional<QString> detectImageType(const QByteArray &bytes);
    static std::optional<QString> detectVideoType(const QByteArray &bytes);
    static std::optional<QString> detectVoiceType(const QByteArray &bytes);
    static bool videoTypesCompatible(const QString &declared, const QString &detected);
    static bool voiceTypesCompatible(const QString &declared, const QString &detected);
};
