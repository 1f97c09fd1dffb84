/*
 * Exchanges JSON with the relay's ephemeral endpoints over HTTP. Each public operation builds a
 * path and perhaps a body and hands them to request(), which makes a fresh client, runs
 * runExchange under a deadline and closes the client again. Failures on that way become an empty
 * optional, so an operation has one case to test before it reads the reply. Replies are then
 * checked field by field, and a malformed one gives the same neutral answer as no reply.
 */
#include "core/oskel/oskel_ephemeral_client.h"

#include "core/async/async.h"
#include "core/log.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"

namespace {

// Only the JSON boolean true passes; a missing key, null, 1 or the string "true" counts as false.
bool isTrue(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Reads a whole number that fits a qint64. A missing key, a string or a fraction such as 1.5 gives
// nothing, which callers can tell apart from a real 0.
std::optional<qint64> integer(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // Unsigned values are range-checked before the cast: 9223372036854775807 still fits, while one
    // more would come out negative.
    if (it->is_number_unsigned()) {
        if (it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(it->get<quint64>());
    }
    return it->get<qint64>();
}

bool hasInteger(const Json &object, const char *key, qint64 expected)
{
    const auto value = integer(object, key);
    return value && *value == expected;
}

// An exact comparison: ids that differ in case or surrounding blanks are different addresses.
bool sameAddress(const OskelAddress &a, const OskelAddress &b)
{
    return a.userId == b.userId && a.deviceId == b.deviceId;
}

// The exchange itself: it owns a share of the client, so a request that
// outlives the caller's deadline only ever touches a closed client.
QCoro::Task<std::optional<Json>> runExchange(OskelEphemeralClient::Opener opener,
                                             std::shared_ptr<OskelHttpClient> client, QString method, QUrl uri,
                                             std::optional<Json> body, OskelEphemeralClient::IsCurrent isCurrent)
{
    // An empty `isCurrent` means no condition. The question is repeated after the opener because
    // the answer can change during that wait; at that point no body has been written, and the open
    // request is aborted.
    if (isCurrent && !isCurrent())
        co_return std::nullopt;
    std::shared_ptr<OskelHttpRequest> request = co_await opener(*client, method, uri);
    if (isCurrent && !isCurrent()) {
        request->abort();
        co_return std::nullopt;
    }
    request->setHeader("Content-Type", "application/json; charset=utf-8");
    if (body)
        request->write(JsonCodec::encode(*body));
    std::shared_ptr<OskelHttpResponse> response = co_await request->close();
    const int status = response->statusCode();
    // Redirects count as failures as well, since 302 lies outside 200 to 299. The body is
    // cancelled unread.
    if (status < 200 || status > 299) {
        response->cancel();
        OskelLog::debugLine(OskelLog::Area::Main,
                            QStringLiteral("[OskelEphemeral] %1 request -> %2 category=http_error").arg(method).arg(status));
        co_return std::nullopt;
    }
    const QByteArray bytes = co_await OskelHttpTransport::readUtf8BoundedBytes(response, OskelEphemeralClient::kBodyCap,
                                                                               OskelEphemeralClient::kDeadlineMs);
    const Json json = JsonCodec::decode(bytes);
    // An array or a bare value is turned away here, so the operations can look up keys in the
    // reply without testing its type again.
    if (!json.is_object())
        co_return std::nullopt;
    co_return json;
}

} // namespace

// `transport` is captured by reference and must outlive this object and its running requests. The
// address is checked inside the factory, before a client exists; an exception from that check is
// caught in request() and becomes an empty answer.
OskelEphemeralClient::OskelEphemeralClient(OskelHttpTransport &transport)
    : OskelEphemeralClient(
          OskelTransportPolicy::relayBaseUri(),
          [&transport](OskelHttpClient &client, QString method, QUrl uri) {
              return transport.openRelay(client, std::move(method), std::move(uri));
          },
          [](const QUrl &uri) {
              OskelTransportPolicy::validateRelayHttp(uri);
              return std::make_unique<OskelHttpClient>(kDeadlineMs);
          })
{
}

OskelEphemeralClient::OskelEphemeralClient(QUrl baseUri, Opener opener, ClientFactory clients)
    : m_baseUri(std::move(baseUri)), m_opener(std::move(opener)), m_clients(std::move(clients))
{
}

// Joins the texts by hand, dropping the base's query, fragment and trailing slashes: a base path
// "/api//" with "/send" becomes "/api/v1/ephemeral/send". `path` must already be percent-encoded,
// because toLatin1() can't represent characters beyond Latin-1 and strict parsing doesn't repair a
// malformed address.
std::optional<QUrl> OskelEphemeralClient::endpoint(const QString &path) const
{
    QByteArray text = m_baseUri.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (text.endsWith('/'))
        text.chop(1);
    text += "/v1/ephemeral" + path.toLatin1();
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QCoro::Task<std::optional<Json>> OskelEphemeralClient::request(QString method, QString path, std::optional<Json> body,
                                                               IsCurrent isCurrent)
{
    const auto uri = endpoint(path);
    if (!uri)
        co_return std::nullopt;
    // Shared, not unique: after a timeout the exchange may still be running and must not be left
    // with a destroyed client.
    std::shared_ptr<OskelHttpClient> client;
    try {
        client = m_clients(*uri);
    } catch (...) {
        co_return std::nullopt;
    }
    std::optional<Json> result;
    try {
        result = co_await Async::withDeadline(runExchange(m_opener, client, method, *uri, std::move(body), isCurrent),
                                              kDeadlineMs, QStringLiteral("Ephemeral request deadline exceeded."));
    } catch (const TimeoutError &) {
        // The log lines carry the method and a category only; the path, which can hold a mailbox
        // id, stays out of them.
        OskelLog::debugLine(OskelLog::Area::Main, QStringLiteral("[OskelEphemeral] %1 request failed category=timeout").arg(method));
    } catch (...) {
        OskelLog::debugLine(OskelLog::Area::Main, QStringLiteral("[OskelEphemeral] %1 request failed category=unavailable").arg(method));
    }
    // Both handlers swallow their exception, so success, failure and timeout all arrive here and
    // the client is closed in each case.
    client->close(true);
    co_return result;
}

// Another value, such as a ttlMs of 9000, makes the relay unsupported even when "ok" is true.
// Additional keys don't matter.
QCoro::Task<bool> OskelEphemeralClient::supported()
{
    const auto reply = co_await request(QStringLiteral("GET"), QStringLiteral("/capabilities"), std::nullopt, {});
    co_return reply && isTrue(*reply, "ok") && hasInteger(*reply, "protocolVersion", 1) && isTrue(*reply, "noPush")
        && hasInteger(*reply, "ttlMs", 8000) && hasInteger(*reply, "leaseMs", 10000);
}

QCoro::Task<std::optional<EphemeralPoll>> OskelEphemeralClient::poll(std::optional<QString> groupId,
                                                                     IsCurrent isCurrent, QString mailboxId,
                                                                     std::optional<QString> peerUserId)
{
    // The mailbox id has to form exactly one path segment; an empty id or one that can't be
    // encoded ends the poll before a request is made.
    const auto segment = OskelRelayClient::pathSegment(mailboxId);
    if (mailboxId.isEmpty() || !segment)
        co_return std::nullopt;
    Json body = Json::object();
    if (peerUserId)
        body["peerUserId"] = JsonCodec::str(*peerUserId);
    if (groupId)
        body["groupId"] = JsonCodec::str(*groupId);
    const auto reply = co_await request(QStringLiteral("POST"), QStringLiteral("/mailboxes/") + *segment + QStringLiteral("/poll"),
                                        std::move(body), std::move(isCurrent));
    if (!reply || !isTrue(*reply, "ok"))
        co_return std::nullopt;
    const auto serverTimestampMs = integer(*reply, "serverTimestampMs");
    const auto list = reply->find("envelopes");
    // A reply with 65 envelopes is rejected whole, not cut down to 64.
    if (!serverTimestampMs || list == reply->end() || !list->is_array() || list->size() > kMaxPollEnvelopes)
        co_return std::nullopt;
    EphemeralPoll result;
    result.serverTimestampMs = *serverTimestampMs;
    try {
        for (const Json &element : *list) {
            // Structure is judged for the whole reply, ciphertext length for each envelope. One
            // element that isn't an object, or that fails to parse, discards the poll, including
            // the envelopes already kept.
            if (!element.is_object())
                co_return std::nullopt;
            EphemeralEnvelope kept;
            kept.envelope = OskelInboundEnvelope::fromJson(element);
            const auto group = element.find("groupId");
            // Absent and null differ: without the key the envelope has no group, while a null is
            // present but not a string and voids the reply.
            if (group != element.end()) {
                if (!group->is_string())
                    co_return std::nullopt;
                kept.groupId = JsonCodec::toQString(*group);
            }
            const qsizetype length = kept.envelope.ciphertext.ciphertextB64.size();
            // Skips just this envelope: of three whose second has 16,385 characters, the first and
            // third are returned in their order.
            if (length == 0 || length > kMaxCiphertextChars)
                continue;
            result.envelopes.append(std::move(kept));
        }
    } catch (...) {
        co_return std::nullopt;
    }
    co_return result;
}

// Passes no `isCurrent`, so the lease can still be ended once the conversation is no longer
// current.
QCoro::Task<void> OskelEphemeralClient::closeLease(QString mailboxId)
{
    const auto segment = OskelRelayClient::pathSegment(mailboxId);
    if (mailboxId.isEmpty() || !segment)
        co_return;
    co_await request(QStringLiteral("DELETE"), QStringLiteral("/mailboxes/") + *segment, std::nullopt, {});
}

QCoro::Task<QList<OskelAddress>> OskelEphemeralClient::activeTargets(QList<OskelAddress> destinations,
                                                                     std::optional<QString> groupId,
                                                                     IsCurrent isCurrent, OskelAddress source)
{
    // With 40 destinations the last 8 are not asked about and can't appear in the result. The
    // reply is matched against this shortened list as well.
    const QList<OskelAddress> asked = destinations.mid(0, kMaxTargets);
    Json list = Json::array();
    for (const OskelAddress &address : asked)
        list.push_back(address.toJson());
    Json body{{"source", source.toJson()}, {"destinations", std::move(list)}};
    if (groupId)
        body["groupId"] = JsonCodec::str(*groupId);
    const auto reply = co_await request(QStringLiteral("POST"), QStringLiteral("/targets"), std::move(body),
                                        std::move(isCurrent));
    QList<OskelAddress> active;
    if (!reply || !isTrue(*reply, "ok"))
        co_return active;
    const auto found = reply->find("active");
    if (found == reply->end() || !found->is_array() || found->size() > kMaxTargets)
        co_return active;
    try {
        for (const Json &element : *found) {
            OskelJson::requireObject(element, "OskelAddress");
            const OskelAddress address = OskelAddress::fromJson(element);
            // An address the relay adds on its own is dropped. The break keeps one reply element
            // from being added twice when `asked` holds duplicates.
            for (const OskelAddress &wanted : asked) {
                if (sameAddress(wanted, address)) {
                    active.append(address);
                    break;
                }
            }
        }
    } catch (...) {
        // One malformed entry also voids those accepted before it, so a partly read list is not
        // returned.
        active.clear();
    }
    co_return active;
}

// False doesn't prove that the relay got nothing: a timeout after the body was written, or an
// unreadable reply, gives false too.
QCoro::Task<bool> OskelEphemeralClient::send(QString clientMessageId, std::optional<QString> groupId,
                                             IsCurrent isCurrent, QList<OskelOutboundEnvelope> envelopes,
                                             OskelAddress source)
{
    // Too many envelopes fail the call, unlike activeTargets(), which shortens its list.
    if (envelopes.isEmpty() || envelopes.size() > kMaxSendEnvelopes)
        co_return false;
    Json messages = Json::array();
    for (const OskelOutboundEnvelope &envelope : envelopes) {
        // One oversized ciphertext stops the whole batch before anything is sent: 16,384
        // characters pass, 16,385 don't.
        if (envelope.ciphertext.ciphertextB64.size() > kMaxCiphertextChars)
            co_return false;
        messages.push_back(envelope.toJson());
    }
    Json body{{"source", source.toJson()}, {"messages", std::move(messages)},
              {"clientMessageId", JsonCodec::str(clientMessageId)}};
    if (groupId)
        body["groupId"] = JsonCodec::str(*groupId);
    const auto reply = co_await request(QStringLiteral("POST"), QStringLiteral("/send"), std::move(body),
                                        std::move(isCurrent));
    co_return reply && isTrue(*reply, "ok");
}
