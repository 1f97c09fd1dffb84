#include "devtool.h"
#include "devtool_host.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "features/identity/identity_store.h"
#include "core/oskel/contact_invite_client.h"
#include "core/oskel/direct_device_approval.h"
#include "main/app_context.h"

// Contact seals through the relay: create this user's seal, resolve one.
namespace {

const QString kUsage = QStringLiteral("contact-seal create USER_ID NAME [--device N] | contact-seal resolve TOKEN_OR_LINK");

// The stores relay authentication reads: the storage root and the local
// identity as it is (never created here).
QCoro::Task<void> openRelayProfile()
{
    co_await Devtool::openStorage();
    try {
        co_await Devtool::context().identityStore().init(true);
    } catch (const StateError &) {
        // No local identity: enrolment reports it as its own failure.
    }
}

Json nullable(const std::optional<QString> &text)
{
    return text ? JsonCodec::str(*text) : Json();
}

Json inviteJson(const ContactInvite &invite)
{
    return Json{{"token", JsonCodec::str(invite.token)},
                {"url", JsonCodec::str(invite.url)},
                {"expiresAt", JsonCodec::str(invite.expiresAt.toUtc().toIso8601())}};
}

Json resolutionJson(const ContactInviteResolution &resolution)
{
    const ParsedContactLink &link = resolution.payload.link();
    Json out = Json::object();
    out["contactId"] = JsonCodec::str(link.contactId);
    out["displayName"] = JsonCodec::str(link.displayName);
    out["userId"] = nullable(link.userId);
    out["deviceId"] = link.deviceId ? Json(*link.deviceId) : Json();
    out["relayResolved"] = link.relayResolved;
    out["expectedCommitment"] = nullable(link.expectedCommitment);
    out["tokenFingerprint"] = JsonCodec::str(resolution.tokenFingerprint);
    out["expiresAt"] = JsonCodec::str(resolution.expiresAt.toUtc().toIso8601());
    return out;
}

QCoro::Task<Json> create(QStringList args)
{
    std::optional<qint64> deviceId;
    if (args.size() == 4 && args.at(2) == QLatin1String("--device")) {
        bool ok = false;
        deviceId = args.at(3).toLongLong(&ok);
        if (!ok)
            Devtool::throwUsage(kUsage);
    } else if (args.size() != 2) {
        Devtool::throwUsage(kUsage);
    }
    co_await openRelayProfile();
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    ContactInviteClient &client = Devtool::context().contactInviteClient();
    const auto invite = co_await client.createWithEnrollment(args.at(0), args.at(1), deviceId);
    const auto failure = client.lastCreateFailure();
    Json out = Json::object();
    out["invite"] = invite ? inviteJson(*invite) : Json();
    out["failure"] = failure ? JsonCodec::str(ContactInviteFailureCategoryLabel::logLabel(*failure)) : Json();
    out["message"] = failure ? JsonCodec::str(ContactInviteFailureCategoryLabel::safeUserMessage(*failure)) : Json();
    // A seal naming this device: its link as the profile shares it, bound to
    // the device's key by the commitment fragment.
    if (deviceId) {
        const std::optional<OskelAddress> local = co_await Devtool::context().directDeviceApproval().readyLocal();
        out["boundUrl"] = invite && local && local->deviceId == *deviceId
                              ? JsonCodec::str(co_await Devtool::context().directDeviceApproval().bindOwnLink(invite->url, *local))
                              : Json();
    }
    co_return out;
}

QCoro::Task<Json> resolve(QStringList args)
{
    if (args.size() != 1)
        Devtool::throwUsage(kUsage);
    co_await openRelayProfile();
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    ContactInviteClient &client = Devtool::context().contactInviteClient();
    // A link goes through the short-link reading; a bare token straight to
    // the relay.
    const QString text = args.at(0);
    std::optional<ContactInviteResolution> resolution;
    if (text.contains(u'/'))
        resolution = co_await client.resolveLink(text);
    else
        resolution = co_await client.resolve(text);
    Json out = Json::object();
    out["resolution"] = resolution ? resolutionJson(*resolution) : Json();
    co_return out;
}

// contact-seal create USER_ID NAME [--device N]: a seal made with enrolment
// (one re-enrolment and retry on a refused authorisation);
// {"invite": {"token", "url", "expiresAt"} or null, "failure": label or
// null, "message": the user's text or null}; with --device naming this
// device, also "boundUrl": the link bound to its key (or null).
// contact-seal resolve TOKEN_OR_LINK: {"resolution": ... or null}.
const Devtool::Registration contactSeal("contact-seal", "contact-seal create|resolve ...",
                                        [](QStringList args) -> QCoro::Task<Json> {
                                            if (args.isEmpty())
                                                Devtool::throwUsage(kUsage);
                                            const QString verb = args.takeFirst();
                                            if (verb == QLatin1String("create"))
                                                co_return co_await create(std::move(args));
                                            if (verb == QLatin1String("resolve"))
                                                co_return co_await resolve(std::move(args));
                                            Devtool::throwUsage(kUsage);
                                        });

} // namespace
