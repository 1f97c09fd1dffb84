#pragma once

#include "core/timestamp.h"
#include "models/chat_thread.h"

#include <QString>
#include <optional>

struct ChatListServices;
class ChatDraftStore;
class ContactsStore;
class DateTimeFormatStore;
class IdentityStore;
class ListTimeLabels;
class MessageStore;

// The texts that summarise a chat in the chat list, computed from the stores
// (the time labels may come from a per-minute cache).
namespace ChatListSummaries {

// The contact's effective name for a direct chat (else the chat's title, else
// "Unknown"); a group's trimmed title, or "Group".
QString displayTitle(const ContactsStore &contacts, const ChatThread &chat);

// "Draft: ..." when a draft is pending, else the newest message's summary
// ("You: " in front of own messages), else "Conversation" / "Group conversation".
QString previewForChat(const ChatDraftStore &drafts, const MessageStore &messages, const QString &localUserId,
                       const ChatThread &chat);

// The creation time of the chat's newest message, else of the chat.
Timestamp latestActivityForChat(const MessageStore &messages, const ChatThread &chat);

// What a row shows and does for one chat.
struct ConversationRowInputs
{
    QString chatId;
    QString title;
    QString preview;
    QString timeLabel;
    qint64 unreadCount = 0;
    bool selected = false;
    bool group = false;
    bool pinned = false;
    std::optional<QString> contactId;

    bool operator==(const ConversationRowInputs &) const = default;
};

// The row's inputs as the chat list builds them, the time label relative to
// `now` (taken from `timeLabels` when given).
ConversationRowInputs rowInputs(const ChatListServices &services, const ChatThread &chat, const QString &selectedChatId,
                                const Timestamp &now, ListTimeLabels *timeLabels = nullptr);

} // namespace ChatListSummaries
