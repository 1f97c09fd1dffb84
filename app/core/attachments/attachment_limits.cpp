#include "core/attachments/attachment_limits.h"

#include "core/bytes.h"
#include "platform/file_system.h"


QByteArray AttachmentLimits::readFileBoundedSync(const QString &path, qint64 maximumBytes,
                                                 std::optional<qint64> expectedBytes)
{
    if (maximumBytes < 1 || (expectedBytes && (*expectedBytes < 1 || *expectedBytes > maximumBytes)))
        throw AttachmentLimitException(QStringLiteral("invalid_file_read_limit"));
    // Never follows a link in the file's place and never waits on a pipe.
    FileSystem::ReadableFile file = FileSystem::openFileNoFollow(path);
    switch (file.status()) {
    case FileSystem::ReadableFile::Status::Opened:
        break;
    case FileSystem::ReadableFile::Status::Missing:
        throw StateError(QStringLiteral("Cannot open file: the file does not exist"));
    case FileSystem::ReadableFile::Status::Link:
        throw StateError(QStringLiteral("Cannot open file: a link is in its place"));
    case FileSystem::ReadableFile::Status::NotPlainFile:
        throw StateError(QStringLiteral("Cannot open file: not a plain file"));
    }
    const qint64 length = file.size();
    if (length < 1 || length > maximumBytes || (expectedBytes && length != *expectedBytes))
        throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
    std::optional<QByteArray> collected = file.readAll(maximumBytes);
    if (!collected)
        throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
    if (collected->size() != length || (expectedBytes && collected->size() != *expectedBytes)) {
        Bytes::wipe(*collected);
        throw AttachmentLimitException(QStringLiteral("file_size_changed"));
    }
    return std::move(*collected);
}

QCoro::Task<QByteArray> AttachmentLimits::readFileBounded(QString path, qint64 maximumBytes,
                                                          std::optional<qint64> expectedBytes)
{
    co_return readFileBoundedSync(path, maximumBytes, expectedBytes);
}

bool AttachmentLimits::mediaRetryAllowed(const Timestamp &now, const std::optional<Timestamp> &firstAttempt, qint64 attempts)
{
    constexpr qint64 kMaxAttempts = 5;
    constexpr qint64 kWindowMicros = Q_INT64_C(24) * 60 * 60 * 1000 * 1000;
    if (attempts < 0 || attempts >= kMaxAttempts)
        return false;
    if (!firstAttempt)
        return true;
    const qint64 elapsed = now.toUtc().micros() - firstAttempt->toUtc().micros();
    return elapsed >= 0 && elapsed <= kWindowMicros;
}
