#include "linux/instance_activation.h"

#include "core/log.h"
#include "linux/host_state_directory.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QByteArray kRequest("activate\n");
const QString kTag = QStringLiteral("HostWindow");

} // namespace

InstanceActivation::InstanceActivation(std::function<void()> activate, QObject *parent)
    : QObject(parent), m_activate(std::move(activate)), m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine() && socket->bytesAvailable() < kRequest.size())
                    return;
                const QByteArray line = socket->readLine(kRequest.size() + 1);
                socket->disconnectFromServer();
                if (line != kRequest)
                    return;
                OskelLog::debug(OskelLog::Area::Host, kTag, QStringLiteral("brought forward by a second start"),
                                QStringLiteral("activation"));
                if (m_activate)
                    m_activate();
            });
        }
    });
}

InstanceActivation::~InstanceActivation()
{
    m_server->close();
}

QString InstanceActivation::socketPath()
{
    const auto directory = HostStateDirectory::ensure();
    if (!directory)
        return QString();
    // Short: a socket's path has room for 107 bytes, and the directory is
    // this user's alone.
    return *directory + QStringLiteral("/TheOskel.activate");
}

bool InstanceActivation::listen()
{
    const QString path = socketPath();
    if (path.isEmpty())
        return false;
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        OskelLog::debug(OskelLog::Area::Host, kTag, QStringLiteral("second starts cannot reach this window"),
                        QStringLiteral("socket"));
        return false;
    }
    return true;
}

bool InstanceActivation::requestActivation()
{
    // Before the toolkit exists: plain sockets, no event loop.
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    qsizetype written = 0;
    while (sent && written < kRequest.size()) {
        const ssize_t n = ::send(fd, kRequest.constData() + written, size_t(kRequest.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            sent = false;
        else
            written += n;
    }
    ::close(fd);
    return sent;
}
