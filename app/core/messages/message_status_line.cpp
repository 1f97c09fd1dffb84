#include "core/messages/message_status_line.h"

#include "models/chat_message.h"

namespace {

MessageStatusLine::Icon iconOf(MessageSendStatusKind kind)
{
    using Icon = MessageStatusLine::Icon;
    switch (kind) {
    case MessageSendStatusKind::read:
    case MessageSendStatusKind::delivered:
        return Icon::DoubleCheck;
    case MessageSendStatusKind::sent:
        return Icon::SingleCheck;
    case MessageSendStatusKind::queued:
        return Icon::Clock;
    case MessageSendStatusKind::sending:
    case MessageSendStatusKind::retrying:
        return Icon::Sync;
    case MessageSendStatusKind::failed:
        return Icon::Error;
    case MessageSendStatusKind::unconfirmed:
        return Icon::Question;
    case MessageSendStatusKind::none:
        break;
    }
    return Icon::None;
}

} // namespace

MessageStatusLine MessageStatusLine::build(const ChatMessage &message, bool outgoing, bool localMediaRemoved, const QString &timeText)
{
    MessageStatusLine line;
    line.time = timeText;
    if (!outgoing) {
        if (message.editedAt())
            line.edited = QStringLiteral("Edited · ");
        return line;
    }
    if (message.editedAt())
        line.edited = message.editPending() ? QStringLiteral("Edited - Sending...") : QStringLiteral("Edited");
    line.status = MessageSendStatus::fromMessage(message, true);
    line.icon = iconOf(line.status.kind);
    if (line.status.kind == MessageSendStatusKind::read)
        line.iconColour = QColor(0x4A, 0xA3, 0xFF);
    else if (line.status.kind == MessageSendStatusKind::failed)
        line.iconColour = QColor(0xFF, 0x8A, 0x65);
    if (line.status.kind == MessageSendStatusKind::failed)
        line.labelColour = QColor(0xFF, 0xB1, 0x99);
    // Media gone from this device cannot be sent again.
    line.tappable = line.status.actionable && !localMediaRemoved;
    if (line.tappable) {
        line.label = message.lastSendError().value_or(QString()).contains(QLatin1String("safety number"))
                         ? QStringLiteral("Contact approval needed")
                         : QStringLiteral("Failed · Tap to retry");
    } else if (line.status.kind != MessageSendStatusKind::none) {
        line.label = line.status.label;
    }
    return line;
}
