#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>
#include <optional>

// One emoji reaction of one user on a message. An immutable value.
class MessageReaction
{
public:
    MessageReaction(QString emoji, QString senderId, Timestamp createdAt);

    // Any JSON value; none unless it is an object with a non-blank emoji and
    // sender id. A missing or unreadable time reads as the local epoch.
    static std::optional<MessageReaction> fromJson(const Json &value);
    Json toJson() const;

    const QString &emoji() const { return m_emoji; }
    const QString &senderId() const { return m_senderId; }
    const Timestamp &createdAt() const { return m_createdAt; }

private:
    QString m_emoji;
    QString m_senderId;
    Timestamp m_createdAt;
};
