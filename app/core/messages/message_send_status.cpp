#include "core/messages/message_send_status.h"

QString messageSendStatusKindName(MessageSendStatusKind kind)
{
    switch (kind) {
    case MessageSendStatusKind::none:
        return QStringLiteral("none");
    case MessageSendStatusKind::read:
        return QStringLiteral("read");
    case MessageSendStatusKind::delivered:
        return QStringLiteral("delivered");
    case MessageSendStatusKind::sent:
        return QStringLiteral("sent");
    case MessageSendStatusKind::queued:
        return QStringLiteral("queued");
    case MessageSendStatusKind::unconfirmed:
        return QStringLiteral("unconfirmed");
    case MessageSendStatusKind::sending:
        return QStringLiteral("sending");
    case MessageSendStatusKind::retrying:
        return QStringLiteral("retrying");
    case MessageSendStatusKind::failed:
        return QStringLiteral("failed");
    }
    return QString();
}

QString messageSendStatusKindText(MessageSendStatusKind kind)
{
    return QStringLiteral("MessageSendStatusKind.") + messageSendStatusKindName(kind);
}

MessageSendStatus MessageSendStatus::fromMessage(const ChatMessage &message, bool isOutgoing)
{
    using Kind = MessageSendStatusKind;
    if (!isOutgoing)
        return {Kind::none, QString(), false};
    if (message.readAt())
        return {Kind::read, QStringLiteral("Read"), false};
    if (message.deliveredAt())
        return {Kind::delivered, QStringLiteral("Delivered"), false};
    if (message.failedAt())
        return {Kind::failed, QStringLiteral("Failed"), true};
    if (message.retryingAt()) {
        if (message.retryCount().value_or(0) <= 1)
            return {Kind::sending, QStringLiteral("Sending"), false};
        return {Kind::retrying, QStringLiteral("Retrying"), false};
    }
    if (message.submittedAt())
        return {Kind::sent, QStringLiteral("Sent"), false};
    if (message.queuedAt())
        return {Kind::queued, QStringLiteral("Queued"), false};
    return {Kind::unconfirmed, QStringLiteral("Send unconfirmed"), true};
}
