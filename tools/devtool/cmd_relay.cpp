#include "devtool.h"
#include "devtool_host.h"
#include "devtool_storage.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_protocol.h"
#include "core/relay/relay_auth_service.h"
#include "features/identity/identity_store.h"

#include <map>

// Relay access: the transcripts and checks as functions, enrolment, and one
// authenticated request.
namespace {

QString text(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        throw ArgumentError(QStringLiteral("Missing text argument \"%1\".").arg(QString::fromLatin1(key)));
    return JsonCodec::toQString(*it);
}

qint64 integer(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer())
        throw ArgumentError(QStringLiteral("Missing integer argument \"%1\".").arg(QString::fromLatin1(key)));
    return it->get<std::int64_t>();
}

QUrl uri(const Json &args)
{
    return QUrl(text(args, "uri"), QUrl::StrictMode);
}

Json transcriptText(const QByteArray &bytes)
{
    return JsonCodec::str(QString::fromUtf8(bytes));
}

using Function = std::function<Json(const Json &args)>;

const std::map<QString, Function> &functions()
{
    static const std::map<QString, Function> table{
        {QStringLiteral("normalizedTarget"),
         [](const Json &a) { return JsonCodec::str(RelayAuthProtocol::normalizedTarget(uri(a))); }},
        {QStringLiteral("requestTranscript"),
         [](const Json &a) {
             return transcriptText(RelayAuthProtocol::requestTranscript(text(a, "accessCredential"), text(a, "method"),
                                                                        text(a, "proofId"), integer(a, "timestampMs"), uri(a)));
         }},
        {QStringLiteral("sessionTranscript"),
         [](const Json &a) {
             return transcriptText(RelayAuthProtocol::sessionTranscript(
                 text(a, "canonicalOrigin"), text(a, "challengeId"), text(a, "clientNonceB64"), integer(a, "deviceId"),
                 integer(a, "expiresAtMs"), text(a, "keyThumbprint"), text(a, "serverNonceB64"), text(a, "userId")));
         }},
        {QStringLiteral("refreshTranscript"),
         [](const Json &a) {
             return transcriptText(RelayAuthProtocol::refreshTranscript(text(a, "proofId"), text(a, "refreshCredential"),
                                                                        integer(a, "timestampMs")));
         }},
        {QStringLiteral("identityBootstrapTranscript"),
         [](const Json &a) {
             return transcriptText(RelayAuthProtocol::identityBootstrapTranscript(
                 text(a, "authKeyThumbprint"), text(a, "authPublicKeySpkiB64"), text(a, "canonicalOrigin"),
                 text(a, "challengeId"), text(a, "clientNonceB64"), integer(a, "deviceId"), integer(a, "expiresAtMs"),
                 text(a, "identityKeyThumbprint"), text(a, "identityPublicKeyB64"), text(a, "serverNonceB64"),
                 text(a, "serverPublicKeyB64"), text(a, "userId")));
         }},
        {QStringLiteral("tokenHash"),
         [](const Json &a) { return JsonCodec::str(RelayAuthProtocol::tokenHash(text(a, "credential"))); }},
        {QStringLiteral("keyThumbprint"),
         [](const Json &a) {
             return JsonCodec::str(RelayAuthProtocol::keyThumbprint(Bytes::fromBase64NonSecret(text(a, "keyB64"))));
         }},
        {QStringLiteral("validateRelayHttp"),
         [](const Json &a) {
             OskelTransportPolicy::validateRelayHttp(uri(a));
             return Json(nullptr);
         }},
        {QStringLiteral("validateExternalHttps"),
         [](const Json &a) {
             OskelTransportPolicy::validateExternalHttps(uri(a));
             return Json(nullptr);
         }},
    };
    return table;
}

// fn NAME: stdin a JSON object of the function's arguments; {"result": ...}.
const Devtool::Registration fn("fn", "fn NAME", [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 1 || !functions().count(args.first()))
        Devtool::throwUsage(QStringLiteral("fn NAME (one of: normalizedTarget, requestTranscript, sessionTranscript, "
                                           "refreshTranscript, identityBootstrapTranscript, tokenHash, keyThumbprint, "
                                           "validateRelayHttp, validateExternalHttps)"));
    const Json input = JsonCodec::decode(Devtool::readStdin());
    if (!input.is_object())
        throw ArgumentError(QStringLiteral("The arguments must be a JSON object."));
    Json out = Json::object();
    out["result"] = functions().at(args.first())(input);
    co_return out;
});

// The stores relay authentication reads: the storage root, the local
// identity as it is (never created here).
QCoro::Task<void> openRelayProfile()
{
    co_await Devtool::openStorage();
    try {
        co_await Devtool::context().identityStore().init(true);
    } catch (const StateError &) {
        // No local identity: the resolution reports it as relay
        // authentication failing.
    }
}

// relay-enroll: the single-flight resolution; {"status": <status name>}.
const Devtool::Registration enroll("relay-enroll", "relay-enroll", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("relay-enroll"));
    co_await openRelayProfile();
    Devtool::HostChannels host;
    RelayAuthService &service = Devtool::context().relayAuthService();
    co_await service.ensureRelayEnrollment();
    Json out = Json::object();
    out["status"] = JsonCodec::str(relayAuthStatusName(service.status().value()));
    co_return out;
});

// relay-request METHOD PATH: stdin an optional JSON body; one request through
// the relay transport; {"status", "body"} (the body up to 1 MiB).
const Devtool::Registration request(
    "relay-request", "relay-request METHOD PATH", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 2 || !args.at(1).startsWith(QLatin1Char('/')))
            Devtool::throwUsage(QStringLiteral("relay-request METHOD PATH"));
        const QByteArray body = Devtool::readStdin().trimmed();
        if (!body.isEmpty())
            JsonCodec::decode(body); // a body must be JSON
        co_await openRelayProfile();
        Devtool::HostChannels host;
        const QUrl url(OskelTransportPolicy::relayBaseUri().toString() + args.at(1), QUrl::StrictMode);
        if (!url.isValid())
            throw FormatError(QStringLiteral("Oskel relay URI must be absolute."));
        auto client = OskelHttpTransport::newRelayHttpClient(url);
        auto open = co_await Devtool::context().oskelHttpTransport().openRelay(*client, args.at(0), url);
        if (!body.isEmpty()) {
            open->setHeader("Content-Type", "application/json; charset=utf-8");
            open->write(body);
        }
        auto response = co_await Async::withDeadline(open->close(), OskelHttpTransport::kReadTimeoutMs,
                                                      QStringLiteral("HTTP response deadline exceeded."));
        const QString text = co_await OskelHttpTransport::readUtf8Bounded(response, 1024 * 1024);
        client->close(true);
        Json out = Json::object();
        out["status"] = response->statusCode();
        out["body"] = JsonCodec::str(text);
        co_return out;
    });

} // namespace
