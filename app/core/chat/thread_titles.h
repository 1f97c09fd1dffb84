#pragma once

#include "models/chat_thread.h"
#include "models/contact.h"

#include <QString>
#include <QStringList>
#include <optional>

// The texts a conversation names itself and its people with.
namespace ThreadTitles {

// The title the conversation shows: (direct chats only) the contact's
// effective display name, then the chat's title, then `title` (the one the
// opener knew), each trimmed, the first that is not blank; else
// "Radivaz Uzerovo".
QString displayTitle(const Contact *contact, const ChatThread *chat, const QString &title, bool direct);

// The category pill's text: a direct chat takes its contact's category, a
// group its own; none for no category, "All" or "Uncategorized".
std::optional<QString> categoryLabel(const Contact *contact, const ChatThread *chat, bool direct);

// The id the user's own messages are sent under: the trimmed local user id,
// else "local".
QString currentSenderId(const QString &localUserId);

// How a sender is named in the conversation: "Unknown" for a blank id, "You"
// for the user's own id (and "local" while the user has none), the name of
// `contact` (the contact stored under the sender id, if any), in a direct
// chat the display title, else the trimmed id.
QString senderLabel(const QString &senderId, const QString &localUserId, const Contact *contact, bool direct,
                    const QString &displayTitle);

// The typing line: the labels of the first two senders, then " is typing…",
// " are typing…" or " and others are typing…" for `count` senders in all;
// empty for nobody. The typing state holds its senders as a set, so the
// caller picks "the first two" in a fixed order: by sorted sender id.
QString typingLine(const QStringList &firstTwoLabels, int count);

} // namespace ThreadTitles
