/*
 * Carries out the relay's REST operations. An operation describes one HTTP exchange as a Call and
 * passes it to request together with a reader for the answer; request runs exchange and sorts the
 * outcome into a value, a refusal by status, or a failure on the way to an answer. Most problems
 * come back as a result, but the mailbox fetch translates them into exceptions that tell its
 * caller whether to retry, and joining or inviting to a group can raise an error of its own.
 * Exchanges share a list of open clients, through which abortOpenRequests closes those under way.
 */
#include "core/oskel/oskel_relay_client.h"

#include "core/async/async.h"
#include "core/log.h"
#include "core/oskel/oskel_directory_validation.h"
#include "core/oskel/oskel_retry_after.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_errors.h"
#include "core/relay/relay_auth_protocol.h"

#include <QRegularExpression>
#include <QScopeGuard>

namespace {

void logLine(const QString &text)
{
    OskelLog::debugLine(OskelLog::Area::Main, text);
}

// The response's "detail" member in lower case, or empty.
QString safeResponseDetail(const QByteArray &body)
{
    try {
        const Json json = JsonCodec::decode(body);
        if (!json.is_object() || !json.contains("detail"))
            return {};
        const Json &detail = json["detail"];
        // A detail that is not a string is searched as its JSON text, so [{"msg":"Device gone"}]
        // still contains "device" after lowering.
        const QString text = detail.is_string() ? JsonCodec::toQString(detail)
                                                : QString::fromStdString(detail.dump());
        return text.toLower();
    } catch (...) {
        // An unreadable body counts as no detail, so classifying a refusal cannot itself fail on
        // it.
        return {};
    }
}

// Malformed JSON leaves as an exception, while valid JSON of another kind, such as an array, gives
// none. In request both end as backendError, but the first keeps its cause and has status 0, and
// the second keeps the reply's status and has no cause.
std::optional<Json> jsonObject(const QByteArray &body)
{
    const Json json = JsonCodec::decode(body);
    if (!json.is_object())
        return std::nullopt;
    return json;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

QString trimmedText(const Json &value)
{
    if (value.is_null())
        return {};
    // A value that is not a string is taken as its JSON text, so the number 123 becomes "123".
    return (value.is_string() ? JsonCodec::toQString(value) : QString::fromStdString(value.dump())).trimmed();
}

// Brings both accepted forms to a list: "turn:a" becomes ["turn:a"], a list stays as it is, and
// anything else gives an empty list, which makes the caller skip that server.
Json urlList(const Json &value)
{
    if (value.is_string())
        return Json::array({value});
    if (value.is_array())
        return value;
    return Json::array();
}

// The ICE servers of a TURN credentials answer, in the form calls take.
QList<Json> iceServersOf(const Json &json)
{
    QList<Json> servers;
    // The first spelling present wins, even if its value is no list. An answer with neither
    // spelling gives an empty list, not an error.
    const Json *list = json.contains("iceServers") ? &json["iceServers"]
                       : json.contains("ice_servers") ? &json["ice_servers"]
                                                      : nullptr;
    if (!list || !list->is_array())
        return servers;
    for (const Json &element : *list) {
        if (!element.is_object())
            continue;
        // The choice goes by which member exists, not by which is usable: with an empty "urls" and
        // a filled "url", the empty list is taken and the server is skipped.
        const Json urls = element.contains("urls")  ? urlList(element["urls"])
                          : element.contains("url") ? urlList(element["url"])
                          : element.contains("uris") ? urlList(element["uris"])
                                                     : Json::array();
        if (urls.empty())
            continue;
        Json server{{"urls", urls}};
        const QString username = element.contains("username") ? trimmedText(element["username"]) : QString();
        if (!username.isEmpty())
            server["username"] = JsonCodec::str(username);
        const QString credential = element.contains("credential") ? trimmedText(element["credential"])
                                   : element.contains("password") ? trimmedText(element["password"])
                                                                  : QString();
        // Blank user names and credentials are left out, so the receiver sees a missing member and
        // not an empty one.
        if (!credential.isEmpty())
            server["credential"] = JsonCodec::str(credential);
        servers.append(server);
    }
    return servers;
}

// The category of a failure on the way to an answer.
RelayFailureCategory failureCategoryOf(const std::exception_ptr &error)
{
    // Rethrowing is the way to sort an exception_ptr by type. What fits neither named type, such
    // as a parse error from a reader, counts as backendError.
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return RelayFailureCategory::timeout;
    } catch (const HttpTransportError &failure) {
        return failure.isSocketFailure() ? RelayFailureCategory::networkError : RelayFailureCategory::backendError;
    } catch (...) {
        return RelayFailureCategory::backendError;
    }
}

std::function<QString(const OskelRelayFailure &)> fixedLine(QString line)
{
    return [line = std::move(line)](const OskelRelayFailure &) { return line; };
}

// Reads a 2xx answer that is a JSON object with the record's own reader.
template<typename T>
auto recordReader()
{
    // Whatever T::fromJson throws is not caught here; it reaches the catch in request and becomes
    // a failure there.
    return [](const auto &reply) -> std::optional<T> {
        const auto json = jsonObject(reply.body);
        if (!json)
            return std::nullopt;
        return T::fromJson(*json);
    };
}

} // namespace

OskelRelayClient::OskelRelayClient(OskelHttpTransport &transport)
    : OskelRelayClient(
          OskelTransportPolicy::relayBaseUri(),
          [&transport](OskelHttpClient &client, QString method, QUrl uri) {
              // The transport is held by reference and used for each exchange, so it must outlive
              // this client.
              return transport.openRelay(client, std::move(method), std::move(uri));
          },
          [](const QUrl &uri) {
              // Runs before a client is made, and again for each request, because exchange asks
              // the factory anew every time.
              OskelTransportPolicy::validateRelayHttp(uri);
              return OskelHttpTransport::newRelayHttpClient(uri);
          },
          [] { return Timestamp::nowUtc(); })
{
}

OskelRelayClient::OskelRelayClient(QUrl baseUri, Opener opener, ClientFactory clients, Clock clock)
    : m_baseUri(std::move(baseUri)), m_opener(std::move(opener)), m_clients(std::move(clients)),
      m_clock(std::move(clock))
{
}

std::optional<QString> OskelRelayClient::pathSegment(const QString &id)
{
    // Percent-encoding leaves dots as they are, and a dot segment in a path means "here" or "one
    // up": /v1/devices/.. would address /v1/ instead of a device list. Other ids stay within one
    // segment, since "a/b" becomes "a%2Fb".
    if (id == QLatin1String(".") || id == QLatin1String(".."))
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QUrl OskelRelayClient::endpoint(const QStringList &segments, const QString &query) const
{
    // Works on encoded text, so the segments must already be encoded and are not encoded a second
    // time. A base path /api/ with the segments v1, devices and a%2Fb gives /api/v1/devices/a%2Fb.
    QByteArray text = m_baseUri.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    // Each segment brings its own slash, so slashes at the end of the base would double up.
    while (text.endsWith('/'))
        text.chop(1);
    for (const QString &segment : segments)
        text += '/' + segment.toLatin1();
    if (!query.isEmpty())
        text += '?' + query.toLatin1();
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

std::optional<qint64> OskelRelayClient::retryAfterForTesting(const std::optional<QString> &header,
                                                             const Timestamp &now)
{
    return retryAfterDelayMs(header, now);
}

RelayFailureCategory OskelRelayClient::safeHttpErrorCategory(int status, const QByteArray &body)
{
    using C = RelayFailureCategory;
    // Asked before the status rules, so that this refusal counts as a passing network error
    // whatever its status. Placed after them, one with a 401 would read as unauthorized, and
    // fetchMailbox would report a rejected enrollment.
    if (RelayAuthProtocol::isReusedProofRefusal(status, body))
        return C::networkError;
    if (status == 401 || status == 403)
        return C::unauthorized;
    if (status == 408)
        return C::timeout;
    if (status == 413)
        return C::invalidEnvelope;
    if (status == 429)
        return C::rateLimited;
    // One status covers two cases, told apart by the detail: "Unknown device" gives
    // recipientNotFound, while another text, or a body without a readable detail, gives
    // invalidRecipient.
    if (status == 404) {
        const QString detail = safeResponseDetail(body);
        return detail.contains(QLatin1String("device")) || detail.contains(QLatin1String("recipient"))
                   ? C::recipientNotFound
                   : C::invalidRecipient;
    }
    if (status >= 500)
        return C::backendError;
    // request asks for a category when the status is outside 200 to 299, so what arrives here is
    // mostly a redirect. The 4xx codes not named above, such as 400 or 422, fall through to
    // invalidEnvelope.
    if (status < 400)
        return C::unknown;
    return C::invalidEnvelope;
}

OskelRelayFailure OskelRelayClient::refusal(const Reply &reply) const
{
    OskelRelayFailure failure;
    failure.category = safeHttpErrorCategory(reply.status, reply.body);
    failure.status = reply.status;
    // The wait is read for a 429 and for no other status; a Retry-After on a 503 is ignored. The
    // clock is needed because the header may hold a date instead of seconds.
    if (reply.status == 429)
        failure.retryAfterMs = retryAfterDelayMs(reply.retryAfter, m_clock());
    return failure;
}

QCoro::Task<OskelRelayClient::Reply> OskelRelayClient::exchange(QString method, QUrl uri,
                                                                std::optional<QByteArray> body, qint64 cap,
                                                                bool checkText)
{
    // Each exchange owns a client of its own, so closing one cannot disturb another request.
    std::unique_ptr<OskelHttpClient> client = m_clients(uri);
    m_open->push_back(client.get());
    // Declared after the client, the guard runs before the client is destroyed, on success and on
    // failure alike. The list therefore holds no pointer to a client that is gone.
    const auto forget = qScopeGuard([open = m_open, mine = client.get()] { std::erase(*open, mine); });
    try {
        auto request = co_await m_opener(*client, method, uri);
        request->setHeader("Content-Type", "application/json; charset=utf-8");
        if (body)
            request->write(*body);
        // This deadline covers the wait for the response to begin, not the opening before it or
        // the reading of the body after it.
        auto response = co_await Async::withDeadline(request->close(), kResponseWaitMs,
                                                     QStringLiteral("Relay response timed out."));
        Reply reply;
        reply.status = response->statusCode();
        const QByteArray retryAfter = response->header("retry-after");
        // A null value means the header is absent; a header that is present but empty is still
        // recorded.
        if (!retryAfter.isNull())
            reply.retryAfter = QString::fromLatin1(retryAfter);
        reply.body = checkText ? co_await OskelHttpTransport::readUtf8BoundedBytes(response, cap)
                               : co_await OskelHttpTransport::readBoundedBytes(response, cap);
        client->close(true);
        co_return reply;
    } catch (...) {
        client->close(true);
        throw;
    }
}

void OskelRelayClient::abortOpenRequests()
{
    // Iterates over a copy: if a close ends an exchange at once, the guard in that exchange erases
    // its entry from the shared list, which would upset a loop running over it.
    const std::vector<OskelHttpClient *> open = *m_open;
    for (OskelHttpClient *client : open)
        client->close(true);
}

// Runs one call and leaves in one of three ways: the value that read made of a 2xx answer, a
// failure, or the exception that call.raises chose. The reader sees 2xx answers and no others, so
// it need not look for refusals.
template<typename T>
QCoro::Task<OskelRelayResult<T>> OskelRelayClient::request(Call call, Reader<T> read)
{
    std::optional<T> value;
    std::optional<OskelRelayFailure> failure;
    // Held until after the try block, because thrown inside it the operation's own error would be
    // caught below and flattened into an ordinary failure.
    std::exception_ptr raised;
    try {
        const Reply reply = co_await exchange(call.method, call.uri, call.body, call.cap, call.checkText);
        // Asked before the status is judged, so an operation can claim a status for itself. If the
        // hook throws instead of returning, that counts as a failure of the request.
        raised = call.raises ? call.raises(reply) : nullptr;
        if (raised) {
            // Leaves as the operation's own failure, below.
        } else if (!is2xx(reply.status)) {
            failure = refusal(reply);
            if (call.refusalLog == RefusalLog::status)
                logLine(QStringLiteral("[OskelRelay] %1 request -> %2 category=%3")
                            .arg(call.method)
                            .arg(reply.status)
                            .arg(relayFailureCategoryText(failure->category)));
            else if (call.refusalLog == RefusalLog::turn)
                logLine(QStringLiteral("[Relay] %1 request -> %2 category=http_error response_bytes=%3")
                            .arg(call.method)
                            .arg(reply.status)
                            .arg(reply.body.size()));
        } else if (value = read(reply); !value) {
            // A 2xx answer the reader refused keeps its status and has no cause. fetchMailbox
            // relies on this to tell a garbled answer from a broken exchange.
            failure = OskelRelayFailure{RelayFailureCategory::backendError, {}, reply.status, {}};
        }
    } catch (...) {
        // Status 0 says that there is no usable answer to report, and the kept cause lets a caller
        // sort the failure more finely than by category.
        failure = OskelRelayFailure{failureCategoryOf(std::current_exception()), {}, 0, std::current_exception()};
        if (call.failureLine) {
            // An empty line means that nothing is to be logged for this failure.
            if (const QString line = call.failureLine(*failure); !line.isEmpty())
                logLine(line);
        }
    }
    if (raised)
        std::rethrow_exception(raised);
    if (failure)
        co_return std::move(*failure);
    co_return std::move(*value);
}

// Without a device id the member is left out of the body altogether, and so is a blank label.
QCoro::Task<OskelRelayResult<OskelDeviceRegistration>>
OskelRelayClient::registerDevice(std::optional<qint64> deviceId, QString deviceLabel, QString userId)
{
    Json body{{"userId", JsonCodec::str(userId)}, {"platform", "windows"}};
    if (deviceId)
        body["deviceId"] = *deviceId;
    if (!deviceLabel.trimmed().isEmpty())
        body["deviceLabel"] = JsonCodec::str(deviceLabel.trimmed());
    Call call{QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("devices"), QStringLiteral("register")}),
              JsonCodec::encode(body)};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] POST device registration failed category=unavailable"));
    co_return co_await request<OskelDeviceRegistration>(std::move(call), recordReader<OskelDeviceRegistration>());
}

QCoro::Task<OskelRelayResult<OskelPreKeyUploadResult>> OskelRelayClient::uploadPreKeys(OskelPreKeyUpload upload)
{
    Call call{QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("prekeys"), QStringLiteral("upload")}),
              JsonCodec::encode(upload.toJson())};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] POST prekey upload failed category=unavailable"));
    co_return co_await request<OskelPreKeyUploadResult>(std::move(call), recordReader<OskelPreKeyUploadResult>());
}

QCoro::Task<OskelRelayResult<OskelDevicesResponse>> OskelRelayClient::fetchDevices(QString userId)
{
    const QString user = userId.trimmed();
    const auto segment = pathSegment(user);
    // A blank id or a dot segment is refused here, so no request goes out for it.
    if (user.isEmpty() || !segment)
        co_return RelayFailureCategory::unknown;
    Call call{QStringLiteral("GET"), endpoint({QStringLiteral("v1"), QStringLiteral("devices"), *segment})};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] GET devices failed category=unavailable"));
    co_return co_await request<OskelDevicesResponse>(std::move(call), [user](const Reply &reply) -> std::optional<OskelDevicesResponse> {
        const auto json = jsonObject(reply.body);
        if (!json)
            return std::nullopt;
        // The validation gets the trimmed id, the same form the path was built from.
        return OskelDirectoryValidation::devicesForUser(OskelDevicesResponse::fromJson(*json), user);
    });
}

QCoro::Task<OskelRelayResult<OskelPreKeyBundle>> OskelRelayClient::fetchPreKeyBundle(OskelAddress address)
{
    // Unlike in fetchDevices, the user id is not trimmed, so the caller has to pass it exactly as
    // the relay knows it.
    const auto segment = pathSegment(address.userId);
    if (!segment)
        co_return RelayFailureCategory::unknown;
    Call call{QStringLiteral("GET"),
              endpoint({QStringLiteral("v1"), QStringLiteral("prekeys"), *segment, QString::number(address.deviceId)})};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] GET prekeys failed category=unavailable"));
    co_return co_await request<OskelPreKeyBundle>(std::move(call), [address](const Reply &reply) -> std::optional<OskelPreKeyBundle> {
        const auto json = jsonObject(reply.body);
        if (!json)
            return std::nullopt;
        return OskelDirectoryValidation::preKeyForAddress(OskelPreKeyBundle::fromJson(*json), address);
    });
}

// Puts all envelopes of a message into a single request, so they share one answer and one client
// message id. A blank id is left out of the body.
QCoro::Task<OskelRelayResult<OskelSendResult>> OskelRelayClient::sendMessages(QString clientMessageId,
                                                                              QList<OskelOutboundEnvelope> messages,
                                                                              OskelAddress source)
{
    Json list = Json::array();
    for (const OskelOutboundEnvelope &message : messages)
        list.push_back(message.toJson());
    Json body{{"source", source.toJson()}, {"messages", std::move(list)}};
    if (!clientMessageId.trimmed().isEmpty())
        body["clientMessageId"] = JsonCodec::str(clientMessageId.trimmed());
    Call call{QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("messages"), QStringLiteral("send")}),
              JsonCodec::encode(body)};
    // A time-out is not logged; a socket failure names the socket.
    call.failureLine = [](const OskelRelayFailure &failure) {
        // Called for failures on the way to an answer, for which failureCategoryOf yields just
        // these three categories. A refusal by status is logged in request instead.
        switch (failure.category) {
        case RelayFailureCategory::timeout:
            return QString();
        case RelayFailureCategory::networkError:
            return QStringLiteral("[OskelRelay] POST /v1/messages/send failed category=network_error error=socket");
        default:
            return QStringLiteral("[OskelRelay] POST /v1/messages/send failed category=backend_error");
        }
    };
    co_return co_await request<OskelSendResult>(std::move(call), recordReader<OskelSendResult>());
}

QCoro::Task<OskelRelayResult<OskelGroupDevicesResponse>> OskelRelayClient::fetchGroupDevices(QString groupId)
{
    const QString group = groupId.trimmed();
    const auto segment = pathSegment(group);
    if (group.isEmpty() || !segment)
        co_return RelayFailureCategory::unknown;
    Call call{QStringLiteral("GET"),
              endpoint({QStringLiteral("v1"), QStringLiteral("groups"), *segment, QStringLiteral("devices")})};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] GET group devices failed category=unavailable"));
    co_return co_await request<OskelGroupDevicesResponse>(
        std::move(call), [group](const Reply &reply) -> std::optional<OskelGroupDevicesResponse> {
            const auto json = jsonObject(reply.body);
            if (!json)
                return std::nullopt;
            // As with a user's directory, the answer is validated against the trimmed id that was
            // asked for.
            return OskelDirectoryValidation::devicesForGroup(OskelGroupDevicesResponse::fromJson(*json), group);
        });
}

QCoro::Task<OskelRelayResult<OskelGroupResponse>> OskelRelayClient::ensureGroup(QString creatorUserId, QString groupId,
                                                                                QString title)
{
    const QString group = groupId.trimmed();
    const QString creator = creatorUserId.trimmed();
    // Both ids travel in the body, so being non-blank is enough and the rule for path segments
    // does not apply. A blank title is still sent, as an empty string.
    if (group.isEmpty() || creator.isEmpty())
        co_return RelayFailureCategory::unknown;
    const Json body{{"groupId", JsonCodec::str(group)},
                    {"title", JsonCodec::str(title.trimmed())},
                    {"creatorUserId", JsonCodec::str(creator)}};
    Call call{QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("groups"), QStringLiteral("ensure")}),
              JsonCodec::encode(body)};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] POST group ensure failed category=unavailable"));
    co_return co_await request<OskelGroupResponse>(std::move(call), recordReader<OskelGroupResponse>());
}

QCoro::Task<OskelRelayResult<OskelGroupResponse>> OskelRelayClient::joinGroup(QString groupId,
                                                                              std::optional<QString> inviteToken,
                                                                              std::optional<QString> title,
                                                                              QString userId)
{
    const QString group = groupId.trimmed();
    const QString user = userId.trimmed();
    const auto segment = pathSegment(group);
    if (group.isEmpty() || user.isEmpty() || !segment)
        co_return RelayFailureCategory::unknown;
    Json body{{"userId", JsonCodec::str(user)}};
    if (title && !title->trimmed().isEmpty())
        body["title"] = JsonCodec::str(title->trimmed());
    // The token goes out exactly as given, without trimming, and even when it is empty; a title is
    // trimmed and dropped when blank.
    if (inviteToken)
        body["inviteToken"] = JsonCodec::str(*inviteToken);
    Call call{QStringLiteral("POST"),
              endpoint({QStringLiteral("v1"), QStringLiteral("groups"), *segment, QStringLiteral("join")}),
              JsonCodec::encode(body)};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] POST group join failed category=unavailable"));
    // Any other 403 is an ordinary refusal; a 403 body that is not JSON is a
    // failure of the request.
    call.raises = [](const Reply &reply) -> std::exception_ptr {
        if (reply.status != 403)
            return nullptr;
        const Json json = JsonCodec::decode(reply.body);
        // The text must match exactly, including case. Any other detail returns null here and is
        // then classified by refusal like other statuses.
        const bool fresh = json.is_object() && json.contains("detail") && json["detail"].is_string()
                           && JsonCodec::toQString(json["detail"]) == QLatin1String("fresh group invitation required");
        return fresh ? std::make_exception_ptr(OskelFreshGroupInviteRequired()) : nullptr;
    };
    co_return co_await request<OskelGroupResponse>(std::move(call), recordReader<OskelGroupResponse>());
}

QCoro::Task<OskelRelayResult<QString>> OskelRelayClient::createGroupInvitation(QString groupId)
{
    static const QRegularExpression chatId(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$"));
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    // The id is matched as given, not trimmed: one with a leading space is refused without a
    // request.
    if (!chatId.match(groupId).hasMatch())
        co_return RelayFailureCategory::unknown;
    const auto segment = pathSegment(groupId);
    if (!segment)
        co_return RelayFailureCategory::unknown;
    // Nothing of an invitation is logged.
    Call call{QStringLiteral("POST"),
              endpoint({QStringLiteral("v1"), QStringLiteral("groups"), *segment, QStringLiteral("invites")}),
              QByteArrayLiteral("{}")};
    // With no failureLine set either, request writes no log line on any of its paths for this
    // call.
    call.refusalLog = RefusalLog::none;
    call.raises = [](const Reply &reply) -> std::exception_ptr {
        // Thrown as its own error, the limit does not pass through refusal, so no waiting time
        // reaches the caller.
        return reply.status == 429 ? std::make_exception_ptr(OskelGroupInviteLimit()) : nullptr;
    };
    co_return co_await request<QString>(std::move(call), [](const Reply &reply) -> std::optional<QString> {
        // Stricter than the 2xx rule in request: a 201 gets this far, but is then reported as
        // backendError.
        if (reply.status != 200)
            return std::nullopt;
        const Json json = JsonCodec::decode(reply.body);
        if (!json.is_object() || !json.contains("inviteToken") || !json["inviteToken"].is_string())
            return std::nullopt;
        const QString value = JsonCodec::toQString(json["inviteToken"]);
        if (!token.match(value).hasMatch())
            return std::nullopt;
        return value;
    });
}

// Returns a page or throws; the exception type is the caller's guide. Transient means the same
// request may work later, permanent means it is not expected to, and a rejected enrollment is
// reported apart from both.
QCoro::Task<OskelMailboxFetch> OskelRelayClient::fetchMailbox(QString mailboxId, int limit)
{
    const auto segment = pathSegment(mailboxId);
    // No path can be built for such an id, so asking again could not help.
    if (!segment)
        throw OskelMailboxPermanentFailure();
    Call call{QStringLiteral("GET"),
              endpoint({QStringLiteral("v1"), QStringLiteral("mailboxes"), *segment},
                       QStringLiteral("limit=") + QString::number(limit))};
    call.cap = kMailboxBodyCap;
    // Bytes that are not UTF-8 are left for the reader below to judge, rather than failing inside
    // exchange.
    call.checkText = false;
    // A 2xx body that is no page of this mailbox (not UTF-8, not JSON, not
    // the page's shape) is a garbled answer: asked again after a back-off.
    OskelRelayResult<OskelMailboxFetch> page = co_await request<OskelMailboxFetch>(
        std::move(call), [mailboxId](const Reply &reply) -> std::optional<OskelMailboxFetch> {
            // Swallowing the error leaves the failure without a cause, so it reaches the switch
            // below as backendError and counts as transient. Let out, a parse error would arrive
            // with a cause and end as permanent in the last catch.
            try {
                if (const auto json = jsonObject(reply.body))
                    return OskelMailboxFetch::fromJson(*json, mailboxId);
            } catch (...) {
            }
            return std::nullopt;
        });
    if (page)
        co_return std::move(page).value();
    const OskelRelayFailure &failure = page.failure();
    // A cause means that the exchange itself broke off, and its type says more than the category:
    // a failed session refresh and an unknown error are both backendError, yet the first is worth
    // retrying and the second is not.
    if (failure.cause) {
        try {
            std::rethrow_exception(failure.cause);
        } catch (const RelayEnrollmentRejected &) {
            throw;
        } catch (const TimeoutError &) {
            throw OskelMailboxTransientFailure();
        } catch (const HttpTransportError &) {
            throw OskelMailboxTransientFailure();
        } catch (const RelayAuthenticationUnavailable &) {
            // The session could not be refreshed now ("try again later"): a
            // network blip, not a reason to stop polling until the user acts.
            throw OskelMailboxTransientFailure();
        } catch (...) {
            throw OskelMailboxPermanentFailure();
        }
    }
    // From here on the relay did answer, so the category alone decides.
    switch (failure.category) {
    case RelayFailureCategory::unauthorized:
        throw RelayEnrollmentRejected();
    case RelayFailureCategory::rateLimited:
        // The one transient failure here that hands on a waiting time, which is empty if none
        // could be read from the reply.
        throw OskelMailboxTransientFailure(failure.retryAfterMs);
    case RelayFailureCategory::networkError: // a refusal of a reused proof
    case RelayFailureCategory::timeout:
    case RelayFailureCategory::backendError: // 5xx, or a garbled page
        throw OskelMailboxTransientFailure();
    default:
        // Refusals that repeating the same request would not change end here, for example a 404 or
        // a 413.
        throw OskelMailboxPermanentFailure();
    }
}

QCoro::Task<OskelRelayResult<OskelRelayDone>> OskelRelayClient::ackMailbox(QString mailboxId, QStringList envelopeIds)
{
    // With nothing to acknowledge the call succeeds without a request, before the mailbox id is
    // even looked at.
    if (envelopeIds.isEmpty())
        co_return OskelRelayDone{};
    const auto segment = pathSegment(mailboxId);
    if (!segment)
        co_return RelayFailureCategory::unknown;
    Json ids = Json::array();
    for (const QString &id : envelopeIds)
        ids.push_back(JsonCodec::str(id));
    const Json body{{"envelopeIds", std::move(ids)}};
    Call call{QStringLiteral("POST"),
              endpoint({QStringLiteral("v1"), QStringLiteral("mailboxes"), *segment, QStringLiteral("ack")}),
              JsonCodec::encode(body)};
    call.failureLine = fixedLine(QStringLiteral("[OskelRelay] POST /v1/mailboxes/ack failed category=unavailable"));
    const qint64 sent = envelopeIds.size();
    co_return co_await request<OskelRelayDone>(std::move(call), [sent](const Reply &reply) -> std::optional<OskelRelayDone> {
        // A 2xx status is not enough: the body is also judged against the number of ids sent,
        // counted with repeats, so "a", "a", "b" counts as 3. A body that does not pass becomes
        // backendError.
        if (!isSuccessfulMailboxAck(JsonCodec::decode(reply.body), sent))
            return std::nullopt;
        return OskelRelayDone{};
    });
}

QCoro::Task<OskelRelayResult<QList<Json>>> OskelRelayClient::fetchIceServers()
{
    Call call{QStringLiteral("GET"), endpoint({QStringLiteral("turn"), QStringLiteral("credentials")})};
    // This form of the log line gives the size of a refused answer, not its contents.
    call.refusalLog = RefusalLog::turn;
    call.failureLine = fixedLine(QStringLiteral("[Relay] GET TURN credentials failed category=unavailable"));
    co_return co_await request<QList<Json>>(std::move(call), [](const Reply &reply) -> std::optional<QList<Json>> {
        const auto json = jsonObject(reply.body);
        if (!json)
            return std::nullopt;
        // An answer without a usable server is still a success, with an empty list, so callers
        // must be ready for that.
        return iceServersOf(*json);
    });
}
