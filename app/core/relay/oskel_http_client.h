#pragma once

#include "core/async/completer.h"
#include "core/async/task_scope.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

#include "core/errors.h"

class OskelHttpClient;
struct OskelHttpExchange;

// A failure of the connection or of the HTTP exchange itself (as opposed to
// a time-out or a malformed body): `isSocketFailure()` tells a failure to
// reach or keep the connection (refused, reset, TLS) from an HTTP protocol
// failure; `isTlsFailure()` marks the socket failures of the TLS handshake.
class HttpTransportError : public OskelError
{
public:
    HttpTransportError(QString message, bool socketFailure, bool tlsFailure = false)
        : OskelError(std::move(message)), m_socketFailure(socketFailure), m_tlsFailure(socketFailure && tlsFailure)
    {
    }
    bool isSocketFailure() const { return m_socketFailure; }
    bool isTlsFailure() const { return m_tlsFailure; }
    QString typeName() const override
    {
        return m_socketFailure ? QStringLiteral("SocketException") : QStringLiteral("HttpException");
    }

private:
    bool m_socketFailure;
    bool m_tlsFailure;
};

// The reply to one request: status, headers, and the body as a stream of
// chunks. Cancelling (or destroying it) aborts whatever is still arriving.
class OskelHttpResponse
{
public:
    ~OskelHttpResponse();

    int statusCode() const { return m_statusCode; }
    // The declared content length, or -1 when none was declared.
    qint64 contentLength() const { return m_contentLength; }
    // A header of the response (kept after the body has been read).
    QByteArray header(const QByteArray &name) const;

    // The next chunk of the body, or nothing at its end. Waits at most
    // `timeoutMs` (on the process clock) for it, else TimeoutError.
    QCoro::Task<std::optional<QByteArray>> nextChunk(qint64 timeoutMs);
    // Stops reading: the rest of the body is dropped and the reply aborted.
    void cancel();

private:
    friend class OskelHttpRequest;
    explicit OskelHttpResponse(std::shared_ptr<OskelHttpExchange> exchange);
    std::shared_ptr<OskelHttpExchange> m_exchange;
    int m_statusCode = 0;
    qint64 m_contentLength = -1;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

// One request opened on a client: nothing is sent until close(). The owner
// sets headers and writes the body, then close() sends it and yields the
// response once its status and headers have arrived.
//
// A request goes out once, on a connection of its own, and is never sent
// again by this layer: a connection that ends before the whole response has
// arrived is a socket failure, even when the server may have acted on the
// request. Asking again is the caller's decision, and for the relay it is a
// new request with new authentication headers.
class OskelHttpRequest
{
public:
    ~OskelHttpRequest();

    const QString &method() const { return m_method; }
    const QUrl &url() const { return m_url; }

    // Redirects are never followed. With the flag off (as every opening path
    // of the transport sets it) a 3xx reply is handed to the owner; with it
    // on, a 3xx reply fails the exchange as an HTTP protocol failure.
    bool followRedirects() const { return m_followRedirects; }
    void setFollowRedirects(bool follow) { m_followRedirects = follow; }
    // Sets a header, replacing any value already set under that name.
    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;
    const QList<QPair<QByteArray, QByteArray>> &headers() const { return m_headers; }
    void write(const QByteArray &bytes);

    // Sends the request; fails with HttpTransportError or with the client's
    // connection time-out (TimeoutError).
    QCoro::Task<std::shared_ptr<OskelHttpResponse>> close();
    // Drops the request; a request already sent is aborted.
    void abort();
    bool isAborted() const { return m_aborted; }

private:
    friend class OskelHttpClient;
    OskelHttpRequest(QPointer<OskelHttpClient> client, QString method, QUrl url);

    QPointer<OskelHttpClient> m_client;
    QString m_method;
    QUrl m_url;
    bool m_followRedirects = true;
    bool m_aborted = false;
    bool m_sent = false;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    std::shared_ptr<OskelHttpExchange> m_exchange;
};

// An HTTP/1.1 client for one piece of work: every request gets a connection
// of its own (TLS for https), so nothing is shared between requests or
// callers. A force close aborts every request still running on it; a closed
// client opens nothing.
class OskelHttpClient : public QObject
{
    Q_OBJECT

public:
    // `connectionTimeoutMs` bounds the time from sending a request until it
    // has been written to an established connection (0: no bound).
    explicit OskelHttpClient(qint64 connectionTimeoutMs = 0, QObject *parent = nullptr);
    ~OskelHttpClient() override;

    qint64 connectionTimeoutMs() const { return m_connectionTimeoutMs; }
    bool isClosed() const { return m_closed; }

    // Opens a request for the method and URL (nothing is sent yet). Fails with
    // StateError on a closed client.
    QCoro::Task<std::shared_ptr<OskelHttpRequest>> openUrl(QString method, QUrl url);
    // Closes the client; `force` also aborts every request still running.
    void close(bool force = false);

private:
    friend class OskelHttpRequest;
    std::vector<std::weak_ptr<OskelHttpExchange>> m_exchanges;
    qint64 m_connectionTimeoutMs = 0;
    bool m_closed = false;
    // The connection time-outs of the requests still running.
    TaskScope m_scope{QStringLiteral("Http")};
};
