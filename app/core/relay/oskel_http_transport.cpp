/*
 * Checks addresses against the transport policy, opens requests with redirects off, and reads
 * response bodies under a byte cap and a time limit. The relay, download-site and external paths
 * each validate the address and then meet in openWithoutRedirects, which leaves that check to its
 * callers. The relay path also runs the authorizer and puts a second deadline around both steps.
 * Deadlines race a task against a clock sleep through one completer, and whichever finishes first
 * decides what the caller sees.
 */
#include "core/relay/oskel_http_transport.h"

#include "core/async/async.h"
#include "core/relay/no_redirect_relay_http_client.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_request_authorizer.h"
#include "core/strict_utf8.h"


namespace {

const QString kSizeLimit = QStringLiteral("HTTP response exceeded its size limit.");

// The timer half of `bounded`. Nothing cancels it when the task wins: it sleeps its full time and
// then returns at the isCompleted check.
template<typename T>
QCoro::Task<void> expireWith(qint64 milliseconds, Completer<T> completer, QString message,
                             std::function<void()> onExpire)
{
    co_await Clock::instance().sleep(milliseconds);
    if (completer.isCompleted())
        co_return;
    // The error is set before onExpire runs, because closing the client can end the task, whose
    // own failure could otherwise reach the completer first and hide the timeout.
    completer.completeError(std::make_exception_ptr(TimeoutError(message)));
    onExpire();
}

// Awaits `task` for at most `milliseconds`; when the bound expires first,
// fails with TimeoutError(message) and runs `onExpire` (which force-closes
// the client the task works on, so the task itself ends soon after).
template<typename T>
QCoro::Task<T> bounded(QCoro::Task<T> task, qint64 milliseconds, QString message, std::function<void()> onExpire)
{
    Completer<T> completer;
    Async::detail::feed(std::move(task), completer);
    // A task that already finished while being fed needs no timer. Otherwise the timer runs
    // detached, as its Task is not awaited, and its copy of the completer must share state with
    // this one for the timeout to reach the await below.
    if (!completer.isCompleted())
        expireWith(milliseconds, completer, message, std::move(onExpire));
    co_return co_await completer.future();
}

std::function<void()> forceCloser(OskelHttpClient &client)
{
    // The timer may fire after the client is destroyed; the QPointer is null by then and the close
    // is skipped.
    QPointer<OskelHttpClient> guarded(&client);
    return [guarded] {
        if (guarded)
            guarded->close(true);
    };
}

} // namespace

OskelHttpTransport::OskelHttpTransport(RelayRequestAuthorizer &authorizer) : m_authorizer(authorizer) { }

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpTransport::openRelay(OskelHttpClient &client, QString method,
                                                                             QUrl uri)
{
    OskelTransportPolicy::validateRelayHttp(uri);
    // This deadline covers opening and authorizing together: an open that takes 20000 ms leaves
    // 10000 ms for the authorizer.
    co_return co_await bounded(authorizeAndOpen(QPointer<OskelHttpClient>(&client), method, uri),
                               kRelayRequestDeadlineMs, QStringLiteral("Relay request deadline exceeded."),
                               forceCloser(client));
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpTransport::authorizeAndOpen(QPointer<OskelHttpClient> client,
                                                                                    QString method, QUrl uri)
{
    if (!client)
        throw CancelledError();
    std::shared_ptr<OskelHttpRequest> request = co_await openWithoutRedirects(*client, method, uri);
    try {
        co_await m_authorizer.authorizeRequest(request, method, uri);
    } catch (...) {
        // The caller never receives this request and so could not close it; it is aborted here
        // before the error goes on.
        request->abort();
        throw;
    }
    co_return request;
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpTransport::openDownloadSite(OskelHttpClient &client, QUrl uri)
{
    OskelTransportPolicy::validateDownloadSite(uri);
    co_return co_await openWithoutRedirects(client, QStringLiteral("GET"), uri);
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpTransport::openExternalHttps(OskelHttpClient &client, QUrl uri)
{
    OskelTransportPolicy::validateExternalHttps(uri);
    co_return co_await openWithoutRedirects(client, QStringLiteral("GET"), uri);
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpTransport::openWithoutRedirects(OskelHttpClient &client,
                                                                                        QString method, QUrl uri)
{
    std::shared_ptr<OskelHttpRequest> request = co_await bounded(client.openUrl(method, uri), kOpenDeadlineMs,
                                                                 QStringLiteral("HTTP connection deadline exceeded."),
                                                                 forceCloser(client));
    // A followed redirect would lead to an address that the policy has not checked.
    request->setFollowRedirects(false);
    co_return request;
}

std::unique_ptr<OskelHttpClient> OskelHttpTransport::newRelayHttpClient(const QUrl &relayUri)
{
    OskelTransportPolicy::validateRelayHttp(relayUri);
    return std::make_unique<OskelHttpClient>(kConnectionTimeoutMs);
}

std::unique_ptr<NoRedirectRelayHttpClient> OskelHttpTransport::newRelayWebSocketClient(const QUrl &webSocketUri)
{
    OskelTransportPolicy::validateRelayWebSocket(webSocketUri);
    QUrl permitted = webSocketUri;
    permitted.setScheme(QStringLiteral("https"));
    permitted.setPort(443);
    OskelTransportPolicy::validateRelayHttp(permitted);
    return std::make_unique<NoRedirectRelayHttpClient>(newRelayHttpClient(permitted), permitted, m_authorizer);
}

QString OskelHttpTransport::decodeUtf8Strict(const QByteArray &bytes)
{
    std::optional<QString> text = StrictUtf8::decode(bytes);
    if (!text)
        throw FormatError(QStringLiteral("Unexpected extension byte or malformed UTF-8."));
    return std::move(*text);
}

QCoro::Task<QString> OskelHttpTransport::readUtf8Bounded(std::shared_ptr<OskelHttpResponse> response, qint64 cap,
                                                         qint64 totalTimeoutMs)
{
    const QByteArray bytes = co_await readUtf8BoundedBytes(response, cap, totalTimeoutMs);
    co_return decodeUtf8Strict(bytes);
}

QCoro::Task<QByteArray> OskelHttpTransport::readUtf8BoundedBytes(std::shared_ptr<OskelHttpResponse> response,
                                                                 qint64 cap, qint64 totalTimeoutMs)
{
    QByteArray body = co_await readBoundedBytes(std::move(response), cap, totalTimeoutMs);
    // Checked on the whole body, since a multi-byte character may be split between two chunks.
    decodeUtf8Strict(body);
    co_return body;
}

QCoro::Task<QByteArray> OskelHttpTransport::readBoundedBytes(std::shared_ptr<OskelHttpResponse> response, qint64 cap,
                                                             qint64 totalTimeoutMs)
{
    // A zero or negative limit is refused like an oversized body. A reported length within the
    // cap, or a negative one, passes here, and the loop still counts the real bytes.
    if (cap <= 0 || totalTimeoutMs <= 0 || response->contentLength() > cap) {
        response->cancel();
        throw FormatError(kSizeLimit);
    }
    const qint64 started = Clock::instance().elapsedMillis();
    QByteArray body;
    try {
        for (;;) {
            // Each wait gets only what is left of the total: with 30000 ms allowed and 29500 ms
            // gone, the next chunk has 500 ms, although its idle limit is 30000 ms.
            const qint64 remaining = totalTimeoutMs - (Clock::instance().elapsedMillis() - started);
            if (remaining < 1)
                throw TimeoutError(QStringLiteral("HTTP response deadline exceeded."));
            const std::optional<QByteArray> chunk = co_await Async::withDeadline(
                response->nextChunk(kChunkIdleTimeoutMs), remaining, QStringLiteral("HTTP response deadline exceeded."));
            // Only an absent chunk ends the body; an empty one just continues the loop.
            if (!chunk)
                break;
            // Tested before appending, so `body` never grows past the cap: with a cap of 100 and
            // 90 bytes held, a chunk of 10 fits and one of 11 fails.
            if (body.size() + chunk->size() > cap)
                throw FormatError(kSizeLimit);
            body.append(*chunk);
        }
    } catch (...) {
        response->cancel();
        throw;
    }
    response->cancel();
    co_return body;
}
