#include "linux/single_instance_guard.h"

#include "linux/host_state_directory.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString SingleInstanceGuard::lockFileName()
{
    return QStringLiteral("TheOskel.Desktop.v1.") + QString::number(::geteuid()) + QStringLiteral(".lock");
}

SingleInstanceGuard::Result SingleInstanceGuard::acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    const auto dir = HostStateDirectory::ensure();
    if (!dir)
        return Result::Unavailable;
    const QByteArray path = QFile::encodeName(*dir + QLatin1Char('/') + lockFileName());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::Unavailable;
    if (!HostStateDirectory::isPrivateRegularFile(fd)) {
        ::close(fd);
        return Result::Unavailable;
    }
    int status;
    do {
        status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Result::AlreadyRunning : Result::Unavailable;
    }
    m_fd = fd;
    return Result::Acquired;
}
