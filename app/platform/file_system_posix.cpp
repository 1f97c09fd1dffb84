#include "platform/file_system.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSystem {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

[[noreturn]] void fail(const char *what, const QString &path, int error)
{
    Q_UNUSED(path);
    // The path may name user content; the message carries only the operation.
    throw StateError(QString::fromLatin1(what) + QStringLiteral(" failed: ") + QString::fromLocal8Bit(strerror(error)));
}

} // namespace

EntryType entryTypeNoFollow(const QString &path)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return EntryType::NotFound;
        fail("lstat", path, errno);
    }
    if (S_ISLNK(st.st_mode))
        return EntryType::Link;
    if (S_ISREG(st.st_mode))
        return EntryType::File;
    if (S_ISDIR(st.st_mode))
        return EntryType::Directory;
    return EntryType::Other;
}

qint64 fileLength(const QString &path)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

QString absoluteNormalised(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

QString resolveLinks(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

bool samePath(const QString &a, const QString &b)
{
    return absoluteNormalised(a).compare(absoluteNormalised(b), Qt::CaseInsensitive) == 0;
}

bool sameEntryPath(const QString &a, const QString &b)
{
    return absoluteNormalised(a) == absoluteNormalised(b);
}

bool isStrictlyInside(const QString &path, const QString &directory, bool caseInsensitive)
{
    const QString p = absoluteNormalised(path);
    QString d = absoluteNormalised(directory);
    if (!d.endsWith(QLatin1Char('/')))
        d += QLatin1Char('/');
    return p.size() > d.size() && p.startsWith(d, caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive);
}

bool renameNoReplace(const QString &from, const QString &to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(), RENAME_NOREPLACE) == 0) {
        syncDirectory(QFileInfo(to).absolutePath());
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        fail("rename", from, errno);
#endif
    // Fallback: link refuses an existing target; then drop the old name.
    if (::link(native(from).constData(), native(to).constData()) != 0) {
        if (errno == EEXIST)
            return false;
        fail("link", from, errno);
    }
    if (::unlink(native(from).constData()) != 0)
        fail("unlink", from, errno);
    syncDirectory(QFileInfo(to).absolutePath());
    return true;
}

void renameReplace(const QString &from, const QString &to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        fail("rename", from, errno);
    syncDirectory(QFileInfo(to).absolutePath());
}

void writeNewFile(const QString &path, const QByteArray &bytes, int permissions)
{
    const QByteArray name = native(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0)
        fail("create", path, errno);
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const qsizetype chunk = qMin<qsizetype>(65536, bytes.size() - offset);
        const ssize_t written = ::write(fd, bytes.constData() + offset, size_t(chunk));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            ::unlink(name.constData());
            fail("write", path, error);
        }
        offset += written;
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.constData());
        fail("fsync", path, error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.constData());
        fail("close", path, error);
    }
}

std::optional<QByteArray> readFileNoFollow(const QString &path, qint64 maximumBytes)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail("open", path, errno);
    QByteArray collected;
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            Bytes::wipe(collected);
            fail("read", path, error);
        }
        if (count == 0)
            break;
        if (collected.size() + count > maximumBytes) {
            ::close(fd);
            Bytes::wipe(collected);
            sodium_memzero(chunk, sizeof chunk);
            return std::nullopt;
        }
        collected.append(chunk, qsizetype(count));
    }
    ::close(fd);
    sodium_memzero(chunk, sizeof chunk);
    return collected;
}

void removeFileOrLink(const QString &path)
{
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        fail("unlink", path, errno);
}

void removeEmptyDirectory(const QString &path)
{
    if (::rmdir(native(path).constData()) != 0)
        fail("rmdir", path, errno);
}

void createDirectories(const QString &path)
{
    if (!QDir().mkpath(path))
        throw StateError(QStringLiteral("Cannot create directory."));
}

QStringList listNames(const QString &directory)
{
    QStringList names;
    DIR *dir = ::opendir(native(directory).constData());
    if (!dir)
        fail("opendir", directory, errno);
    while (dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    }
    ::closedir(dir);
    names.sort();
    return names;
}

void syncDirectory(const QString &directory)
{
    const int fd = ::open(native(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace FileSystem
