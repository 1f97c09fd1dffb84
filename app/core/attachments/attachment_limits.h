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

// Limits of attachments and the bounded file reader.
class AttachmentLimits
{
public:
    AttachmentLimits() = delete;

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
