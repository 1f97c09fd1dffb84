#pragma once

#include "core/messages/message_send_status.h"

#include <QColor>
#include <QString>

class ChatMessage;

// What the line under a bubble says: the edited marker, the time and, for
// an own message, the receipt icon and the status label (tappable to retry
// when the send needs the user).
struct MessageStatusLine
{
    enum class Icon { None, DoubleCheck, SingleCheck, Clock, Sync, Error, Question };

    // "Edited", "Edited - Sending..." (own) or "Edited · " before the time
    // (incoming); empty when the message was never edited.
    QString edited;
    QString time;
    MessageSendStatus status;
    // The label shown: the status's own, or "Failed · Tap to retry" /
    // "Contact approval needed" when tappable.
    QString label;
    bool tappable = false;
    Icon icon = Icon::None;
    // The icon's own colour; invalid: the line's metadata colour.
    QColor iconColour;
    // The label's colour when it differs from the metadata colour (a
    // failure); invalid otherwise.
    QColor labelColour;

    // `localMediaRemoved`: the message's media went from this device (its
    // status can no longer be retried).
    static MessageStatusLine build(const ChatMessage &message, bool outgoing, bool localMediaRemoved, const QString &timeText);

    bool operator==(const MessageStatusLine &) const = default;
};
