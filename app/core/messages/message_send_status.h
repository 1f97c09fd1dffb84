#pragma once

#include "models/chat_message.h"

#include <QString>

// What the status line of a message shows, in this order.
enum class MessageSendStatusKind {
    none,
    read,
    delivered,
    sent,
    queued,
    unconfirmed,
    sending,
    retrying,
    failed,
};

// The value's name ("none", "read", ...).
QString messageSendStatusKindName(MessageSendStatusKind kind);
// The text form: "MessageSendStatusKind." followed by the name.
QString messageSendStatusKindText(MessageSendStatusKind kind);

// The status of an own message for display, from its send marks and
// receipts: receipts win over every send mark, a failure over an attempt in
// progress, an attempt in progress over an earlier submission. `actionable`:
// the user can act on it (retry, or approve the contact).
struct MessageSendStatus
{
    MessageSendStatusKind kind = MessageSendStatusKind::none;
    QString label;
    bool actionable = false;

    static MessageSendStatus fromMessage(const ChatMessage &message, bool isOutgoing);

    bool operator==(const MessageSendStatus &) const = default;
};
