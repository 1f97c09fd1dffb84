/*
 * Reads the sealed store's master key from a local file, or makes one on request. The coroutine
 * overrides only wrap loadNow() and createNow(), which run without suspending. createNow() writes
 * a random key under a temporary name, moves it into place without replacing a file already there,
 * and returns what loadNow() reads back, so a new key passes the same checks as an old one.
 */
#include "platform/secure_store_key_file.h"

#include "core/errors.h"
#include "platform/file_system.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void unsafe()
{
    throw StateError(QStringLiteral("The secure storage key file is unsafe."));
}

} // namespace

SecureStoreKeyFile::SecureStoreKeyFile(QString path) : m_path(std::move(path)) { }

QCoro::Task<bool> SecureStoreKeyFile::isAvailable()
{
    // The disk is not touched here, so an unusable path shows up only in load() or create().
    co_return true;
}

QCoro::Task<std::optional<SecretBuffer>> SecureStoreKeyFile::load()
{
    co_return loadNow();
}

QCoro::Task<SecretBuffer> SecureStoreKeyFile::create()
{
    co_return createNow();
}

std::optional<SecretBuffer> SecureStoreKeyFile::loadNow()
{
    // O_NONBLOCK keeps the open from waiting on a pipe, which fstat then rejects; O_NOFOLLOW makes
    // a link fail with ELOOP.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            unsafe();
        throw StateError(QStringLiteral("The secure storage key file could not be opened: ")
                         + QString::fromLocal8Bit(strerror(errno)));
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Checked on the open descriptor, so what is checked is what is read.
    struct stat st;
    // Modes 0600 and 0400 pass; 0640 leaves 040 under the mask and is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        unsafe();
    if (st.st_size != keyLength)
        throw StateError(QStringLiteral("The secure storage key file is damaged."));
    // The spare byte exposes a file that grew after fstat: total reaches 33 instead of 32 and the
    // key is refused.
    SecretBuffer key(QByteArray(keyLength + 1, '\0'));
    qsizetype total = 0;
    while (total <= keyLength) {
        const ssize_t n = ::read(fd, const_cast<char *>(key.bytes().constData()) + total, size_t(keyLength + 1 - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw StateError(QStringLiteral("The secure storage key file could not be read: ")
                             + QString::fromLocal8Bit(strerror(errno)));
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total != keyLength)
        throw StateError(QStringLiteral("The secure storage key file is damaged."));
    return SecretBuffer(key.bytes().left(keyLength));
}

SecretBuffer SecureStoreKeyFile::createNow()
{
    FileSystem::createDirectories(QFileInfo(m_path).absolutePath());
    const SecretBuffer key(Bytes::randomBytes(keyLength));
    const QString temporary = m_path + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".writing");
    // Written in full before the rename, since loadNow() would call a half-written key damaged.
    FileSystem::writeNewFile(temporary, key.bytes(), 0600);
    bool placed = false;
    try {
        placed = FileSystem::renameNoReplace(temporary, m_path);
    } catch (...) {
        FileSystem::removeFileOrLink(temporary);
        throw;
    }
    if (!placed)
        FileSystem::removeFileOrLink(temporary);
    // Whoever placed the file first, its key is the one.
    std::optional<SecretBuffer> stored = loadNow();
    // Empty only if the file vanished again before it was read.
    if (!stored)
        throw StateError(QStringLiteral("The secure storage key file could not be created."));
    return std::move(*stored);
}
