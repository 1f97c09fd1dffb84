/*
 * Converts the quoted part of a reply to and from JSON. Reading insists on the two ids and fills
 * in the rest, taking snake_case keys as a fallback for all but the type; writing uses camelCase
 * only.
 */
#include "models/message_reply_preview.h"

#include "models/record_json.h"

MessageReplyPreview::MessageReplyPreview(QString messageId, QString senderId, QString type, QString previewText)
    : m_messageId(std::move(messageId))
    , m_senderId(std::move(senderId))
    , m_type(std::move(type))
    , m_previewText(std::move(previewText))
{
}

std::optional<MessageReplyPreview> MessageReplyPreview::fromJson(const Json &value)
{
    using namespace RecordJson;
    if (!value.is_object())
        return std::nullopt;
    const QString messageId = text(member(value, "messageId", "message_id")).trimmed();
    const QString senderId = text(member(value, "senderId", "sender_id")).trimmed();
    if (messageId.isEmpty() || senderId.isEmpty())
        return std::nullopt;
    const Json *typeValue = member(value, "type");
    // A type that is not a string is kept as its JSON text, so the number 5 reads as "5".
    QString type = typeValue ? textForm(*typeValue).trimmed() : QString();
    if (type.isEmpty())
        type = QStringLiteral("text");
    // The preview text is neither trimmed nor required, so it may be empty.
    return MessageReplyPreview(messageId, senderId, type, text(member(value, "previewText", "preview_text")));
}

Json MessageReplyPreview::toJson() const
{
    Json object = Json::object();
    object["messageId"] = JsonCodec::str(m_messageId);
    object["senderId"] = JsonCodec::str(m_senderId);
    object["type"] = JsonCodec::str(m_type);
    object["previewText"] = JsonCodec::str(m_previewText);
    return object;
}
