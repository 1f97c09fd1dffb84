/*
 * Implements the file primitives on POSIX calls. Free functions take paths, while ReadableFile and
 * DirectoryHandle each own one descriptor, which moves with the object and is closed by its
 * destructor. Opening checks the descriptor rather than the path, and DirectoryHandle reaches its
 * entries relative to its own descriptor, so a later change to the path does not redirect the
 * work. Failures mostly go through fail(), which turns an errno value into a StateError; code that
 * must clean up first saves errno beforehand.
 */
#include "platform/file_system.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace FileSystem {

namespace {

// Link can only come out when the mode was read without following links, as lstat does; stat would
// give the target's type.
EntryType entryTypeOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return EntryType::Link;
    if (S_ISREG(mode))
        return EntryType::File;
    if (S_ISDIR(mode))
        return EntryType::Directory;
    return EntryType::Other;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Takes the error as an argument because the cleanup before it, such as close or unlink, may
// change errno.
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
        // ENOTDIR means that something above the entry is not a directory, so the entry cannot
        // exist either.
        if (errno == ENOENT || errno == ENOTDIR)
            return EntryType::NotFound;
        fail("lstat", path, errno);
    }
    return entryTypeOf(st.st_mode);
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
    // A relative path is taken from the current working directory, so the result depends on it.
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
    // The closing slash keeps /a/bc from counting as inside /a/b. The root already ends in one and
    // must not get a second.
    if (!d.endsWith(QLatin1Char('/')))
        d += QLatin1Char('/');
    // The size test excludes the directory itself: /a/b has 4 characters, its prefix /a/b/ has 5.
    return p.size() > d.size() && p.startsWith(d, caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive);
}

bool renameNoReplace(const QString &from, const QString &to, bool syncDirectoryAfter)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(), RENAME_NOREPLACE) == 0) {
        if (syncDirectoryAfter)
            syncDirectory(QFileInfo(to).absolutePath());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // EINVAL (the flag is not supported by the file system) and ENOSYS (no such system call) go on
    // to the fallback; other errors are real failures.
    if (errno != EINVAL && errno != ENOSYS)
        fail("rename", from, errno);
#endif
    // Fallback: link refuses an existing target; then drop the old name.
    if (::link(native(from).constData(), native(to).constData()) != 0) {
        if (errno == EEXIST)
            return false;
        fail("link", from, errno);
    }
    // Until this succeeds the file has both names; a failure throws and leaves both in place.
    if (::unlink(native(from).constData()) != 0)
        fail("unlink", from, errno);
    if (syncDirectoryAfter)
        syncDirectory(QFileInfo(to).absolutePath());
    return true;
}

void renameReplace(const QString &from, const QString &to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        fail("rename", from, errno);
    // The rename is already visible to other processes; flushing the directory is what helps it
    // survive a power loss.
    syncDirectory(QFileInfo(to).absolutePath());
}

void writeNewFile(const QString &path, const QByteArray &bytes, int permissions)
{
    const QByteArray name = native(path);
    // O_EXCL fails on an existing entry, so the unlink calls below are aimed at a file created
    // here, not at an older one. The process's umask can still narrow the permissions.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0)
        fail("create", path, errno);
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        // For 150,000 bytes the chunks are 65,536, 65,536 and 18,928.
        const qsizetype chunk = qMin<qsizetype>(65536, bytes.size() - offset);
        const ssize_t written = ::write(fd, bytes.constData() + offset, size_t(chunk));
        if (written < 0) {
            // Interrupted by a signal before anything was written, so the same chunk is tried
            // again.
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            ::unlink(name.constData());
            fail("write", path, error);
        }
        // A write may accept less than the chunk; the next round starts right after what was
        // accepted.
        offset += written;
    }
    // Write errors can surface as late as the flush, so the file only counts as written once this
    // succeeds.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.constData());
        fail("fsync", path, error);
    }
    // Linux releases the descriptor even when close reports an error, so it is not closed a second
    // time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.constData());
        fail("close", path, error);
    }
}

void writeNewFile(const QString &path, const QList<QByteArrayView> &pieces, int permissions)
{
    const QByteArray name = native(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0)
        fail("create", path, errno);
    // The error arrives as a parameter, so errno is read before close and unlink can change it.
    auto failAndRemove = [&](const char *what, int error) {
        ::close(fd);
        ::unlink(name.constData());
        fail(what, path, error);
    };
    // Up to kBatch pieces per call; a short write continues where it ended.
    constexpr int kBatch = 256;
    struct iovec batch[kBatch];
    qsizetype next = 0;  // the first piece not yet in a batch
    qsizetype offset = 0; // bytes of that piece already written
    while (next < pieces.size()) {
        int count = 0;
        for (qsizetype i = next; i < pieces.size() && count < kBatch; ++i) {
            // Only the first piece of a batch can be partly written already, so the offset applies
            // to it alone.
            const QByteArrayView piece = i == next ? pieces.at(i).sliced(offset) : pieces.at(i);
            // Empty pieces take no slot in the batch; the loop after the write steps over them.
            if (piece.isEmpty())
                continue;
            batch[count].iov_base = const_cast<char *>(piece.data());
            batch[count].iov_len = size_t(piece.size());
            ++count;
        }
        // Nothing but empty pieces is left, so there is nothing more to write.
        if (count == 0)
            break;
        ssize_t written = ::writev(fd, batch, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failAndRemove("write", errno);
        }
        // Consumes whole pieces first. With pieces of 10, 0 and 20 bytes and 15 written, the first
        // two are passed and 5 bytes remain, so the next batch starts at byte 5 of the third.
        while (next < pieces.size() && written >= pieces.at(next).size() - offset) {
            written -= pieces.at(next).size() - offset;
            offset = 0;
            ++next;
        }
        offset += written;
    }
    if (::fsync(fd) != 0)
        failAndRemove("fsync", errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.constData());
        fail("close", path, error);
    }
}

ReadableFile::ReadableFile(ReadableFile &&other) noexcept
    : m_status(other.m_status), m_handle(other.m_handle), m_size(other.m_size), m_private(other.m_private)
{
    // The source gives up the descriptor, so its destructor does not close what this object now
    // owns; its status then makes isOpen() false.
    other.m_handle = -1;
    other.m_status = Status::Missing;
}

ReadableFile &ReadableFile::operator=(ReadableFile &&other) noexcept
{
    // Moving an object onto itself would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        if (m_handle >= 0)
            ::close(int(m_handle));
        m_status = other.m_status;
        m_handle = other.m_handle;
        m_size = other.m_size;
        m_private = other.m_private;
        other.m_handle = -1;
        other.m_status = Status::Missing;
    }
    return *this;
}

ReadableFile::~ReadableFile()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
}

std::optional<QByteArray> ReadableFile::readAll(qint64 maximumBytes)
{
    if (m_handle < 0)
        throw StateError(QStringLiteral("read failed: the file is not open"));
    // Its reservation is capped by the limit: a file of 5,000,000 bytes with a limit of 1,000,000
    // reserves only 1,000,000.
    QByteArray collected;
    // Room for the whole file as it was opened: no copy is left behind by a
    // growing buffer (nor unwiped in freed memory).
    collected.reserve(qsizetype(std::min<qint64>(std::max<qint64>(m_size, 0), maximumBytes)));
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(int(m_handle), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            Bytes::wipe(collected);
            sodium_memzero(chunk, sizeof chunk);
            fail("read", QString(), error);
        }
        if (count == 0)
            break;
        // Tested before appending, so the result never grows past the limit, while a file of
        // exactly maximumBytes is accepted.
        if (collected.size() + count > maximumBytes) {
            Bytes::wipe(collected);
            sodium_memzero(chunk, sizeof chunk);
            return std::nullopt;
        }
        collected.append(chunk, qsizetype(count));
    }
    // The stack buffer still holds file content; sodium_memzero is not optimised away as a plain
    // memset could be.
    sodium_memzero(chunk, sizeof chunk);
    return collected;
}

qint64 ReadableFile::read(char *buffer, qint64 size)
{
    if (m_handle < 0)
        throw StateError(QStringLiteral("read failed: the file is not open"));
    qint64 filled = 0;
    // One system read may return less than asked, so it repeats until the buffer is full. That is
    // why a short count tells callers the file has ended.
    while (filled < size) {
        const ssize_t count = ::read(int(m_handle), buffer + filled, size_t(size - filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("read", QString(), errno);
        }
        if (count == 0)
            break;
        filled += count;
    }
    return filled;
}

void ReadableFile::seek(qint64 offset)
{
    if (m_handle < 0)
        throw StateError(QStringLiteral("seek failed: the file is not open"));
    if (::lseek(int(m_handle), off_t(offset), SEEK_SET) < 0)
        fail("seek", QString(), errno);
}

ReadableFile openFileNoFollow(const QString &path)
{
    // Non-blocking, so that a pipe without a writer (or a device) cannot make
    // the open wait; whatever it is, it is then refused below.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return ReadableFile(ReadableFile::Status::Missing);
        // O_NOFOLLOW refuses a link in the last part of the path only; links among the directories
        // above it are followed.
        case ELOOP:
            return ReadableFile(ReadableFile::Status::Link);
        case ENXIO: // a socket, or a device without its driver
            return ReadableFile(ReadableFile::Status::NotPlainFile);
        default:
            fail("open", path, errno);
        }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        fail("fstat", path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadableFile(ReadableFile::Status::NotPlainFile);
    }
    // A plain file never waits; reads then behave as on any descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        fail("fcntl", path, error);
    }
    ReadableFile file(ReadableFile::Status::Opened);
    file.m_handle = fd;
    file.m_size = qint64(st.st_size);
    // Mode 0600 leaves 0 under the mask 077 and passes; 0640 leaves 040, the group's read access,
    // and does not.
    file.m_private = st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    return file;
}

std::optional<QByteArray> readFileNoFollow(const QString &path, qint64 maximumBytes)
{
    ReadableFile file = openFileNoFollow(path);
    switch (file.status()) {
    case ReadableFile::Status::Opened:
        break;
    case ReadableFile::Status::Missing:
        // fail() does not return, so this case never runs into the next one.
        fail("open", path, ENOENT);
    case ReadableFile::Status::Link:
        fail("open", path, ELOOP);
    case ReadableFile::Status::NotPlainFile:
        throw StateError(QStringLiteral("open failed: not a plain file"));
    }
    return file.readAll(maximumBytes);
}

void removeFileOrLink(const QString &path)
{
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        fail("unlink", path, errno);
}

void removeEmptyDirectory(const QString &path)
{
    // rmdir itself refuses a directory that still has entries, so no check is needed beforehand.
    if (::rmdir(native(path).constData()) != 0)
        fail("rmdir", path, errno);
}

void createDirectories(const QString &path, int permissions)
{
    const QString normalised = absoluteNormalised(path);
    // The missing tail of the path, created from the top down.
    QStringList missing;
    // Walks up until something exists. For /a/b/c with only /a present, missing becomes /a/b,
    // /a/b/c.
    QString existing = normalised;
    while (true) {
        struct stat st;
        // stat follows links, so a link to a directory counts as an existing directory.
        if (::stat(native(existing).constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw StateError(QStringLiteral("Cannot create directory."));
            break;
        }
        if (errno == ENOTDIR)
            throw StateError(QStringLiteral("Cannot create directory."));
        if (errno != ENOENT)
            fail("stat", existing, errno);
        const QFileInfo info(existing);
        const QString parent = info.absolutePath();
        // The root is its own parent; without this stop the walk would never end.
        if (parent == existing)
            break;
        // Prepending puts each parent ahead of its children, the order mkdir needs.
        missing.prepend(existing);
        existing = parent;
    }
    for (const QString &directory : std::as_const(missing)) {
        // Another process may have created the directory since the walk, so EEXIST is accepted;
        // the check after the loop confirms that the full path really is a directory.
        if (::mkdir(native(directory).constData(), mode_t(permissions)) != 0 && errno != EEXIST)
            fail("mkdir", directory, errno);
    }
    struct stat st;
    if (::stat(native(normalised).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw StateError(QStringLiteral("Cannot create directory."));
}

bool createDirectory(const QString &path, int permissions)
{
    return ::mkdir(native(path).constData(), mode_t(permissions)) == 0;
}

bool createPrivateDirectories(const QString &path)
{
    try {
        createDirectories(path, 0700);
    } catch (const StateError &) {
        return false;
    }
    // The mode is read and changed through this descriptor, so both steps concern the same
    // directory.
    const int fd = ::open(native(absoluteNormalised(path)).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The path was just confirmed to lead to a directory, so these two errors point to a link in
    // its place, which still counts as success. Others, such as EACCES, give false.
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR; // a link to a directory: not ours to change
    struct stat st;
    // Mode 0755 has 055 under the mask and becomes 0700; a directory of another user is left
    // alone.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    return true;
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
    // readdir returns entries in no particular order, so sorting makes the result repeatable.
    names.sort();
    return names;
}

void syncDirectory(const QString &directory)
{
    const int fd = ::open(native(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Callers come here after a rename that has already taken effect, so a failure to open or
    // flush is not reported.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::optional<DirectoryHandle> DirectoryHandle::open(const QString &path)
{
    // Without O_NOFOLLOW a link to a directory is accepted here, unlike in openChild().
    const int fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        fail("open", path, errno);
    }
    return DirectoryHandle(fd);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle &&other) noexcept : m_handle(other.m_handle)
{
    // Keeps the source's destructor from closing the descriptor that was just handed over.
    other.m_handle = -1;
}

DirectoryHandle &DirectoryHandle::operator=(DirectoryHandle &&other) noexcept
{
    if (this != &other) {
        if (m_handle >= 0)
            ::close(int(m_handle));
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

DirectoryHandle::~DirectoryHandle()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
}

namespace {

// A bare entry name: anything else could leave the directory.
const char *entryName(const QByteArray &name)
{
    // An absolute name would make the system calls ignore the handle, and a zero byte would cut
    // the name short, so that "a\0b" would act on "a".
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\0'))
        throw StateError(QStringLiteral("Not an entry name."));
    // The pointer belongs to the caller's QByteArray and is valid only while that is alive and
    // unchanged.
    return name.constData();
}

} // namespace

EntryType DirectoryHandle::entryType(const QByteArray &name) const
{
    struct stat st;
    if (::fstatat(int(m_handle), entryName(name), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return EntryType::NotFound;
        fail("fstatat", QString(), errno);
    }
    return entryTypeOf(st.st_mode);
}

std::optional<DirectoryHandle> DirectoryHandle::openChild(const QByteArray &name) const
{
    const int fd = ::openat(int(m_handle), entryName(name),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A plain file gives ENOTDIR and a link ENOTDIR or ELOOP; each simply means that there is
        // no directory of that name.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return std::nullopt;
        fail("openat", QString(), errno);
    }
    return DirectoryHandle(fd);
}

QList<QByteArray> DirectoryHandle::names() const
{
    // fdopendir takes over the descriptor it is given: a duplicate, read from
    // its start, leaves this handle as it was.
    const int fd = ::openat(int(m_handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("openat", QString(), errno);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        // After a failed fdopendir the descriptor is still ours to close; after success closedir
        // does it.
        const int error = errno;
        ::close(fd);
        fail("fdopendir", QString(), error);
    }
    QList<QByteArray> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
        errno = 0;
    }
    // Saved because closedir may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        fail("readdir", QString(), error);
    // Orders the names by their bytes, regardless of locale.
    std::sort(names.begin(), names.end());
    return names;
}

void DirectoryHandle::removeFileOrLink(const QByteArray &name) const
{
    // Without AT_REMOVEDIR unlinkat refuses a directory, which then throws.
    if (::unlinkat(int(m_handle), entryName(name), 0) != 0 && errno != ENOENT)
        fail("unlink", QString(), errno);
}

void DirectoryHandle::removeEmptyDirectory(const QByteArray &name) const
{
    if (::unlinkat(int(m_handle), entryName(name), AT_REMOVEDIR) != 0)
        fail("rmdir", QString(), errno);
}

} // namespace FileSystem
