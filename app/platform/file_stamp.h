#pragma once

#include <QString>
#include <optional>

namespace FileSystem {

// What identifies a plain file's content without reading it: its size and
// its modification and status-change times (nanoseconds since the epoch).
struct FileStamp
{
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of a plain file, the entry itself (a link is not followed and
// gives none); none when it is missing, not a plain file or unreadable.
std::optional<FileStamp> fileStampNoFollow(const QString &path);

} // namespace FileSystem
