#pragma once

#include "core/chat/chat_list_filter.h"

#include <QString>
#include <optional>

// What a conversation screen opens with: the chat, the title its opener
// knows, the contact of a direct chat, where it shows (embedded in the
// workspace pane, or as a page or card), and a search to start with.
struct ThreadScreenParams
{
    QString chatId;
    QString title;
    std::optional<QString> contactId;
    bool embedded = false;
    std::optional<QString> initialQuery;
    std::optional<QString> initialSenderId;
    std::optional<ChatListFilterState::DateRange> initialDateRange;

    // A direct chat: one with a contact id that is not blank.
    bool isDirectMessageThread() const { return contactId && !contactId->trimmed().isEmpty(); }

    bool operator==(const ThreadScreenParams &) const = default;
};
