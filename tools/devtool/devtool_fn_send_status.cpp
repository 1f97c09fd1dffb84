/*
 * Reports the send status that the library derives from one chat message and its direction. Both
 * arguments are checked first, then the message is parsed and the status flattened into a JSON
 * object.
 */
#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/messages/message_send_status.h"

namespace {

// {"message": chat message JSON, "isOutgoing": bool} -> {"kind", "label", "actionable"}.
const DevtoolFn::Registration sendStatus("messageSendStatus", [](const Json &args) -> Json {
    const auto message = args.find("message");
    if (message == args.end() || !message->is_object())
        throw ArgumentError(QStringLiteral("\"message\" must be a chat message object"));
    const auto outgoing = args.find("isOutgoing");
    // Must be a real boolean: 0, 1 or "true" is refused, and leaving it out does not count as
    // false.
    if (outgoing == args.end() || !outgoing->is_boolean())
        throw ArgumentError(QStringLiteral("\"isOutgoing\" must be true or false"));
    const MessageSendStatus status = MessageSendStatus::fromMessage(ChatMessage::fromJson(*message), outgoing->get<bool>());
    Json out = Json::object();
    out["kind"] = JsonCodec::str(messageSendStatusKindName(status.kind));
    out["label"] = JsonCodec::str(status.label);
    out["actionable"] = status.actionable;
    return out;
});

} // namespace
