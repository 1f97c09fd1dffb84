#include "devtool.h"
#include "devtool_host.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "core/relay/relay_auth_errors.h"
#include "features/identity/identity_store.h"

// Device registration and the relay's mailbox, through the application's own
// stores and relay client.
namespace {

// The stores these subcommands use, loaded as the start-up loads them: the
// storage root, the local identity (made on the first run, as at a first
// start) and the device registration.
QCoro::Task<void> openRegistration(bool createIdentity)
{
    co_await Devtool::openStorage();
    co_await Devtool::context().identityStore().init(!createIdentity);
    co_await Devtool::context().oskelStore().init(!createIdentity);
}

Json optionalInteger(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json();
}

// register: registers the device and refreshes its pre-keys when due;
// {"userId", "deviceId", "mailboxId", "lastPreKeyUploadAtMs"}.
const Devtool::Registration registerDevice("register", "register", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("register"));
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    co_await openRegistration(true);
    OskelStore &store = Devtool::context().oskelStore();
    co_await store.bootstrap();
    if (!store.hasRegistration()) {
        // No key, no request: say so rather than blame the relay.
        if (!host.keyStore->hasKey() && !host.keyStore->failure().isEmpty())
            throw StateError(QStringLiteral("The device key is unavailable: ") + host.keyStore->failure());
        throw StateError(QStringLiteral("The relay did not register this device."));
    }
    Json out = Json::object();
    out["userId"] = JsonCodec::str(store.localAddress()->userId);
    out["deviceId"] = *store.deviceId();
    out["mailboxId"] = JsonCodec::str(store.deviceMailboxId());
    out["lastPreKeyUploadAtMs"] = optionalInteger(store.lastPreKeyUploadAtMs());
    co_return out;
});

// mailbox-fetch [--ack]: one page (at most 50) of this device's mailbox,
// {"page": <page plus "droppedCount">} or {"failure", "retryAfterMs"};
// with --ack the page is acknowledged ("acked").
const Devtool::Registration mailboxFetch(
    "mailbox-fetch", "mailbox-fetch [--ack]", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() > 1 || (args.size() == 1 && args.at(0) != QLatin1String("--ack")))
            Devtool::throwUsage(QStringLiteral("mailbox-fetch [--ack]"));
        const bool ack = !args.isEmpty();
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        co_await openRegistration(false);
        const QString mailboxId = Devtool::context().oskelStore().deviceMailboxId();
        if (mailboxId.isEmpty())
            throw StateError(QStringLiteral("This device has no relay mailbox yet."));
        OskelRelayClient &relay = Devtool::context().oskelRelayClient();
        Json out = Json::object();
        std::optional<OskelMailboxFetch> page;
        try {
            page = co_await relay.fetchMailbox(mailboxId, 50);
        } catch (const OskelMailboxTransientFailure &failure) {
            out["failure"] = "transient";
            out["retryAfterMs"] = optionalInteger(failure.retryAfterMs);
        } catch (const OskelMailboxPermanentFailure &) {
            out["failure"] = "permanent";
            out["retryAfterMs"] = Json();
        } catch (const RelayEnrollmentRejected &) {
            out["failure"] = "enrollmentRejected";
            out["retryAfterMs"] = Json();
        }
        if (!page)
            co_return out;
        Json pageJson = page->toJson();
        pageJson["droppedCount"] = page->droppedCount;
        out["page"] = std::move(pageJson);
        if (ack) {
            QStringList ids;
            for (const OskelInboundEnvelope &envelope : page->envelopes)
                ids.append(envelope.envelopeId);
            out["acked"] = (co_await relay.ackMailbox(mailboxId, ids)).ok();
        }
        co_return out;
    });

// turn-servers: {"iceServers"} as the relay offers them for calls.
const Devtool::Registration turnServers("turn-servers", "turn-servers", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("turn-servers"));
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    co_await openRegistration(false);
    const QList<Json> offered = (co_await Devtool::context().oskelRelayClient().fetchIceServers()).valueOr({});
    Json servers = Json::array();
    for (const Json &server : offered)
        servers.push_back(server);
    co_return Json{{"iceServers", std::move(servers)}};
});

} // namespace
