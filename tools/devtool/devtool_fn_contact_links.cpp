#include "devtool_fn_registry.h"

#include "core/oskel/contact_link.h"
#include "core/oskel/profile_qr_payload.h"
#include "features/invites/profile_invite_link.h"

// Contact links and scanned profile payloads: reading, vetting and building.
namespace {

Json textOrNull(const std::optional<QString> &text)
{
    return text ? JsonCodec::str(*text) : Json(nullptr);
}

Json addressJson(const std::optional<OskelAddress> &address)
{
    return address ? address->toJson() : Json(nullptr);
}

Json linkJson(const ParsedContactLink &link)
{
    return Json{
        {"contactId", JsonCodec::str(link.contactId)},
        {"displayName", JsonCodec::str(link.displayName)},
        {"userId", textOrNull(link.userId)},
        {"deviceId", link.deviceId ? Json(*link.deviceId) : Json(nullptr)},
        {"expiresAt", link.expiresAt ? JsonCodec::str(link.expiresAt->toIso8601()) : Json(nullptr)},
        {"seal", textOrNull(link.seal)},
        {"relayResolved", link.relayResolved},
        {"expectedCommitment", textOrNull(link.expectedCommitment)},
        {"isValid", link.isValid()},
        {"oskelAddress", addressJson(link.oskelAddress())},
    };
}

// {"text"} -> the parsed link with its derived values.
const DevtoolFn::Registration parseLink("parseContactLink", [](const Json &args) -> Json {
    return linkJson(parseContactLink(DevtoolFn::requireText(args, "text")));
});

const DevtoolFn::Registration isSafe("isSafeProfileInviteLink", [](const Json &args) -> Json {
    return isSafeProfileInviteLink(DevtoolFn::requireText(args, "text"));
});

const DevtoolFn::Registration hasRisk("profileInviteLinkHasPrivateRiskFields", [](const Json &args) -> Json {
    return profileInviteLinkHasPrivateRiskFields(DevtoolFn::requireText(args, "text"));
});

const DevtoolFn::Registration isExpired("profileInviteLinkIsExpired", [](const Json &args) -> Json {
    return profileInviteLinkIsExpired(DevtoolFn::requireText(args, "text"));
});

const DevtoolFn::Registration shortToken("shortContactInviteTokenFromLink", [](const Json &args) -> Json {
    return textOrNull(shortContactInviteTokenFromLink(DevtoolFn::requireText(args, "text")));
});

const DevtoolFn::Registration buildLink("buildProfileInviteLink", [](const Json &args) -> Json {
    return JsonCodec::str(buildProfileInviteLink(DevtoolFn::requireText(args, "displayName"), DevtoolFn::requireText(args, "userId")));
});

// {"text"} -> {"status", "shortInviteToken", "payload"}.
const DevtoolFn::Registration qrPayload("parseProfileQrPayload", [](const Json &args) -> Json {
    const ProfileQrPayloadResult result = parseProfileQrPayload(DevtoolFn::requireText(args, "text"));
    Json payload(nullptr);
    if (result.payload) {
        payload = Json{
            {"contactId", JsonCodec::str(result.payload->contactId())},
            {"displayName", JsonCodec::str(result.payload->displayName())},
            {"shortContactId", JsonCodec::str(result.payload->shortContactId())},
            {"oskelAddress", addressJson(result.payload->oskelAddress())},
        };
    }
    return Json{
        {"status", JsonCodec::str(profileQrPayloadStatusWord(result.status))},
        {"shortInviteToken", textOrNull(result.shortInviteToken)},
        {"payload", payload},
    };
});

const DevtoolFn::Registration shortId("shortOskelContactId", [](const Json &args) -> Json {
    return JsonCodec::str(shortOskelContactId(DevtoolFn::requireText(args, "id")));
});

} // namespace
