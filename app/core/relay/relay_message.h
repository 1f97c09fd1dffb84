#pragma once

#include "core/timestamp.h"

#include <QString>
#include <optional>

// Placeholder until the relay payload is built: the fields of a relay message
// that message edits create and read. The full record, its JSON form and its
// decoder come with the payload codec.
struct RelayMessage
{
    QString messageId;
    QString chatId;
    QString senderId;
    QString senderName;
    std::optional<QString> directPeerId;
    QString type;
    QString body;
    std::optional<QString> editTargetMessageId;
    std::optional<QString> editBody;
    Timestamp createdAt;
};
