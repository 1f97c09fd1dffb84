#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

// A plain-HTTP server on 127.0.0.1 for transport tests. Each request is read
// in full (headers and a Content-Length body) and answered by the reply
// function with raw bytes; `keepOpen` keeps the connection open with what was
// written so far. dropNext() loses answers: the request is handled as usual
// (recorded, answered by the reply function) but its connection ends before
// the answer leaves.
class LoopbackHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray &name) const
        {
            for (const auto &h : headers) {
                if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                    return h.second;
            }
            return {};
        }
    };
    // The raw reply to write; the connection is closed after it unless the
    // reply function asked to keep it open.
    using Reply = std::function<QByteArray(const Request &request, bool &keepOpen)>;

    explicit LoopbackHttpServer(Reply reply) : m_reply(std::move(reply))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    handle(socket, *buffer);
                });
            }
        });
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    const QList<Request> &requests() const { return m_requests; }
    // The answers to the next `count` requests are lost: their connection is
    // closed (FIN), or reset (RST) when `reset`, instead of carrying them.
    void dropNext(int count, bool reset)
    {
        m_drops = count;
        m_dropByReset = reset;
    }

    static QByteArray response(int status, const QByteArray &body, const QByteArray &extraHeaders = {},
                               bool declareLength = true)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        if (declareLength)
            out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        out += extraHeaders;
        out += "Connection: close\r\n\r\n";
        return out + body;
    }

private:
    void handle(QTcpSocket *socket, QByteArray &buffer)
    {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.clear();
        m_requests.append(request);
        bool keepOpen = false;
        const QByteArray answer = m_reply(request, keepOpen);
        if (m_drops > 0) {
            --m_drops;
            if (m_dropByReset) {
#ifdef Q_OS_UNIX
                const linger resetOnClose{1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
#endif
                socket->abort();
            } else {
                socket->disconnectFromHost();
            }
            return;
        }
        socket->write(answer);
        socket->flush();
        if (!keepOpen)
            socket->disconnectFromHost();
    }

    QTcpServer m_server;
    Reply m_reply;
    QList<Request> m_requests;
    int m_drops = 0;
    bool m_dropByReset = false;
};
