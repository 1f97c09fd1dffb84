#pragma once

#include "core/json/json_codec.h"

#include <QString>
#include <optional>

// The quoted message of a reply: its id, author, type and the short text
// shown in the reply bubble. An immutable value.
class MessageReplyPreview
{
public:
    MessageReplyPreview(QString messageId, QString senderId, QString type = QStringLiteral("text"),
                        QString previewText = QString());

    // Any JSON value; none unless it is an object with a non-blank message
    // id and sender id. Never fails.
    static std::optional<MessageReplyPreview> fromJson(const Json &value);
    Json toJson() const;

    const QString &messageId() const { return m_messageId; }
    const QString &senderId() const { return m_senderId; }
    const QString &type() const { return m_type; }
    const QString &previewText() const { return m_previewText; }

private:
    QString m_messageId;
    QString m_senderId;
    QString m_type;
    QString m_previewText;
};
