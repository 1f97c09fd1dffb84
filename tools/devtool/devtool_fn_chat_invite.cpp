#include "devtool_fn_registry.h"

#include "features/invites/oskel_chat_invite.h"

// Group chat invitations: reading pasted text, writing the join link.
namespace {

Json nullable(const std::optional<QString> &text)
{
    return text ? JsonCodec::str(*text) : Json();
}

// {"text"} -> {"chatId", "title", "token", "sharedSecret", "transport"} or
// null.
const DevtoolFn::Registration chatInviteParse("chatInviteParse", [](const Json &args) -> Json {
    const auto invite = OskelChatInvite::parse(DevtoolFn::requireText(args, "text"));
    if (!invite)
        return Json();
    Json out = Json::object();
    out["chatId"] = JsonCodec::str(invite->chatId);
    out["title"] = nullable(invite->title);
    out["token"] = nullable(invite->token);
    out["sharedSecret"] = nullable(invite->sharedSecret);
    out["transport"] = nullable(invite->transport);
    return out;
});

// {"chatId", "title"?, "token"?, "transport"?} -> the join link; a value
// that cannot be written fails with its format error.
const DevtoolFn::Registration chatInviteLink("chatInviteLink", [](const Json &args) -> Json {
    OskelChatInvite invite;
    invite.chatId = DevtoolFn::requireText(args, "chatId");
    invite.title = DevtoolFn::optionalText(args, "title");
    invite.token = DevtoolFn::optionalText(args, "token");
    invite.transport = DevtoolFn::optionalText(args, "transport");
    return JsonCodec::str(invite.toInviteLink());
});

} // namespace
