#pragma once

#include "models/chat_message.h"
#include "models/chat_thread.h"
#include "models/contact.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class ChatCategoryStore;
class ChatStore;
class ChatUnreadStore;
class ContactsStore;
class IdentityStore;
class MessageStore;

// The chat list's filter state: the search field, the category tab, the
// archive view and the message filters. It lives as long as the chat list
// and is never stored.
struct ChatListFilterState
{
    struct DateRange
    {
        QDate start;
        QDate end;
        bool operator==(const DateRange &) const = default;
    };

    QString searchQuery;
    QString selectedCategory = allCategory();
    bool showingArchived = false;
    std::optional<QString> senderFilter;
    std::optional<DateRange> dateRangeFilter;
    bool searchActive = false;

    static QString allCategory() { return QStringLiteral("All"); }

    bool operator==(const ChatListFilterState &) const = default;

    // The search field's text changed: true when the trimmed text differs
    // from the query (the list is then rebuilt).
    bool handleSearchChanged(const QString &text);
    // "Done" of the message filter bar: closes the search and drops the
    // message filters, and keeps the category.
    void done();
    // "Clear all" and the empty state's "Clear filters": back to "All" too.
    void clearListFilters();
};

// Turns the stores' current contents into what the chat list shows: the
// active or archived view, the category options and counts, the search over
// titles, previews, categories, contact names and message history, and the
// order with pinned chats first. Every call derives everything afresh.
class ChatListFilter
{
public:
    // What one derivation reads. The chat list takes it from the stores
    // (fromStores); tests and benchmarks may build one directly.
    struct Snapshot
    {
        QList<ChatThreadPtr> chats;
        QStringList chatCategories;
        QStringList contactCategories;
        QHash<QString, ContactPtr> contactsById;
        QMap<QString, qint64> unreadCounts;
        QString localUserId;
        // The chat's messages oldest first, shared with the message store.
        std::function<QList<ChatMessagePtr>(const QString &chatId)> messagesForChat;
        // The chat row's title and preview line; without them the title is
        // the contact's name or the chat's title and no preview is searched.
        std::function<QString(const ChatThread &)> displayTitle;
        std::function<QString(const ChatThread &)> previewLine;

        ContactPtr contactFor(const ChatThread &chat) const;
        QString titleFor(const ChatThread &chat) const;
    };

    struct Result
    {
        QList<ChatThreadPtr> visible;
        QStringList options;
        QString effectiveCategory;
        QMap<QString, qint64> unreadCounts;
        bool filteredToNothing = false;
    };

    ChatListFilter(ChatStore &chats, ChatCategoryStore &categories, ContactsStore &contacts,
                   ChatUnreadStore &unread, MessageStore &messages, IdentityStore &identity);

    Snapshot snapshot() const;

    // The chat list as shown for `state`.
    static Result derive(const Snapshot &snapshot, const ChatListFilterState &state);
    // The category a chat is listed under: its contact's category, else its
    // own; empty for an uncategorised chat.
    static QString categoryForChat(const Snapshot &snapshot, const ChatThread &chat);
    // The same for a chat whose contact (none for a group or a contact that
    // is gone) is already looked up.
    static QString categoryForChat(const ContactPtr &contact, const ChatThread &chat);
    static bool matchesQuery(const Snapshot &snapshot, const ChatThread &chat, const ChatListFilterState &state);
    // Who the sender filter offers: sender id -> name over every chat.
    static QList<QPair<QString, QString>> searchPeople(const Snapshot &snapshot);
    // The search a chat is opened with: the query when the chat holds a
    // message that matches it and the message filters, else none.
    static std::optional<QString> messageSearchQueryFor(const Snapshot &snapshot, const ChatThread &chat,
                                                        const ChatListFilterState &state);

private:
    ChatStore &m_chats;
    ChatCategoryStore &m_categories;
    ContactsStore &m_contacts;
    ChatUnreadStore &m_unread;
    MessageStore &m_messages;
    IdentityStore &m_identity;
};
