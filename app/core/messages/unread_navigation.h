#pragma once

#include "models/chat_message.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The message at which the conversation shows its first-unread marker:
// the incoming message right after the last read one, or else the one
// `unreadCount` incoming messages from the end. `messages` are in display
// order (earliest first); `isOwn` tells the user's own messages.
std::optional<QString> firstUnreadMessageId(const QList<ChatMessagePtr> &messages,
                                            const std::function<bool(const ChatMessage &)> &isOwn,
                                            const std::optional<QString> &lastReadMessageId, qint64 unreadCount);
