/*
 * Converts one emoji reaction to and from JSON. Reading also takes snake_case keys, while writing
 * uses camelCase only.
 */
#include "models/message_reaction.h"

#include "models/record_json.h"

MessageReaction::MessageReaction(QString emoji, QString senderId, Timestamp createdAt)
    : m_emoji(std::move(emoji))
    , m_senderId(std::move(senderId))
    , m_createdAt(createdAt)
{
}

std::optional<MessageReaction> MessageReaction::fromJson(const Json &value)
{
    using namespace RecordJson;
    if (!value.is_object())
        return std::nullopt;
    const QString emoji = text(member(value, "emoji")).trimmed();
    // The second key is tried only when the first is missing or null. A "senderId" of blanks
    // therefore rejects the reaction even if "sender_id" holds a usable value.
    const QString senderId = text(member(value, "senderId", "sender_id")).trimmed();
    if (emoji.isEmpty() || senderId.isEmpty())
        return std::nullopt;
    return MessageReaction(emoji, senderId, timeOrEpoch(member(value, "createdAt", "created_at")));
}

Json MessageReaction::toJson() const
{
    Json object = Json::object();
    object["emoji"] = JsonCodec::str(m_emoji);
    object["senderId"] = JsonCodec::str(m_senderId);
    object["createdAt"] = JsonCodec::str(m_createdAt.toIso8601());
    return object;
}
