/*
 * Creates contact invites at the relay and resolves invite tokens back into contact details, with
 * one JSON POST for each request. The public methods hand over to static coroutines on Shared,
 * which send through post(), check the reply and turn each failure into an empty result plus a log
 * line. A failed creation or enrollment also leaves its category in lastCreateFailure, which
 * createWithEnrollment() reads to decide on a second attempt, so every failing path of a creation
 * has to record one. Resolving leaves that field alone.
 */
#include "core/oskel/contact_invite_client.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_errors.h"
#include "core/relay/relay_auth_service.h"
#include "core/oskel/contact_link.h"

#include <QRegularExpression>
#include <limits>

namespace {

using Category = ContactInviteFailureCategory;

const QString kCreatePath = QStringLiteral("/v1/contact-invites");
const QString kResolvePath = QStringLiteral("/v1/contact-invites/resolve");
const QString kTag = QStringLiteral("[ContactInvite] ");

// A reply field of a JSON type the reply must not have: the request failed
// as a whole.
class ReplyShapeError : public OskelError
{
public:
    ReplyShapeError() : OskelError(QStringLiteral("Unexpected contact-seal reply field.")) { }
};

// What post() hands back once the whole body has been read; a request that failed on the way
// throws instead, so a status of 0 is not passed on as a reply.
struct Reply
{
    int status = 0;
    QByteArray body;
};

void log(const QString &line)
{
    OskelLog::debugLine(OskelLog::Area::Main, line);
}

// An optional text member: absent or null is empty, a string is itself, any
// other type fails the reply.
QString textMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QString();
    if (!it->is_string())
        throw ReplyShapeError();
    return JsonCodec::toQString(*it);
}

// A date-time in one of the ISO-8601 forms, in local time; nothing for
// anything else.
std::optional<Timestamp> parseDate(const Json *value)
{
    if (!value || value->is_null())
        return std::nullopt;
    // A value that is not a string is tried as its JSON text, so the number 2025 is parsed as
    // "2025". Whether that counts as a date is left to tryParse().
    const QString text = (value->is_string() ? JsonCodec::toQString(*value) : JsonCodec::encodeToString(*value)).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const auto parsed = Timestamp::tryParse(text);
    if (!parsed)
        return std::nullopt;
    return parsed->toLocal();
}

const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only a JSON integer that fits qint64 counts: 7 gives 7, while 7.5, "7", null or a missing member
// give nothing. None of these fails the reply, unlike a wrong type in textMember().
std::optional<qint64> integerMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // Unsigned values are checked before the cast: 9223372036854775807 still fits, while one more
    // would turn negative and is dropped.
    if (value->is_number_unsigned()) {
        if (value->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(value->get<quint64>());
    }
    return value->get<qint64>();
}

// Sorts a caught exception by rethrowing it into typed handlers. ReplyShapeError has no handler of
// its own here, so a creation that fails on a wrongly typed field is recorded as unknown, while
// resolve() catches that type itself.
Category categoryOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RelayAuthenticationUnavailable &) {
        return Category::authenticationUnavailable;
    } catch (const RelayEnrollmentRejected &) {
        return Category::enrollmentRequired;
    } catch (const RelayEnrollmentRequired &) {
        return Category::enrollmentRequired;
    } catch (const HttpTransportError &failure) {
        // TLS is asked about first, so a failure that is both a TLS and a socket failure counts as
        // tlsFailure.
        if (failure.isTlsFailure())
            return Category::tlsFailure;
        return failure.isSocketFailure() ? Category::networkError : Category::unknown;
    } catch (const TimeoutError &) {
        return Category::timeout;
    } catch (const FormatError &) {
        return Category::parseError;
    } catch (...) {
        return Category::unknown;
    }
}

// A key as it may stand in a log line: kept when it is a plain word, else
// reduced to the log's safe form.
QString loggableKey(const QString &key)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    return plain.match(key).hasMatch() ? key : OskelLog::safe(key);
}

// Picks the member names of a reply that may be logged; values are not touched. "token" and "url"
// are matched as whole names, "secret" and "key" anywhere in the name, all without regard to case:
// "apiKey" is dropped, "error" stays.
QStringList safeBodyKeysFromKeys(const QStringList &keys)
{
    QStringList kept;
    for (const QString &key : keys) {
        const QString lower = key.toLower();
        if (lower == QLatin1String("token") || lower == QLatin1String("url") || lower.contains(QLatin1String("secret"))
            || lower.contains(QLatin1String("key")))
            continue;
        kept.append(loggableKey(key));
        // Counts the names kept, not those looked at, so dropped names do not use up the limit.
        if (kept.size() == ContactInviteClient::kMaxLoggedBodyKeys)
            break;
    }
    return kept;
}

QStringList objectKeys(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    return keys;
}

QCoro::Task<std::shared_ptr<OskelHttpResponse>> sendRequest(std::shared_ptr<OskelHttpClient> client,
                                                            std::shared_ptr<OskelHttpRequest> request)
{
    // The client's share keeps it alive while a late reply still arrives
    // after the deadline has given up on it.
    Q_UNUSED(client);
    co_return co_await request->close();
}

} // namespace

// State shared between the client object and its running requests. The coroutines hold it through
// `self`, so a request under way can finish after the ContactInviteClient is gone.
struct ContactInviteClient::Shared
{
    QUrl baseUri;
    Opener opener;
    ClientFactory clients;
    Enrollment enrollment;
    Clock clock;
    std::optional<Category> lastCreateFailure;

    QUrl endpoint(const QString &path) const
    {
        QUrl uri = baseUri;
        QString basePath = uri.path();
        // The paths appended here begin with a slash, so one at the end of the base is cut:
        // "/relay/" gives "/relay/v1/contact-invites", and a bare "/" gives "/v1/contact-invites".
        if (basePath.endsWith(u'/'))
            basePath.chop(1);
        uri.setPath(basePath + path);
        return uri;
    }

    // One POST: a client of its own, opened and authorised, the JSON body,
    // the reply's head within 18 s and its body within 18 s more. The client
    // is force-closed on every path. `attached` turns true once the request
    // was handed back with its authorisation headers.
    static QCoro::Task<Reply> post(std::shared_ptr<Shared> self, QUrl uri, QByteArray body,
                                   std::shared_ptr<bool> attached)
    {
        // Stands outside the try: when the factory throws there is no client to close, and the
        // exception goes straight to the caller with `attached` still false.
        std::shared_ptr<OskelHttpClient> client = self->clients(uri);
        std::exception_ptr error;
        Reply reply;
        try {
            // If opening throws, `attached` stays false, which lets create() log whether the
            // failure came before or after authorisation. The time spent here counts towards
            // neither of the two deadlines below.
            std::shared_ptr<OskelHttpRequest> request = co_await self->opener(*client, QStringLiteral("POST"), uri);
            *attached = true;
            request->setHeader("Content-Type", "application/json; charset=utf-8");
            request->write(body);
            std::shared_ptr<OskelHttpResponse> response = co_await Async::withDeadline(
                sendRequest(client, request), kResponseWaitMs, QStringLiteral("Contact-seal reply deadline exceeded."));
            reply.status = response->statusCode();
            reply.body = co_await OskelHttpTransport::readUtf8BoundedBytes(response, kBodyCap, kBodyWaitMs);
        } catch (...) {
            // Held rather than passed on at once, so that success and failure both reach the close
            // below before the caller learns of the error.
            error = std::current_exception();
        }
        client->close(true);
        if (error)
            std::rethrow_exception(error);
        co_return reply;
    }

    // Records the category for lastCreateFailure() and writes one log line. Of the address only
    // scheme, host and path go into the line, so a query or user info is left out.
    void markCreateFailure(Category category, const std::optional<QUrl> &uri = std::nullopt,
                           std::optional<int> status = std::nullopt, const QStringList &bodyKeys = {},
                           bool authHeaderAttached = false)
    {
        lastCreateFailure = category;
        QString scheme;
        QString host;
        QString path = kCreatePath;
        if (uri) {
            scheme = uri->scheme();
            host = uri->host();
            path = uri->path();
        } else {
            // Failures before a request address exists, such as a blank user id or a failed
            // enrollment, are logged with the configured base instead. If that does not parse
            // strictly, scheme and host stay empty in the line.
            const QUrl configured(baseUri.toString().trimmed(), QUrl::StrictMode);
            if (configured.isValid()) {
                scheme = configured.scheme();
                host = configured.host();
            }
        }
        log(kTag + QStringLiteral("create failed category=") + ContactInviteFailureCategoryLabel::logLabel(category)
            + QStringLiteral(" status=") + (status ? QString::number(*status) : QStringLiteral("none"))
            + QStringLiteral(" scheme=") + scheme + QStringLiteral(" host=") + host + QStringLiteral(" path=") + path
            + QStringLiteral(" device_auth_attached=") + (authHeaderAttached ? QStringLiteral("true") : QStringLiteral("false"))
            + QStringLiteral(" tls_policy=platform_pki body_keys=")
            + (bodyKeys.isEmpty() ? QStringLiteral("none") : bodyKeys.join(u',')));
    }

    // The reply object of a creation; nothing unless its token is not blank,
    // its url is a safe short link naming that very token and its expiry
    // parses. A token or url of another type than text fails the reply.
    static std::optional<ContactInvite> inviteFromJson(const Json &object)
    {
        const QString token = textMember(object, "token").trimmed();
        const QString url = textMember(object, "url").trimmed();
        // The token taken from the link is optional, and an empty optional differs from any text,
        // so a link without a token is refused by the same comparison as one naming another token.
        if (token.isEmpty() || !isSafeProfileInviteLink(url) || shortContactInviteTokenFromLink(url) != token)
            return std::nullopt;
        const auto expiresAt = parseDate(member(object, "expiresAt"));
        if (!expiresAt)
            return std::nullopt;
        return ContactInvite{token, url, *expiresAt};
    }

    // Checks in order the status, the JSON, its outer type and the invite's fields, and records a
    // category at the first check that fails. A field of the wrong type throws out of here
    // instead, and create() records that failure.
    std::optional<ContactInvite> inviteFromCreateResponse(int status, const QByteArray &body, bool authHeaderAttached,
                                                          const QUrl &uri)
    {
        if (status < 200 || status > 299) {
            // 401 and 403 depend on whether authorisation was sent, 429 has its own category, and
            // everything else outside 200 to 299 is a backend error: 503 is one, and so is a
            // redirect such as 302.
            const Category category = (status == 401 || status == 403)
                                          ? (authHeaderAttached ? Category::unauthorized : Category::missingAuth)
                                      : status == 429 ? Category::rateLimited
                                                      : Category::backendError;
            markCreateFailure(category, uri, status, ContactInviteClient::safeBodyKeys(body), authHeaderAttached);
            return std::nullopt;
        }
        Json json;
        try {
            json = JsonCodec::decode(body);
        } catch (...) {
            // No body keys are passed, as there is no object to read them from.
            markCreateFailure(Category::parseError, uri, status, {}, authHeaderAttached);
            return std::nullopt;
        }
        if (!json.is_object()) {
            markCreateFailure(Category::badResponseShape, uri, status, {}, authHeaderAttached);
            return std::nullopt;
        }
        if (auto invite = inviteFromJson(json)) {
            // Only a valid invite clears the last failure; until then the category of the latest
            // failed attempt stays readable.
            lastCreateFailure.reset();
            return invite;
        }
        // The object was readable but not a usable invite, so the names of its members are logged
        // to show what the relay sent instead.
        markCreateFailure(Category::badResponseShape, uri, status, safeBodyKeysFromKeys(objectKeys(json)),
                          authHeaderAttached);
        return std::nullopt;
    }

    static QCoro::Task<std::optional<ContactInvite>> create(std::shared_ptr<Shared> self, QString userId,
                                                            QString displayName, std::optional<qint64> deviceId)
    {
        // A blank user id ends here without a request.
        const QString user = userId.trimmed();
        if (user.isEmpty()) {
            self->markCreateFailure(Category::missingIdentity);
            co_return std::nullopt;
        }
        Json body = Json::object();
        body["userId"] = JsonCodec::str(user);
        body["displayName"] = JsonCodec::str(displayName.trimmed());
        // Only a positive id is sent; for a missing, zero or negative one the member is left out
        // altogether rather than sent as null.
        if (deviceId && *deviceId > 0)
            body["deviceId"] = *deviceId;
        body["ttlHours"] = kTtlHours;
        const QUrl uri = self->endpoint(kCreatePath);
        auto attached = std::make_shared<bool>(false);
        std::exception_ptr error;
        Reply reply;
        try {
            reply = co_await post(self, uri, JsonCodec::encode(body), attached);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            try {
                // post() returns normally only after the opener handed back the request, so the
                // authorisation flag is simply true here. The try is needed for the
                // ReplyShapeError that textMember() may throw.
                co_return self->inviteFromCreateResponse(reply.status, reply.body, true, uri);
            } catch (...) {
                error = std::current_exception();
            }
        }
        // A failure on the way (or a reply field of a wrong type) is logged
        // without a status.
        self->markCreateFailure(categoryOf(error), uri, std::nullopt, {}, *attached);
        co_return std::nullopt;
    }

    // Makes sure this device is enrolled, after dropping the stored session
    // when `force`; a failure is recorded as a creation failure.
    static QCoro::Task<bool> ensureEnrollment(std::shared_ptr<Shared> self, bool force)
    {
        std::exception_ptr error;
        try {
            if (force)
                co_await self->enrollment.requireReEnrollment();
            // Has to follow the drop above: with `force`, this call must not find the old session
            // still stored.
            co_await self->enrollment.ensure();
        } catch (...) {
            error = std::current_exception();
        }
        if (!error)
            co_return true;
        // No address is passed, so the log line falls back to the configured base and the creation
        // path.
        self->markCreateFailure(categoryOf(error));
        co_return false;
    }

    // The reply object of a resolution; nothing unless its contact id is not
    // blank and its expiry parses. A contact id, name or fingerprint of
    // another type than text fails the reply.
    static std::optional<ContactInviteResolution> resolutionFromJson(const Json &object)
    {
        const QString contactId = textMember(object, "contactId").trimmed();
        const QString displayName = textMember(object, "displayName").trimmed();
        const QString fingerprint = textMember(object, "tokenFingerprint").trimmed();
        if (contactId.isEmpty())
            return std::nullopt;
        const auto expiresAt = parseDate(member(object, "expiresAt"));
        if (!expiresAt)
            return std::nullopt;
        // The relay sends a single id, which serves as both contact id and user id. A missing or
        // unusable device id leaves that field empty without refusing the resolution.
        ParsedContactLink link;
        link.contactId = contactId;
        link.displayName = displayName;
        link.userId = contactId;
        link.deviceId = integerMember(object, "deviceId");
        link.expiresAt = *expiresAt;
        return ContactInviteResolution{fingerprint, ProfileQrPayload(std::move(link)), *expiresAt};
    }

    // Same course as create(), but failures are only logged and lastCreateFailure stays as it was.
    // A blank token gives nothing without a request. The expiry has to parse but is not compared
    // with the clock; resolveLink() does that.
    static QCoro::Task<std::optional<ContactInviteResolution>> resolve(std::shared_ptr<Shared> self, QString token)
    {
        const QString trimmed = token.trimmed();
        if (trimmed.isEmpty())
            co_return std::nullopt;
        const QUrl uri = self->endpoint(kResolvePath);
        std::exception_ptr error;
        Reply reply;
        Json body = Json::object();
        body["token"] = JsonCodec::str(trimmed);
        try {
            // The flag is thrown away, since resolution failures are logged without the
            // authorisation state.
            reply = co_await post(self, uri, JsonCodec::encode(body), std::make_shared<bool>(false));
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            if (reply.status < 200 || reply.status > 299) {
                log(kTag + QStringLiteral("resolve failed status=") + QString::number(reply.status)
                    + QStringLiteral(" path=") + uri.path());
                co_return std::nullopt;
            }
            // A reply that decodes to something other than an object gives nothing and no log
            // line. A wrongly typed field is logged as a bad shape, and any other exception goes
            // on to categoryOf() below.
            try {
                const Json json = JsonCodec::decode(reply.body);
                if (!json.is_object())
                    co_return std::nullopt;
                co_return resolutionFromJson(json);
            } catch (const ReplyShapeError &) {
                log(kTag + QStringLiteral("resolve failed category=")
                    + ContactInviteFailureCategoryLabel::logLabel(Category::badResponseShape));
                co_return std::nullopt;
            } catch (...) {
                error = std::current_exception();
            }
        }
        // The error's own text may quote the reply: only its category is
        // logged.
        log(kTag + QStringLiteral("resolve failed category=") + ContactInviteFailureCategoryLabel::logLabel(categoryOf(error)));
        co_return std::nullopt;
    }
};

// Fixed words for log lines. The switch has no default, so a compiler that checks enum switches
// can point out a category added without a label; unknown and out-of-range values share the last
// return.
QString ContactInviteFailureCategoryLabel::logLabel(ContactInviteFailureCategory category)
{
    switch (category) {
    case Category::missingIdentity:
        return QStringLiteral("missing_identity");
    case Category::missingAuth:
        return QStringLiteral("missing_auth");
    case Category::enrollmentRequired:
        return QStringLiteral("enrollment_required");
    case Category::authenticationUnavailable:
        return QStringLiteral("authentication_unavailable");
    case Category::unauthorized:
        return QStringLiteral("unauthorized");
    case Category::rateLimited:
        return QStringLiteral("rate_limited");
    case Category::networkError:
        return QStringLiteral("network_error");
    case Category::tlsFailure:
        return QStringLiteral("tls_failure");
    case Category::timeout:
        return QStringLiteral("timeout");
    case Category::backendError:
        return QStringLiteral("backend_error");
    case Category::badResponseShape:
        return QStringLiteral("bad_response_shape");
    case Category::parseError:
        return QStringLiteral("parse_error");
    case Category::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// The text depends on the category alone, so nothing from an exception or a reply can reach the
// user through it. Some categories share a text here although their log labels differ, so the log
// tells more than the message.
QString ContactInviteFailureCategoryLabel::safeUserMessage(ContactInviteFailureCategory category)
{
    switch (category) {
    case Category::missingIdentity:
        return QStringLiteral("Finish creating your Oskel profile, then retry.");
    case Category::missingAuth:
    case Category::enrollmentRequired:
        return QStringLiteral("This Oskel identity could not be verified. Restore the correct encrypted backup or contact support.");
    case Category::authenticationUnavailable:
        return QStringLiteral("Secure relay authentication is temporarily unavailable. Check your connection and retry.");
    case Category::unauthorized:
        return QStringLiteral("This device\u2019s relay authorization was rejected. Check your connection and retry; if it "
                              "continues, contact support.");
    case Category::rateLimited:
        return QStringLiteral("Too many contact seals were requested. Wait a while, then retry.");
    case Category::networkError:
        return QStringLiteral("The relay could not be reached. Check your connection and retry.");
    case Category::tlsFailure:
        return QStringLiteral("A secure connection to the relay could not be verified. Retry later.");
    case Category::timeout:
        return QStringLiteral("The relay did not respond in time. Retry.");
    case Category::backendError:
        return QStringLiteral("The relay could not create a contact seal. Retry later.");
    case Category::badResponseShape:
    case Category::parseError:
        return QStringLiteral("The relay returned an invalid contact-seal response. Retry later.");
    case Category::unknown:
        break;
    }
    return QStringLiteral("Contact seal creation failed unexpectedly. Check your connection and retry; if it continues, "
                          "contact support.");
}

// Wires the client to the real transport, enrollment service and clock; the other constructor
// takes these as functions. The lambdas capture `transport` and `auth` by reference and live in
// Shared, so both must outlive not only this object but also its requests under way.
ContactInviteClient::ContactInviteClient(OskelHttpTransport &transport, RelayAuthService &auth)
    : ContactInviteClient(
          OskelTransportPolicy::relayBaseUri(),
          [&transport](OskelHttpClient &client, QString method, QUrl uri) {
              return transport.openRelay(client, std::move(method), std::move(uri));
          },
          [](const QUrl &uri) {
              // Runs before a client is made. If it throws, post() ends before anything is opened,
              // and create() or resolve() turns the exception into a category.
              OskelTransportPolicy::validateRelayHttp(uri);
              return OskelHttpTransport::newRelayHttpClient(uri);
          },
          Enrollment{[&auth] { return auth.ensureRelayEnrollment(); }, [&auth] { return auth.requireReEnrollment(); }},
          [] { return Timestamp::now(); })
{
}

ContactInviteClient::ContactInviteClient(QUrl baseUri, Opener opener, ClientFactory clients, Enrollment enrollment,
                                         Clock clock)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->baseUri = std::move(baseUri);
    m_shared->opener = std::move(opener);
    m_shared->clients = std::move(clients);
    m_shared->enrollment = std::move(enrollment);
    m_shared->clock = std::move(clock);
}

// Empty before the first failure and after a successful creation. A failed enrollment shows up
// here too, as createWithEnrollment() records it in the same field.
std::optional<ContactInviteFailureCategory> ContactInviteClient::lastCreateFailure() const
{
    return m_shared->lastCreateFailure;
}

// Also used on error replies, whose body may not be JSON at all: whatever cannot be read as an
// object gives an empty list rather than an exception, so logging a failure cannot itself fail on
// the body.
QStringList ContactInviteClient::safeBodyKeys(const QByteArray &body)
{
    try {
        const Json json = JsonCodec::decode(body);
        if (!json.is_object())
            return {};
        return safeBodyKeysFromKeys(objectKeys(json));
    } catch (...) {
        return {};
    }
}

QCoro::Task<std::optional<ContactInvite>> ContactInviteClient::create(QString userId, QString displayName,
                                                                      std::optional<qint64> deviceId)
{
    return Shared::create(m_shared, std::move(userId), std::move(displayName), deviceId);
}

// Enrolls, creates, and tries once more if the relay refused the device. A 401 is recorded as
// unauthorized, so the stored session is dropped, the device enrolls again and a second creation
// follows; a 429 ends after the first. No call sends more than two creation requests.
QCoro::Task<std::optional<ContactInvite>> ContactInviteClient::createWithEnrollment(QString userId,
                                                                                    QString displayName,
                                                                                    std::optional<qint64> deviceId)
{
    // A local share, because this object may be destroyed while the coroutine waits; nothing after
    // the first co_await may touch a member.
    const std::shared_ptr<Shared> self = m_shared;
    if (!co_await Shared::ensureEnrollment(self, false))
        co_return std::nullopt;
    // The arguments are copied, not moved, since the second attempt below needs them again.
    auto invite = co_await Shared::create(self, userId, displayName, deviceId);
    if (invite)
        co_return invite;
    // Reads the category that the failed creation above has just recorded. Only these two can be
    // cured by a new enrollment; for the others a repeat would just send the same request again.
    if (self->lastCreateFailure != Category::enrollmentRequired && self->lastCreateFailure != Category::unauthorized)
        co_return std::nullopt;
    if (!co_await Shared::ensureEnrollment(self, true))
        co_return std::nullopt;
    co_return co_await Shared::create(self, userId, displayName, deviceId);
}

QCoro::Task<std::optional<ContactInviteResolution>> ContactInviteClient::resolve(QString token)
{
    return Shared::resolve(m_shared, std::move(token));
}

// Takes the token from a short link, resolves it, refuses an expired result and returns a payload
// marked as resolved by the relay. Text that is not a short link gives nothing without a request.
QCoro::Task<std::optional<ContactInviteResolution>> ContactInviteClient::resolveLink(QString link)
{
    const std::shared_ptr<Shared> self = m_shared;
    const auto token = shortContactInviteTokenFromLink(link);
    if (!token)
        co_return std::nullopt;
    const auto resolved = co_await Shared::resolve(self, *token);
    // The expiry must lie after the present moment, so an invite expiring exactly now is already
    // refused.
    if (!resolved || !resolved->expiresAt.isAfter(self->clock()))
        co_return std::nullopt;
    const ParsedContactLink &from = resolved->payload.link();
    // Built afresh, field by field, so a field added to ParsedContactLink does not carry over
    // until it is copied here as well.
    ParsedContactLink marked;
    marked.contactId = from.contactId;
    marked.displayName = from.displayName;
    marked.userId = from.userId;
    marked.deviceId = from.deviceId;
    marked.expiresAt = resolved->expiresAt;
    marked.relayResolved = true;
    // The short-link check let through no fragment but "ok1." and 43
    // characters.
    const QString trimmed = link.trimmed();
    const qsizetype hash = trimmed.indexOf(u'#');
    // Skips "#" and the four characters of "ok1.": with the hash at index 20 the prefix fills 21
    // to 24, and the commitment runs from 25 to 67. A link without a fragment leaves
    // expectedCommitment as it was constructed.
    if (hash >= 0 && hash + 1 < trimmed.size())
        marked.expectedCommitment = trimmed.mid(hash + 5);
    co_return ContactInviteResolution{resolved->tokenFingerprint, ProfileQrPayload(std::move(marked)),
                                      resolved->expiresAt};
}
