/*
 * Reads a file's size and times with lstat, so a link is judged as itself and refused.
 */
#include "platform/file_stamp.h"

#include <QFile>
#include <sys/stat.h>

namespace FileSystem {

std::optional<FileStamp> fileStampNoFollow(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    constexpr qint64 kNs = 1000000000;
    // A time of 2 s and 5 ns becomes 2000000005.
    return FileStamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                     qint64(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

} // namespace FileSystem
