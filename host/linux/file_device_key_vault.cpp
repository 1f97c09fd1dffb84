#include "linux/file_device_key_vault.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "linux/host_state_directory.h"
#include "platform/file_system.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A P-256 private key's encodings are a few hundred bytes.
constexpr qsizetype kMaxKeyFileBytes = 4096;
} // namespace

FileDeviceKeyVault::FileDeviceKeyVault(QString path) : m_path(std::move(path)) { }

QCoro::Task<std::optional<QByteArray>> FileDeviceKeyVault::load()
{
    co_return loadNow();
}

QCoro::Task<bool> FileDeviceKeyVault::storeNew(QByteArray key)
{
    const bool stored = storeNewNow(key);
    Bytes::wipe(key);
    co_return stored;
}

std::optional<QByteArray> FileDeviceKeyVault::loadNow()
{
    const QByteArray native = QFile::encodeName(m_path);
    // Never waits: a pipe in the key file's place is refused below, not read.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw StateError(QStringLiteral("The device key file cannot be opened."));
    }
    if (!HostStateDirectory::isPrivateRegularFile(fd)) {
        ::close(fd);
        throw StateError(QStringLiteral("The device key file is not private to this user."));
    }
    QByteArray bytes(kMaxKeyFileBytes + 1, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += got;
    }
    ::close(fd);
    if (total == 0 || total > kMaxKeyFileBytes) {
        Bytes::wipe(bytes);
        throw StateError(QStringLiteral("The device key file is malformed."));
    }
    QByteArray key = bytes.left(total);
    Bytes::wipe(bytes);
    return key;
}

bool FileDeviceKeyVault::storeNewNow(const QByteArray &key)
{
    // Written whole under a temporary name, then moved into place only when
    // no key exists there: a concurrent first use keeps one key.
    const QString temporary = m_path + QLatin1Char('.') + Bytes::randomHex(8) + QStringLiteral(".writing");
    FileSystem::writeNewFile(temporary, key, 0600);
    try {
        const bool placed = FileSystem::renameNoReplace(temporary, m_path);
        if (!placed)
            FileSystem::removeFileOrLink(temporary);
        return placed;
    } catch (...) {
        FileSystem::removeFileOrLink(temporary);
        throw;
    }
}
