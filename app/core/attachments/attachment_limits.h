#pragma once

#include "core/errors.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The typed refusal of attachment limits; its text form is
// "Attachment processing rejected (<code>).".
class AttachmentLimitException : public CodedError
{
public:
    explicit AttachmentLimitException(const QString &code)
        : CodedError(code, QStringLiteral("Attachment processing rejected (") + code + QStringLiteral(")."))
    {
    }
    QString typeName() const override { return QStringLiteral("AttachmentLimitException"); }
};

// Limits of attachments, voice notes, chunks, keys and digests, the strict
// decoders of the transfer fields, the bounded file reader and the retry
// window of media sends. Every check throws AttachmentLimitException.
class AttachmentLimits
{
public:
    AttachmentLimits() = delete;

    static constexpr qint64 kMaxPlaintextBytes = 16777216;
    static constexpr int kMaxMimeBytes = 127;
    static constexpr int kMaxDisplayFilenameBytes = 240;
    static constexpr int kAttachmentKeyBytes = 32;
    static constexpr int kAttachmentKeyChars = 44;
    static constexpr int kMaxChunkBytes = 49152;
    static constexpr int kMaxChunkChars = 65536;
    static constexpr int kMaxVoiceBytes = 563200;
    static constexpr int kMaxVoiceChars = 750936;
    static constexpr int kMaxImageSide = 8192;
    static constexpr int kMaxImageFrames = 120;
    static constexpr qint64 kMaxImagePixels = 40000000;
    static constexpr qint64 kMaxImageFramePixels = 80000000;
    static constexpr qint64 kMaxMediaRetryAttempts = 4;
    static constexpr qint64 kMediaRetryWindowMicroseconds = 86400000000;

    // The type trimmed and lower-cased: 1 to 127 UTF-8 bytes of
    // "type/subtype" without parameters; else "invalid_mime". Absent counts
    // as empty.
    static QString requireMime(const std::optional<QString> &mime);
    // The name trimmed: 1 to 240 UTF-8 bytes, no control character (below
    // 32, or 127); else "invalid_display_filename". Only ever shown and
    // sent, never a file name on disk, so path characters are allowed.
    static QString requireDisplayFilename(const std::optional<QString> &name);
    // The 32 bytes of a 44-character canonical base64 text; else
    // "invalid_attachment_key" (a rejected copy is zero-filled first).
    static QByteArray decodeAttachmentKey(const QString &text);
    // The digest trimmed and lower-cased: 64 hex digits; else
    // "invalid_attachment_hash".
    static QString requireSha256(const std::optional<QString> &hex);
    // 1 to 49,152 bytes from 1 to 65,536 characters of canonical base64:
    // "invalid_encoded_chunk" for a bad text, "invalid_chunk_size" for a bad
    // size or a text that is not the canonical form of its bytes.
    static QByteArray decodeChunk(const QString &text);
    // 1 to 563,200 bytes from 1 to 750,936 characters of canonical base64:
    // "invalid_encoded_voice" for a bad text (also a non-canonical one),
    // "invalid_voice_size" for a bad size.
    static QByteArray decodeVoice(const QString &text);
    // Standard alphabet with "=" padding, a multiple of 4 characters; the
    // decoders check that the bytes encode back to the same text.
    static bool isCanonicalBase64Shape(const QString &text);

    // Reads the whole file, never buffering more than `maximumBytes`:
    // "invalid_file_read_limit" for a bad maximum or expected size,
    // "file_size_rejected" for an empty or oversized file (also one that grows
    // past the maximum while read) or a length other than expected,
    // "file_size_changed" when the bytes read differ from the length seen
    // first. File-system failures pass through as StateError.
    static QCoro::Task<QByteArray> readFileBounded(QString path, qint64 maximumBytes,
                                                   std::optional<qint64> expectedBytes = std::nullopt);
    // Whether a media send may be tried once more: fewer than 5 attempts
    // made and, when the first attempt's time is known, `now` 0 to 24 hours
    // (inclusive) after it, both taken in UTC (a first attempt in the future
    // refuses).
    static bool mediaRetryAllowed(const Timestamp &now, const std::optional<Timestamp> &firstAttempt, qint64 attempts);
    // The same, synchronously (the read is local and bounded).
    static QByteArray readFileBoundedSync(const QString &path, qint64 maximumBytes,
                                          std::optional<qint64> expectedBytes = std::nullopt);
};
