#include "core/attachments/attachment_limits.h"

#include "core/bytes.h"

#include <QFile>
#include <QFileInfo>

namespace {
constexpr qint64 kPieceBytes = 65536;
}

QByteArray AttachmentLimits::readFileBoundedSync(const QString &path, qint64 maximumBytes,
                                                 std::optional<qint64> expectedBytes)
{
    if (maximumBytes < 1 || (expectedBytes && (*expectedBytes < 1 || *expectedBytes > maximumBytes)))
        throw AttachmentLimitException(QStringLiteral("invalid_file_read_limit"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("Cannot open file: ") + file.errorString());
    const qint64 length = file.size();
    if (length < 1 || length > maximumBytes || (expectedBytes && length != *expectedBytes))
        throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
    QByteArray collected;
    collected.reserve(qsizetype(length));
    while (true) {
        QByteArray piece = file.read(kPieceBytes);
        if (piece.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                Bytes::wipe(collected);
                throw StateError(QStringLiteral("Cannot read file: ") + file.errorString());
            }
            break;
        }
        if (collected.size() + piece.size() > maximumBytes) {
            Bytes::wipe(collected);
            Bytes::wipe(piece);
            throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
        }
        collected.append(piece);
        Bytes::wipe(piece);
    }
    if (collected.size() != length || (expectedBytes && collected.size() != *expectedBytes)) {
        Bytes::wipe(collected);
        throw AttachmentLimitException(QStringLiteral("file_size_changed"));
    }
    return collected;
}

QCoro::Task<QByteArray> AttachmentLimits::readFileBounded(QString path, qint64 maximumBytes,
                                                          std::optional<qint64> expectedBytes)
{
    co_return readFileBoundedSync(path, maximumBytes, expectedBytes);
}
