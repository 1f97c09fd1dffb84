#include "core/messages/unread_navigation.h"

#include <algorithm>

std::optional<QString> firstUnreadMessageId(const QList<ChatMessagePtr> &messages,
                                            const std::function<bool(const ChatMessage &)> &isOwn,
                                            const std::optional<QString> &lastReadMessageId, qint64 unreadCount)
{
    if (unreadCount <= 0)
        return std::nullopt;
    QList<ChatMessagePtr> incoming;
    for (const ChatMessagePtr &message : messages) {
        if (!isOwn(*message))
            incoming.append(message);
    }
    if (incoming.isEmpty())
        return std::nullopt;
    if (lastReadMessageId) {
        for (qsizetype i = 0; i < incoming.size(); ++i) {
            const ChatMessage &message = *incoming[i];
            if (message.id() != *lastReadMessageId && message.protocolMessageId() != *lastReadMessageId)
                continue;
            if (i + 1 < incoming.size())
                return incoming[i + 1]->id();
            break;
        }
    }
    const qint64 count = incoming.size();
    const qint64 index = std::clamp<qint64>(count - unreadCount, 0, count - 1);
    return incoming[index]->id();
}
