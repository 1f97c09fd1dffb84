/*
 * Compares a file with a list of byte views by moving two positions together, one in the block
 * just read and one in the current piece, so that neither has to end where the other does.
 */
#include "core/preferences/preferences_file_check.h"

#include "platform/file_system.h"

#include <QByteArray>
#include <cstring>

namespace PreferencesFileCheck {

bool fileHolds(const QString &path, const QList<QByteArrayView> &pieces, qsizetype blockBytes)
{
    qint64 expected = 0;
    for (const QByteArrayView piece : pieces)
        expected += piece.size();
    FileSystem::ReadableFile file = FileSystem::openFileNoFollow(path);
    if (!file.isOpen() || file.size() != expected)
        return false;

    QByteArray block(qMax<qsizetype>(1, blockBytes), Qt::Uninitialized);
    qsizetype piece = 0;
    qsizetype inPiece = 0;
    qint64 remaining = expected;
    while (remaining > 0) {
        const qint64 wanted = qMin<qint64>(block.size(), remaining);
        if (file.read(block.data(), wanted) != wanted)
            return false;
        remaining -= wanted;
        // With pieces of 3 and 5 bytes and a block of 4, the first block is compared as 3 bytes
        // and then 1, the second as the 4 bytes left of the second piece.
        qsizetype at = 0;
        while (at < wanted) {
            const QByteArrayView current = pieces.at(piece);
            const qsizetype length = qMin<qsizetype>(current.size() - inPiece, qsizetype(wanted) - at);
            if (length > 0 && std::memcmp(block.constData() + at, current.data() + inPiece, size_t(length)) != 0)
                return false;
            at += length;
            inPiece += length;
            // An empty piece gives a length of zero and is stepped over here; otherwise the loop
            // would stay on it for good.
            if (inPiece == current.size()) {
                ++piece;
                inPiece = 0;
            }
        }
    }
    // A file that grew after it was opened is not the one written.
    char extra;
    return file.read(&extra, 1) == 0;
}

} // namespace PreferencesFileCheck
