#pragma once

#include "core/timestamp.h"

#include <QList>
#include <QString>
#include <optional>

class ChatMessage;

// The exact time of a message event in this device's zone:
// "2025-03-07 14:05:09 (UTC+01:00)".
QString exactMessageTime(const Timestamp &time);

// One plain sentence for the failure text the outbox stored (none: the
// generic sentence).
QString messageFailureExplanation(const std::optional<QString> &error);

// One time of a message's details: its label and the time, none when not
// confirmed.
struct MessageDetailsRow
{
    QString label;
    std::optional<Timestamp> time;
    bool operator==(const MessageDetailsRow &) const = default;
};

// The times a message's details list, in order.
QList<MessageDetailsRow> messageDetailsRows(const ChatMessage &message, bool isOutgoing, bool isGroup);
// Whether the details explain a failure: failed and never read.
bool messageDetailsShowsFailure(const ChatMessage &message);
