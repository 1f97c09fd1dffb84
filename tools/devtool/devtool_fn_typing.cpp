/*
 * Replays a list of typing observations through one TypingIndicatorState and returns its answers.
 * Each call object is checked member by member, its message is turned into a RelayMessage, and
 * accept is run on the result. The state lives for one run of the function, so the order of the
 * calls matters within a list but nothing carries over to the next run.
 */
#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/oskel/typing_indicator_state.h"

// The typing observation rules.
namespace {

// Returns a reference into the object passed in, so the result is valid only while that object
// lives.
const Json &member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw ArgumentError(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    return *it;
}

qint64 integer(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (!value.is_number_integer())
        throw ArgumentError(QStringLiteral("\"%1\" must be an integer").arg(QLatin1String(key)));
    return value.get<qint64>();
}

// Lenient, unlike integer: a missing or mistyped member becomes a null QString instead of an
// error, so incomplete messages can still reach accept.
QString textOf(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? JsonCodec::toQString(*it) : QString();
}

// The message's own members, read as given (no payload rule applied), so
// that the observation rules alone decide.
RelayMessage messageOf(const Json &map)
{
    if (!map.is_object())
        throw ArgumentError(QStringLiteral("\"message\" must be an object"));
    RelayMessage message;
    message.messageId = textOf(map, "messageId");
    message.chatId = textOf(map, "chatId");
    message.senderId = textOf(map, "senderId");
    // The first key that holds a text wins. With "directPeerId" null and "peerId" "u2" the result
    // is "u2", but an empty text in "directPeerId" already ends the search.
    for (const char *key : {"directPeerId", "peerId"}) {
        if (map.contains(key) && map[key].is_string()) {
            message.directPeerId = JsonCodec::toQString(map[key]);
            break;
        }
    }
    message.body = textOf(map, "body");
    // Only a "typing" message with its flag is a typing message; anything
    // else is kept as a message of the kind it names.
    const QString type = textOf(map, "type");
    // A "typing" message whose flag is missing or not a boolean falls to the other branch and
    // keeps "typing" as its kind there.
    if (type == QLatin1String("typing") && map.contains("typingActive") && map["typingActive"].is_boolean())
        message.payload = RelayTypingPayload{map["typingActive"].get<bool>()};
    else
        message.payload = RelayOtherPayload{type};
    return message;
}

// {"calls": [{"chat", "ageUs", "sender", "ready", "groupId", "localUserId",
// "message", "serverTimestampMs"}, ...]} -> the answers of accept, in order,
// on one fresh state.
const DevtoolFn::Registration typingAccept("typingAccept", [](const Json &args) -> Json {
    const Json &calls = member(args, "calls");
    if (!calls.is_array())
        throw ArgumentError(QStringLiteral("\"calls\" must be a list"));
    // Declared outside the loop so that later calls meet what earlier ones left behind.
    TypingIndicatorState state;
    Json answers = Json::array();
    for (const Json &call : calls) {
        if (!call.is_object())
            throw ArgumentError(QStringLiteral("each call must be an object"));
        const Json &chat = member(call, "chat");
        if (!chat.is_object())
            throw ArgumentError(QStringLiteral("\"chat\" must be an object"));
        const Json &sender = member(call, "sender");
        if (!sender.is_object())
            throw ArgumentError(QStringLiteral("\"sender\" must be an object"));
        const Json &ready = member(call, "ready");
        if (!ready.is_boolean())
            throw ArgumentError(QStringLiteral("\"ready\" must be a boolean"));
        // The key has to be present even when there is no group: null says so explicitly, while
        // leaving it out throws.
        const Json &group = member(call, "groupId");
        if (!group.is_null() && !group.is_string())
            throw ArgumentError(QStringLiteral("\"groupId\" must be a text or null"));
        const std::optional<QString> groupId = group.is_string() ? std::optional<QString>(JsonCodec::toQString(group))
                                                                 : std::nullopt;
        // Any throw here abandons the whole run, so a bad third call also discards the answers to
        // the first two.
        answers.push_back(state.accept(ChatThread::fromJson(chat), integer(call, "ageUs"), OskelAddress::fromJson(sender),
                                       ready.get<bool>(), groupId, DevtoolFn::requireText(call, "localUserId"),
                                       messageOf(member(call, "message")), integer(call, "serverTimestampMs")));
    }
    return answers;
});

} // namespace
