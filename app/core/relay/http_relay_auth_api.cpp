/*
 * Sends JSON requests to five authentication endpoints that differ only in their path. Each goes
 * through post(), which builds and checks the address, and exchange(), which sends it and turns
 * the reply into a JSON object or an exception. Transport failures and malformed replies become
 * "unavailable"; only a 401 or 403 becomes "rejected". Calls share no state, and nothing is
 * retried here.
 */
#include "core/relay/http_relay_auth_api.h"

#include "core/async/async.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/relay_auth_protocol.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_errors.h"

QCoro::Task<Json> HttpRelayAuthApi::challenge(Json body)
{
    co_return co_await post(QStringLiteral("/v1/auth/challenges"), std::move(body));
}

QCoro::Task<Json> HttpRelayAuthApi::session(Json body)
{
    co_return co_await post(QStringLiteral("/v1/auth/sessions"), std::move(body));
}

QCoro::Task<Json> HttpRelayAuthApi::refresh(Json body)
{
    co_return co_await post(QStringLiteral("/v1/auth/refresh"), std::move(body));
}

QCoro::Task<Json> HttpRelayAuthApi::identityBootstrapChallenge(Json body)
{
    co_return co_await post(QStringLiteral("/v1/auth/identity-bootstrap/challenges"), std::move(body));
}

QCoro::Task<Json> HttpRelayAuthApi::identityBootstrapComplete(Json body)
{
    co_return co_await post(QStringLiteral("/v1/auth/identity-bootstrap/complete"), std::move(body));
}

QCoro::Task<Json> HttpRelayAuthApi::post(QString path, Json body)
{
    QUrl url = OskelTransportPolicy::relayBaseUri();
    // Appended, so a prefix in the base address stays: "/relay" gives "/relay/v1/auth/refresh".
    url.setPath(url.path() + path);
    try {
        OskelTransportPolicy::validateRelayHttp(url);
    } catch (const FormatError &) {
        throw RelayAuthApiUnavailable();
    }
    // Lives in this coroutine's frame, which keeps the reference valid until exchange() ends.
    OskelHttpClient client;
    co_return co_await exchange(client, url, std::move(body));
}

QCoro::Task<Json> HttpRelayAuthApi::exchange(OskelHttpClient &client, QUrl url, Json body)
{
    // Declared outside the try block so the handler can cancel it; still null when opening or
    // sending failed.
    std::shared_ptr<OskelHttpResponse> response;
    QByteArray bytes;
    try {
        std::shared_ptr<OskelHttpRequest> request = co_await client.openUrl(QStringLiteral("POST"), url);
        // A redirect then arrives as a plain 3xx status and ends as unavailable below, so the body
        // is not sent on elsewhere.
        request->setFollowRedirects(false);
        request->setHeader("Content-Type", "application/json; charset=utf-8");
        request->write(JsonCodec::encode(body));
        // This deadline covers the wait for the response, not openUrl() or the reading of the
        // body.
        response = co_await Async::withDeadline(request->close(), kResponseTimeoutMs,
                                                QStringLiteral("Relay authentication response deadline exceeded."));
        // The body first, within its cap; only then the status.
        bytes = co_await OskelHttpTransport::readUtf8BoundedBytes(response, kMaxReplyBytes);
    } catch (...) {
        if (response)
            response->cancel();
        client.close(true);
        throw RelayAuthApiUnavailable();
    }
    // The body is complete by now, so the client can close before any of the throws below.
    client.close(true);
    const int status = response->statusCode();
    // A refused reused proof means the relay saw this request before and its
    // answer was lost: not a verdict on the credential, so try again later.
    if (RelayAuthProtocol::isReusedProofRefusal(status, bytes))
        throw RelayAuthApiUnavailable();
    // Must stay after the reused-proof test, or a refusal with one of these statuses would count
    // as a verdict on the credential.
    if (status == 401 || status == 403)
        throw RelayAuthApiRejected();
    if (status == 429)
        throw RelayAuthApiRateLimited();
    if (status < 200 || status > 299)
        throw RelayAuthApiUnavailable();
    Json reply;
    try {
        reply = JsonCodec::decode(bytes);
    } catch (...) {
        throw RelayAuthApiUnavailable();
    }
    // Valid JSON such as [] or "ok" is refused as well, so callers can rely on an object.
    if (!reply.is_object())
        throw RelayAuthApiUnavailable();
    co_return reply;
}
