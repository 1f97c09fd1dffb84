/*
 * Registers two commands that show start-up state. The first opens the storage, initialises the
 * identity store and prints the identity it then holds. The second turns its arguments into a name
 * and two flags, asks the route gate for a decision and prints the target together with the parked
 * link; it opens no storage itself.
 */
#include "devtool.h"
#include "devtool_storage.h"

#include "core/recovery/oskel_platform_storage.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/root_routes.h"
#include "state/pending_deep_link_store.h"

namespace {

// An absent text becomes null, while an empty one stays an empty string, so the output tells them
// apart.
Json optionalText(const std::optional<QString> &text)
{
    return text ? JsonCodec::str(*text) : Json(nullptr);
}

// identity-init: loads (creating on first use) the local identity under the
// storage root and prints it.
const Devtool::Registration identityInit(
    "identity-init", "identity-init", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("identity-init"));
        co_await Devtool::openStorage();
        IdentityStore &store = Devtool::context().identityStore();
        // Must finish before identity() is read below.
        co_await store.init();
        const LocalIdentity &identity = store.identity();
        Json out = Json::object();
        out["userId"] = JsonCodec::str(identity.userId);
        out["displayName"] = JsonCodec::str(identity.displayName);
        out["inviteCode"] = optionalText(identity.inviteCode);
        out["usernameCustom"] = identity.usernameCustom;
        co_return out;
    });

// route: what the root navigator opens for a route name, through the gate
// and the route table, with the lock and display-name state given.
const Devtool::Registration route(
    "route", "route NAME [--locked] [--custom-name]", [](QStringList args) -> QCoro::Task<Json> {
        const QString usage = QStringLiteral("route NAME [--locked] [--custom-name]");
        bool locked = false;
        bool customName = false;
        std::optional<QString> name;
        // Flags may stand before or after the name. The first word that is neither flag becomes
        // the name, even if it starts with dashes, and a second such word ends in the usage
        // message.
        for (const QString &arg : args) {
            if (arg == QStringLiteral("--locked"))
                locked = true;
            else if (arg == QStringLiteral("--custom-name"))
                customName = true;
            else if (!name)
                name = arg;
            else
                Devtool::throwUsage(usage);
        }
        if (!name)
            Devtool::throwUsage(usage);
        PendingDeepLinkStore &parked = Devtool::context().pendingDeepLinkStore();
        const RootRoutes::RouteTarget target = RootRoutes::gate(name, locked, customName, parked);
        Json out = Json::object();
        out["screen"] = JsonCodec::str(RootRoutes::screenClassName(target.screen));
        out["routeName"] = optionalText(target.routeName);
        // Read after gate(), which was given this store, so it shows what is parked once the
        // decision is made.
        out["parked"] = optionalText(parked.peek());
        out["prefill"] = optionalText(target.argument);
        co_return out;
    });

} // namespace
