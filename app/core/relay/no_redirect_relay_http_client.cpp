/*
 * Wraps an HTTP client so that it opens only one permitted https address, by GET, and hands out
 * the request once it is authorised. In openUrl() three endings compete for one Completer: the
 * authorised open, the deadline and close(). The coroutines share the closed flag and the pending
 * handshakes through a shared pointer, so these outlive the adapter. The authorizer is held by
 * reference and must outlive any open still running. Closing is final, since nothing here clears
 * the flag.
 */
#include "core/relay/no_redirect_relay_http_client.h"

#include "core/async/async.h"
#include "core/channels/method_channel.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/relay_request_authorizer.h"

namespace {

const QString kClosed = QStringLiteral("Relay WebSocket transport is closed.");

// Makes an empty query equal to none, so "/ws?" matches "/ws".
QString queryOf(const QUrl &url)
{
    return url.hasQuery() ? url.query(QUrl::FullyEncoded) : QString();
}

} // namespace

NoRedirectRelayHttpClient::NoRedirectRelayHttpClient(std::unique_ptr<OskelHttpClient> inner, QUrl permittedUri,
                                                     RelayRequestAuthorizer &authorizer)
    : m_inner(std::move(inner)), m_permitted(std::move(permittedUri)), m_authorizer(authorizer),
      m_state(std::make_shared<State>())
{
}

NoRedirectRelayHttpClient::~NoRedirectRelayHttpClient()
{
    // Fails handshakes still pending, so their waiters do not hang until the deadline.
    close(true);
}

void NoRedirectRelayHttpClient::unsupported(const QString &operation)
{
    throw MissingPluginError(QStringLiteral("No such method: ") + operation);
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> NoRedirectRelayHttpClient::openUrl(QString method, QUrl url)
{
    if (m_state->closed)
        throw StateError(kClosed);
    if (method.toUpper() != QLatin1String("GET"))
        throw StateError(QStringLiteral("Relay WebSocket transport permits only GET handshakes."));
    const bool matches = url.scheme().toLower() == QLatin1String("https") && url.userInfo().isEmpty()
                         && !url.hasFragment() && url.port(443) == 443
                         && url.host().toLower() == m_permitted.host().toLower()
                         && url.path(QUrl::FullyEncoded) == m_permitted.path(QUrl::FullyEncoded)
                         && queryOf(url) == queryOf(m_permitted);
    if (!matches)
        throw FormatError(QStringLiteral("Unexpected relay WebSocket handshake endpoint."));

    auto state = m_state;
    Completer<std::shared_ptr<OskelHttpRequest>> handshake;
    state->pending.push_back(handshake);
    // Used for erasing later, so the container must keep iterators valid while other handshakes
    // come and go.
    auto entry = std::prev(state->pending.end());

    // The authorised open; a request that arrives after the handshake ended
    // is aborted.
    auto open = [](QCoro::Task<std::shared_ptr<OskelHttpRequest>> task,
                   Completer<std::shared_ptr<OskelHttpRequest>> handshake) -> QCoro::Task<void> {
        try {
            std::shared_ptr<OskelHttpRequest> request = co_await std::move(task);
            if (handshake.isCompleted())
                request->abort();
            else
                handshake.complete(request);
        } catch (...) {
            handshake.completeError(std::current_exception());
        }
    };
    // Not awaited: the result arrives through the handshake. The caller's address was only
    // compared; the permitted one is what gets opened.
    open(openAuthorized(QStringLiteral("GET")), handshake);

    // The handshake deadline: when it fires first, the whole adapter closes.
    auto timer = std::make_shared<bool>(true);
    QPointer<OskelHttpClient> inner(m_inner.get());
    // Captures nothing and takes everything as parameters, which are copied into the coroutine
    // frame; captures would be gone once openUrl() returns.
    auto deadline = [](std::shared_ptr<State> state, Completer<std::shared_ptr<OskelHttpRequest>> handshake,
                       std::shared_ptr<bool> timer, QPointer<OskelHttpClient> inner) -> QCoro::Task<void> {
        co_await Clock::instance().sleep(OskelHttpTransport::kHandshakeDeadlineMs);
        if (!*timer || handshake.isCompleted())
            co_return;
        handshake.completeError(std::make_exception_ptr(TimeoutError(QStringLiteral("Relay handshake deadline exceeded."))));
        state->closed = true;
        // The list can still hold the timed-out handshake, so its timeout is set before this loop
        // and has to survive a second completeError().
        for (auto &other : state->pending)
            other.completeError(std::make_exception_ptr(StateError(kClosed)));
        if (inner)
            inner->close(true);
    };
    deadline(state, handshake, timer, inner);

    // Must run exactly once per handshake, as erasing the same entry twice is undefined; hence one
    // call on each way out.
    auto finish = [state, entry, timer] {
        *timer = false;
        state->pending.erase(entry);
    };
    try {
        std::shared_ptr<OskelHttpRequest> request = co_await handshake.future();
        finish();
        co_return request;
    } catch (...) {
        finish();
        throw;
    }
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> NoRedirectRelayHttpClient::openAuthorized(QString method)
{
    // Members are copied to locals because the adapter may be destroyed while this is suspended;
    // none is touched after the first co_await.
    auto state = m_state;
    const QUrl permitted = m_permitted;
    RelayRequestAuthorizer &authorizer = m_authorizer;
    QPointer<OskelHttpClient> inner(m_inner.get());
    if (!inner || state->closed)
        throw StateError(kClosed);
    std::shared_ptr<OskelHttpRequest> request = co_await inner->openUrl(method, permitted);
    try {
        // close() can run during either co_await, so the flag is read after both; otherwise a
        // closed adapter could still hand out a request.
        if (state->closed)
            throw StateError(kClosed);
        // Switched off before authorising, so the authorised request does not follow a redirect to
        // another address.
        request->setFollowRedirects(false);
        co_await authorizer.authorizeRequest(request, method, permitted);
        if (state->closed)
            throw StateError(kClosed);
    } catch (...) {
        request->abort();
        throw;
    }
    co_return request;
}

// The argument is ignored: the inner client is always closed by force.
void NoRedirectRelayHttpClient::close(bool)
{
    m_state->closed = true;
    for (auto &handshake : m_state->pending)
        handshake.completeError(std::make_exception_ptr(StateError(kClosed)));
    if (m_inner)
        m_inner->close(true);
}
