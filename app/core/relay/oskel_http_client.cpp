#include "core/relay/oskel_http_client.h"

#include "core/async/async.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <deque>

namespace {

bool isTransportFailure(QNetworkReply *reply)
{
    const int code = int(reply->error());
    // Connection and proxy failures (1..199) always fail the exchange.
    if (code >= 1 && code < 200)
        return true;
    // Qt also reports some HTTP statuses in the protocol range (400 as an
    // invalid operation, for one): once a status line arrived, the status is
    // the answer. Without one, a protocol error is a failed exchange.
    return code >= 301 && code < 400 && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool isSocketFailure(QNetworkReply::NetworkError error)
{
    return int(error) >= 1 && int(error) < 200;
}

HttpTransportError transportError(QNetworkReply *reply)
{
    return HttpTransportError(reply->errorString(), isSocketFailure(reply->error()));
}

} // namespace

// What arrives for one reply: the status line and headers, then the body.
struct OskelHttpResponse::Stream
{
    QPointer<QNetworkReply> reply;
    std::deque<QByteArray> chunks;
    bool headersArrived = false;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    Completer<void> signal;

    void wake()
    {
        signal.complete();
    }
    // A fresh signal for the next wait.
    SharedFuture<void> nextSignal()
    {
        if (signal.isCompleted())
            signal = Completer<void>();
        return signal.future();
    }
    void take()
    {
        if (!reply)
            return;
        const QByteArray bytes = reply->readAll();
        if (!bytes.isEmpty())
            chunks.push_back(bytes);
    }
    void abort()
    {
        cancelled = true;
        if (reply) {
            QNetworkReply *r = reply;
            reply = nullptr;
            r->disconnect();
            r->abort();
            r->deleteLater();
        }
        wake();
    }
};

OskelHttpResponse::OskelHttpResponse(std::shared_ptr<Stream> stream) : m_stream(std::move(stream))
{
    if (QNetworkReply *reply = m_stream->reply) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        m_statusCode = status.isValid() ? status.toInt() : 0;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        m_contentLength = length.isValid() ? length.toLongLong() : -1;
        m_headers = reply->rawHeaderPairs();
    }
}

OskelHttpResponse::~OskelHttpResponse()
{
    cancel();
}

QByteArray OskelHttpResponse::header(const QByteArray &name) const
{
    for (const auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

QCoro::Task<std::optional<QByteArray>> OskelHttpResponse::nextChunk(qint64 timeoutMs)
{
    auto stream = m_stream;
    auto wait = [](std::shared_ptr<Stream> stream) -> QCoro::Task<void> {
        while (stream->chunks.empty() && !stream->finished && !stream->cancelled)
            co_await stream->nextSignal();
    };
    if (stream->chunks.empty() && !stream->finished && !stream->cancelled)
        co_await Async::withDeadline(wait(stream), timeoutMs, QStringLiteral("HTTP response body idle time-out exceeded."));
    if (!stream->chunks.empty()) {
        QByteArray chunk = stream->chunks.front();
        stream->chunks.pop_front();
        co_return chunk;
    }
    if (stream->error)
        std::rethrow_exception(stream->error);
    if (stream->cancelled && !stream->finished)
        throw CancelledError();
    co_return std::nullopt;
}

void OskelHttpResponse::cancel()
{
    if (m_stream && !m_stream->finished)
        m_stream->abort();
    else if (m_stream && m_stream->reply) {
        m_stream->reply->deleteLater();
        m_stream->reply = nullptr;
    }
}

OskelHttpRequest::OskelHttpRequest(QPointer<OskelHttpClient> client, QString method, QUrl url)
    : m_client(std::move(client)), m_method(std::move(method)), m_url(std::move(url))
{
}

OskelHttpRequest::~OskelHttpRequest()
{
    if (m_reply && !m_sent)
        m_reply->abort();
}

void OskelHttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

QByteArray OskelHttpRequest::header(const QByteArray &name) const
{
    for (const auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

void OskelHttpRequest::write(const QByteArray &bytes)
{
    if (m_sent || m_aborted)
        throw StateError(QStringLiteral("HTTP request is already closed."));
    m_body.append(bytes);
}

void OskelHttpRequest::abort()
{
    m_aborted = true;
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->abort();
    }
}

QCoro::Task<std::shared_ptr<OskelHttpResponse>> OskelHttpRequest::close()
{
    if (m_aborted)
        throw HttpTransportError(QStringLiteral("HTTP request was aborted."), true);
    if (m_sent)
        throw StateError(QStringLiteral("HTTP request is already closed."));
    if (!m_client || m_client->isClosed())
        throw HttpTransportError(QStringLiteral("HTTP client is closed."), true);
    m_sent = true;

    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         m_followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    for (const auto &header : m_headers)
        request.setRawHeader(header.first, header.second);

    auto stream = std::make_shared<OskelHttpResponse::Stream>();
    const QByteArray verb = m_method.toUpper().toLatin1();
    // A request without a body goes without one (no Content-Length: 0).
    QNetworkReply *reply = m_body.isEmpty() && verb != "POST" && verb != "PUT"
                               ? m_client->m_manager->sendCustomRequest(request, verb)
                               : m_client->m_manager->sendCustomRequest(request, verb, m_body);
    m_body.clear();
    m_reply = reply;
    stream->reply = reply;

    auto connected = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [connected] { *connected = true; });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [stream, reply] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            stream->headersArrived = true;
            stream->wake();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [stream] {
        if (stream->reply && stream->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            stream->headersArrived = true;
        stream->take();
        stream->wake();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [stream, reply] {
        stream->take();
        if (isTransportFailure(reply))
            stream->error = std::make_exception_ptr(transportError(reply));
        stream->finished = true;
        stream->wake();
    });

    // The connection time-out: the request must be on an established
    // connection within the client's bound.
    const qint64 connectionTimeout = m_client->connectionTimeoutMs();
    if (connectionTimeout > 0) {
        auto watch = [](std::shared_ptr<OskelHttpResponse::Stream> stream, std::shared_ptr<bool> connected,
                        qint64 timeout) -> QCoro::Task<void> {
            co_await Clock::instance().sleep(timeout);
            if (*connected || stream->finished || stream->cancelled || stream->headersArrived)
                co_return;
            stream->error = std::make_exception_ptr(TimeoutError(QStringLiteral("HTTP connection timed out.")));
            stream->finished = true;
            stream->abort();
        };
        Async::startLogged(watch(stream, connected, connectionTimeout), QStringLiteral("Http"),
                           QStringLiteral("connection_watch"));
    }

    while (!stream->headersArrived && !stream->finished && !stream->cancelled)
        co_await stream->nextSignal();
    if (stream->error && !stream->headersArrived)
        std::rethrow_exception(stream->error);
    if (stream->cancelled && !stream->headersArrived)
        throw HttpTransportError(QStringLiteral("HTTP request was aborted."), true);
    if (!stream->reply || !stream->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        throw HttpTransportError(QStringLiteral("HTTP response has no status."), false);
    m_reply = nullptr; // the response owns the reply from here on
    co_return std::shared_ptr<OskelHttpResponse>(new OskelHttpResponse(stream));
}

OskelHttpClient::OskelHttpClient(qint64 connectionTimeoutMs, QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_connectionTimeoutMs(connectionTimeoutMs)
{
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

OskelHttpClient::~OskelHttpClient()
{
    close(true);
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpClient::openUrl(QString method, QUrl url)
{
    if (m_closed)
        throw StateError(QStringLiteral("HTTP client is closed."));
    co_return std::shared_ptr<OskelHttpRequest>(new OskelHttpRequest(QPointer<OskelHttpClient>(this), method, url));
}

void OskelHttpClient::close(bool force)
{
    m_closed = true;
    if (!force)
        return;
    for (QNetworkReply *reply : m_manager->findChildren<QNetworkReply *>()) {
        if (reply->isRunning())
            reply->abort();
    }
}
