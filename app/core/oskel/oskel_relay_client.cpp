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
        const QString text = detail.is_string() ? JsonCodec::toQString(detail)
                                                : QString::fromStdString(detail.dump());
        return text.toLower();
    } catch (...) {
        return {};
    }
}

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
    return (value.is_string() ? JsonCodec::toQString(value) : QString::fromStdString(value.dump())).trimmed();
}

Json urlList(const Json &value)
{
    if (value.is_string())
        return Json::array({value});
    if (value.is_array())
        return value;
    return Json::array();
}

} // namespace

OskelRelayClient::OskelRelayClient(OskelHttpTransport &transport)
    : OskelRelayClient(
          OskelTransportPolicy::relayBaseUri(),
          [&transport](OskelHttpClient &client, QString method, QUrl uri) {
              return transport.openRelay(client, std::move(method), std::move(uri));
          },
          [](const QUrl &uri) {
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
    if (id == QLatin1String(".") || id == QLatin1String(".."))
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QUrl OskelRelayClient::endpoint(const QStringList &segments, const QString &query) const
{
    QByteArray text = m_baseUri.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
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

QString OskelRelayClient::safeHttpErrorCategory(int status, const QByteArray &body)
{
    if (RelayAuthProtocol::isReusedProofRefusal(status, body))
        return QStringLiteral("network_error");
    if (status == 401 || status == 403)
        return QStringLiteral("unauthorized");
    if (status == 408)
        return QStringLiteral("timeout");
    if (status == 413)
        return QStringLiteral("invalid_envelope");
    if (status == 429)
        return QStringLiteral("rate_limited");
    if (status == 404) {
        const QString detail = safeResponseDetail(body);
        return detail.contains(QLatin1String("device")) || detail.contains(QLatin1String("recipient"))
                   ? QStringLiteral("recipient_not_found")
                   : QStringLiteral("invalid_recipient");
    }
    if (status >= 500)
        return QStringLiteral("backend_error");
    if (status < 400)
        return QStringLiteral("unknown");
    return QStringLiteral("invalid_envelope");
}

void OskelRelayClient::logNon2xx(const QString &method, int status, const QByteArray &body) const
{
    logLine(QStringLiteral("[OskelRelay] %1 request -> %2 category=%3")
                .arg(method)
                .arg(status)
                .arg(safeHttpErrorCategory(status, body)));
}

QCoro::Task<OskelRelayClient::Reply> OskelRelayClient::exchange(QString method, QUrl uri,
                                                                std::optional<QByteArray> body, qint64 cap,
                                                                bool checkText)
{
    std::unique_ptr<OskelHttpClient> client = m_clients(uri);
    try {
        auto request = co_await m_opener(*client, method, uri);
        request->setHeader("Content-Type", "application/json; charset=utf-8");
        if (body)
            request->write(*body);
        auto response = co_await Async::withDeadline(request->close(), kResponseWaitMs,
                                                     QStringLiteral("Relay response timed out."));
        Reply reply;
        reply.status = response->statusCode();
        const QByteArray retryAfter = response->header("retry-after");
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

QCoro::Task<std::optional<OskelDeviceRegistration>>
OskelRelayClient::registerDevice(std::optional<qint64> deviceId, QString deviceLabel, QString userId)
{
    Json body{{"userId", JsonCodec::str(userId)}, {"platform", "windows"}};
    if (deviceId)
        body["deviceId"] = *deviceId;
    if (!deviceLabel.trimmed().isEmpty())
        body["deviceLabel"] = JsonCodec::str(deviceLabel.trimmed());
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("devices"), QStringLiteral("register")}),
                                              JsonCodec::encode(body), kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("POST"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return std::nullopt;
        co_return OskelDeviceRegistration::fromJson(*json);
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] POST device registration failed category=unavailable"));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<OskelPreKeyUploadResult>> OskelRelayClient::uploadPreKeys(OskelPreKeyUpload upload)
{
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("prekeys"), QStringLiteral("upload")}),
                                              JsonCodec::encode(upload.toJson()), kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("POST"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return std::nullopt;
        co_return OskelPreKeyUploadResult::fromJson(*json);
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] POST prekey upload failed category=unavailable"));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<OskelDevicesResponse>> OskelRelayClient::fetchDevices(QString userId)
{
    const QString user = userId.trimmed();
    const auto segment = pathSegment(user);
    if (user.isEmpty() || !segment)
        co_return std::nullopt;
    try {
        const Reply reply = co_await exchange(QStringLiteral("GET"), endpoint({QStringLiteral("v1"), QStringLiteral("devices"), *segment}),
                                              std::nullopt, kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("GET"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return std::nullopt;
        const OskelDevicesResponse response = OskelDevicesResponse::fromJson(*json);
        co_return OskelDirectoryValidation::devicesForUser(response, user);
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] GET devices failed category=unavailable"));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<OskelPreKeyBundle>> OskelRelayClient::fetchPreKeyBundle(OskelAddress address)
{
    const auto segment = pathSegment(address.userId);
    if (!segment)
        co_return std::nullopt;
    try {
        const Reply reply = co_await exchange(
            QStringLiteral("GET"),
            endpoint({QStringLiteral("v1"), QStringLiteral("prekeys"), *segment, QString::number(address.deviceId)}),
            std::nullopt, kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("GET"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return std::nullopt;
        const OskelPreKeyBundle bundle = OskelPreKeyBundle::fromJson(*json);
        co_return OskelDirectoryValidation::preKeyForAddress(bundle, address);
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] GET prekeys failed category=unavailable"));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<OskelSendResult>> OskelRelayClient::sendMessages(QString clientMessageId,
                                                                           QList<OskelOutboundEnvelope> messages,
                                                                           OskelAddress source)
{
    m_lastSendFailureCategory.clear();
    Json list = Json::array();
    for (const OskelOutboundEnvelope &message : messages)
        list.push_back(message.toJson());
    Json body{{"source", source.toJson()}, {"messages", std::move(list)}};
    if (!clientMessageId.trimmed().isEmpty())
        body["clientMessageId"] = JsonCodec::str(clientMessageId.trimmed());
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("messages"), QStringLiteral("send")}),
                                              JsonCodec::encode(body), kBodyCap);
        if (!is2xx(reply.status)) {
            m_lastSendFailureCategory = safeHttpErrorCategory(reply.status, reply.body);
            logNon2xx(QStringLiteral("POST"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json) {
            m_lastSendFailureCategory = QStringLiteral("backend_error");
            co_return std::nullopt;
        }
        co_return OskelSendResult::fromJson(*json);
    } catch (const TimeoutError &) {
        m_lastSendFailureCategory = QStringLiteral("timeout");
    } catch (const HttpTransportError &error) {
        if (error.isSocketFailure()) {
            m_lastSendFailureCategory = QStringLiteral("network_error");
            logLine(QStringLiteral("[OskelRelay] POST /v1/messages/send failed category=network_error error=socket"));
        } else {
            m_lastSendFailureCategory = QStringLiteral("backend_error");
            logLine(QStringLiteral("[OskelRelay] POST /v1/messages/send failed category=backend_error"));
        }
    } catch (...) {
        m_lastSendFailureCategory = QStringLiteral("backend_error");
        logLine(QStringLiteral("[OskelRelay] POST /v1/messages/send failed category=backend_error"));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<OskelGroupDevicesResponse>> OskelRelayClient::fetchGroupDevices(QString groupId)
{
    const QString group = groupId.trimmed();
    const auto segment = pathSegment(group);
    if (group.isEmpty() || !segment)
        co_return std::nullopt;
    try {
        const Reply reply = co_await exchange(QStringLiteral("GET"),
                                              endpoint({QStringLiteral("v1"), QStringLiteral("groups"), *segment, QStringLiteral("devices")}),
                                              std::nullopt, kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("GET"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return std::nullopt;
        const OskelGroupDevicesResponse response = OskelGroupDevicesResponse::fromJson(*json);
        co_return OskelDirectoryValidation::devicesForGroup(response, group);
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] GET group devices failed category=unavailable"));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<OskelGroupResponse>> OskelRelayClient::ensureGroup(QString creatorUserId, QString groupId,
                                                                             QString title)
{
    const QString group = groupId.trimmed();
    const QString creator = creatorUserId.trimmed();
    if (group.isEmpty() || creator.isEmpty())
        co_return std::nullopt;
    const Json body{{"groupId", JsonCodec::str(group)},
                    {"title", JsonCodec::str(title.trimmed())},
                    {"creatorUserId", JsonCodec::str(creator)}};
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"), endpoint({QStringLiteral("v1"), QStringLiteral("groups"), QStringLiteral("ensure")}),
                                              JsonCodec::encode(body), kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("POST"), reply.status, reply.body);
            co_return std::nullopt;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return std::nullopt;
        co_return OskelGroupResponse::fromJson(*json);
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] POST group ensure failed category=unavailable"));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<OskelGroupResponse>> OskelRelayClient::joinGroup(QString groupId,
                                                                           std::optional<QString> inviteToken,
                                                                           std::optional<QString> title, QString userId)
{
    const QString group = groupId.trimmed();
    const QString user = userId.trimmed();
    const auto segment = pathSegment(group);
    if (group.isEmpty() || user.isEmpty() || !segment)
        co_return std::nullopt;
    Json body{{"userId", JsonCodec::str(user)}};
    if (title && !title->trimmed().isEmpty())
        body["title"] = JsonCodec::str(title->trimmed());
    if (inviteToken)
        body["inviteToken"] = JsonCodec::str(*inviteToken);
    bool freshInviteRequired = false;
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"),
                                              endpoint({QStringLiteral("v1"), QStringLiteral("groups"), *segment, QStringLiteral("join")}),
                                              JsonCodec::encode(body), kBodyCap);
        if (reply.status == 403) {
            const Json json = JsonCodec::decode(reply.body);
            freshInviteRequired = json.is_object() && json.contains("detail") && json["detail"].is_string()
                                  && JsonCodec::toQString(json["detail"]) == QLatin1String("fresh group invitation required");
        }
        if (!freshInviteRequired) {
            if (!is2xx(reply.status)) {
                logNon2xx(QStringLiteral("POST"), reply.status, reply.body);
                co_return std::nullopt;
            }
            const auto json = jsonObject(reply.body);
            if (!json)
                co_return std::nullopt;
            co_return OskelGroupResponse::fromJson(*json);
        }
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] POST group join failed category=unavailable"));
        co_return std::nullopt;
    }
    throw OskelFreshGroupInviteRequired();
}

QCoro::Task<std::optional<QString>> OskelRelayClient::createGroupInvitation(QString groupId)
{
    static const QRegularExpression chatId(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$"));
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    if (!chatId.match(groupId).hasMatch())
        co_return std::nullopt;
    const auto segment = pathSegment(groupId);
    if (!segment)
        co_return std::nullopt;
    bool limited = false;
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"),
                                              endpoint({QStringLiteral("v1"), QStringLiteral("groups"), *segment, QStringLiteral("invites")}),
                                              QByteArrayLiteral("{}"), kBodyCap);
        if (reply.status == 429) {
            limited = true;
        } else {
            if (reply.status != 200)
                co_return std::nullopt;
            const Json json = JsonCodec::decode(reply.body);
            if (!json.is_object() || !json.contains("inviteToken") || !json["inviteToken"].is_string())
                co_return std::nullopt;
            const QString value = JsonCodec::toQString(json["inviteToken"]);
            if (!token.match(value).hasMatch())
                co_return std::nullopt;
            co_return value;
        }
    } catch (...) {
        co_return std::nullopt;
    }
    Q_ASSERT(limited);
    throw OskelGroupInviteLimit();
}

QCoro::Task<OskelMailboxFetch> OskelRelayClient::fetchMailbox(QString mailboxId, int limit)
{
    const auto segment = pathSegment(mailboxId);
    if (!segment)
        throw OskelMailboxPermanentFailure();
    Reply reply;
    try {
        reply = co_await exchange(QStringLiteral("GET"),
                                  endpoint({QStringLiteral("v1"), QStringLiteral("mailboxes"), *segment},
                                           QStringLiteral("limit=") + QString::number(limit)),
                                  std::nullopt, kMailboxBodyCap, /*checkText=*/false);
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
    if (!is2xx(reply.status)) {
        logNon2xx(QStringLiteral("GET"), reply.status, reply.body);
        if (RelayAuthProtocol::isReusedProofRefusal(reply.status, reply.body))
            throw OskelMailboxTransientFailure();
        if (reply.status == 401 || reply.status == 403)
            throw RelayEnrollmentRejected();
        if (reply.status == 429)
            throw OskelMailboxTransientFailure(retryAfterDelayMs(reply.retryAfter, m_clock()));
        if (reply.status == 408 || reply.status >= 500)
            throw OskelMailboxTransientFailure();
        throw OskelMailboxPermanentFailure();
    }
    // A 2xx body that is no page of this mailbox (not UTF-8, not JSON, not
    // the page's shape) is a garbled answer: asked again after a back-off.
    std::optional<OskelMailboxFetch> page;
    try {
        if (const auto json = jsonObject(reply.body))
            page = OskelMailboxFetch::fromJson(*json, mailboxId);
    } catch (...) {
    }
    if (!page)
        throw OskelMailboxTransientFailure();
    co_return std::move(*page);
}

QCoro::Task<bool> OskelRelayClient::ackMailbox(QString mailboxId, QStringList envelopeIds)
{
    if (envelopeIds.isEmpty())
        co_return true;
    const auto segment = pathSegment(mailboxId);
    if (!segment)
        co_return false;
    Json ids = Json::array();
    for (const QString &id : envelopeIds)
        ids.push_back(JsonCodec::str(id));
    const Json body{{"envelopeIds", std::move(ids)}};
    try {
        const Reply reply = co_await exchange(QStringLiteral("POST"),
                                              endpoint({QStringLiteral("v1"), QStringLiteral("mailboxes"), *segment, QStringLiteral("ack")}),
                                              JsonCodec::encode(body), kBodyCap);
        if (!is2xx(reply.status)) {
            logNon2xx(QStringLiteral("POST"), reply.status, reply.body);
            co_return false;
        }
        co_return isSuccessfulMailboxAck(JsonCodec::decode(reply.body), envelopeIds.size());
    } catch (...) {
        logLine(QStringLiteral("[OskelRelay] POST /v1/mailboxes/ack failed category=unavailable"));
        co_return false;
    }
}

QCoro::Task<QList<Json>> OskelRelayClient::fetchIceServers()
{
    QList<Json> servers;
    try {
        const Reply reply = co_await exchange(QStringLiteral("GET"), endpoint({QStringLiteral("turn"), QStringLiteral("credentials")}),
                                              std::nullopt, kBodyCap);
        if (!is2xx(reply.status)) {
            logLine(QStringLiteral("[Relay] GET request -> %1 category=http_error response_bytes=%2")
                        .arg(reply.status)
                        .arg(reply.body.size()));
            co_return servers;
        }
        const auto json = jsonObject(reply.body);
        if (!json)
            co_return servers;
        const Json *list = json->contains("iceServers") ? &(*json)["iceServers"]
                           : json->contains("ice_servers") ? &(*json)["ice_servers"]
                                                           : nullptr;
        if (!list || !list->is_array())
            co_return servers;
        for (const Json &element : *list) {
            if (!element.is_object())
                continue;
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
            if (!credential.isEmpty())
                server["credential"] = JsonCodec::str(credential);
            servers.append(server);
        }
    } catch (...) {
        logLine(QStringLiteral("[Relay] GET TURN credentials failed category=unavailable"));
        servers.clear();
    }
    co_return servers;
}
