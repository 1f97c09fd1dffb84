#include "devtool.h"
#include "devtool_host.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_service.h"
#include "features/identity/identity_store.h"

// Relay access: enrolment, and one authenticated request.
namespace {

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
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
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
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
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
