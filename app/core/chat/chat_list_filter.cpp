/*
 * Computes what the chat list shows from a snapshot of the stores and the current filter state.
 * snapshot() is the one place here that reads the stores; the static functions work on the
 * snapshot alone, so they can run on one built by hand. derive() picks the active or archived
 * chats, builds the category options, settles the effective category, adds up unread counts and
 * then puts each remaining chat through matchesQuery(). Titles, contacts and categories are
 * resolved by the same helpers throughout, so a chat is searched under the category it is listed
 * under.
 */
#include "core/chat/chat_list_filter.h"

#include "core/messages/message_history_search.h"
#include "features/identity/identity_store.h"
#include "state/chat_category_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"

#include <QDateTime>
#include <QSet>

bool ChatListFilterState::handleSearchChanged(const QString &text)
{
    // Surrounding blanks do not count as a change: with the query "bob", typing "bob " returns
    // false and no rebuild is needed.
    const QString trimmed = text.trimmed();
    if (trimmed == searchQuery)
        return false;
    searchQuery = trimmed;
    return true;
}

void ChatListFilterState::done()
{
    searchQuery.clear();
    searchActive = false;
    senderFilter.reset();
    dateRangeFilter.reset();
}

// The archive view is left as it is, so clearing the filters while in the archive stays in the
// archive.
void ChatListFilterState::clearListFilters()
{
    done();
    selectedCategory = allCategory();
}

namespace {

MessageHistorySearch::Criteria criteriaOf(const ChatListFilterState &state)
{
    MessageHistorySearch::Criteria criteria;
    criteria.senderId = state.senderFilter;
    // Both bounds become local midnight at the start of their day. A range of 3 to 5 March gives
    // 00:00 on the 3rd and 00:00 on the 5th in the system's time zone.
    if (state.dateRangeFilter) {
        const auto localDay = [](const QDate &day) {
            return Timestamp::fromMillis(QDateTime(day, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
        };
        criteria.fromDate = localDay(state.dateRangeFilter->start);
        criteria.throughDate = localDay(state.dateRangeFilter->end);
    }
    return criteria;
}

bool hasMessageFilters(const ChatListFilterState &state)
{
    return state.senderFilter.has_value() || state.dateRangeFilter.has_value();
}

} // namespace

// The stores are held by reference and must outlive the filter.
ChatListFilter::ChatListFilter(ChatStore &chats, ChatCategoryStore &categories, ContactsStore &contacts,
                               ChatUnreadStore &unread, MessageStore &messages, IdentityStore &identity)
    : m_chats(chats), m_categories(categories), m_contacts(contacts), m_unread(unread), m_messages(messages),
      m_identity(identity)
{
}

ChatListFilter::Snapshot ChatListFilter::snapshot() const
{
    Snapshot snapshot;
    snapshot.chats = m_chats.chats();
    snapshot.chatCategories = m_categories.categories();
    snapshot.contactCategories = m_contacts.categories();
    for (const ContactPtr &contact : m_contacts.contacts())
        snapshot.contactsById.insert(contact->id(), contact);
    snapshot.unreadCounts = m_unread.unreadNotifier().value();
    // The id stays empty until the identity is loaded; searchPeople() skips empty senders, so
    // nobody is then named "You".
    snapshot.localUserId = m_identity.isLoaded() ? m_identity.publicId() : QString();
    // The function keeps a plain pointer to the message store and reads it at each call. A
    // snapshot must therefore not be used after the store is gone, and it sees messages that
    // arrive after it was taken.
    const MessageStore *messages = &m_messages;
    snapshot.messagesForChat = [messages](const QString &chatId) { return messages->getMessagesForChat(chatId); };
    return snapshot;
}

ContactPtr ChatListFilter::Snapshot::contactFor(const ChatThread &chat) const
{
    // A group has no contact id and ends at the blank check; an id without a stored contact yields
    // a null pointer as well, so callers must test the result.
    const QString id = chat.contactId().value_or(QString()).trimmed();
    if (id.isEmpty())
        return nullptr;
    return contactsById.value(id);
}

QString ChatListFilter::Snapshot::titleFor(const ChatThread &chat) const
{
    if (displayTitle)
        return displayTitle(chat);
    // A contact id that is not blank marks a direct chat, even when the contact itself is gone.
    // Such a chat falls back to its own title and then to the unknown name, while a group ends at
    // "Group".
    if (!chat.contactId().value_or(QString()).trimmed().isEmpty()) {
        if (const ContactPtr contact = contactFor(chat)) {
            const QString name = contact->effectiveDisplayName().trimmed();
            if (!name.isEmpty())
                return name;
        }
        const QString title = chat.title().trimmed();
        return title.isEmpty() ? Contact::unknownName() : title;
    }
    const QString title = chat.title().trimmed();
    return title.isEmpty() ? QStringLiteral("Group") : title;
}

QString ChatListFilter::categoryForChat(const Snapshot &snapshot, const ChatThread &chat)
{
    return categoryForChat(snapshot.contactFor(chat), chat);
}

QString ChatListFilter::categoryForChat(const ContactPtr &contact, const ChatThread &chat)
{
    // The contact's category wins only if something is left of it after normalising; otherwise the
    // chat's own is used.
    if (contact) {
        const QString category = ContactsStore::normalizeCategory(contact->category());
        if (!category.isEmpty())
            return category;
    }
    return ChatThread::normalize(chat.category());
}

bool ChatListFilter::matchesQuery(const Snapshot &snapshot, const ChatThread &chat, const ChatListFilterState &state)
{
    const QString q = state.searchQuery.trimmed().toLower();
    // The history is fetched only when this is called, so a chat that already matches by title,
    // preview or category costs no message lookup. Without a message source the history counts as
    // empty.
    const auto messages = [&] {
        return snapshot.messagesForChat ? snapshot.messagesForChat(chat.id()) : QList<ChatMessagePtr>();
    };
    // Once a sender or date filter is set, only messages decide. A chat titled "Anna" is not
    // listed for "anna" unless one of its messages meets the query and the filters.
    if (hasMessageFilters(state))
        return MessageHistorySearch::findsAny(messages(), q, criteriaOf(state));
    if (q.isEmpty())
        return true;
    if (snapshot.titleFor(chat).toLower().contains(q))
        return true;
    if (snapshot.previewLine && snapshot.previewLine(chat).toLower().contains(q))
        return true;
    if (categoryForChat(snapshot, chat).toLower().contains(q))
        return true;
    // The row's title may be another text than the contact's display name, so that name is
    // searched too.
    if (const ContactPtr contact = snapshot.contactFor(chat)) {
        if (contact->displayName().toLower().contains(q))
            return true;
    }
    return MessageHistorySearch::findsAny(messages(), q);
}

ChatListFilter::Result ChatListFilter::derive(const Snapshot &snapshot, const ChatListFilterState &state)
{
    Result result;
    QList<ChatThreadPtr> view;
    // Runs parallel to `view`: entry i is the category of chat i, so the two lists must always be
    // appended to together.
    QList<QString> viewCategories;
    for (const ChatThreadPtr &chat : snapshot.chats) {
        if (chat->archived() == state.showingArchived) {
            view.append(chat);
            viewCategories.append(categoryForChat(snapshot, *chat));
        }
    }

    // Options: "All", the chat categories, the contact categories, then the
    // categories the listed chats carry, without repeats.
    QSet<QString> seen;
    // The first occurrence fixes an option's place, and comparing normalised names keeps two
    // spellings of one category from giving two options.
    const auto addOption = [&](const QString &name) {
        const QString normalized = ChatThread::normalize(name);
        if (normalized.isEmpty() || seen.contains(normalized))
            return;
        seen.insert(normalized);
        result.options.append(normalized);
    };
    addOption(ChatListFilterState::allCategory());
    for (const QString &name : snapshot.chatCategories)
        addOption(name);
    for (const QString &name : snapshot.contactCategories)
        addOption(name);
    for (const QString &name : std::as_const(viewCategories))
        addOption(name);

    const QString all = ChatListFilterState::allCategory();
    // A selected category that is no longer offered falls back to "All" for this result only; the
    // state keeps its selection, which applies again if the category returns.
    result.effectiveCategory = seen.contains(state.selectedCategory) ? state.selectedCategory : all;

    // Each option starts at 0, so one without unread messages still has an entry.
    for (const QString &option : std::as_const(result.options))
        result.unreadCounts.insert(option, 0);
    QList<ChatThreadPtr> pinned;
    QList<ChatThreadPtr> unpinned;
    for (qsizetype i = 0; i < view.size(); ++i) {
        const ChatThread &chat = *view[i];
        const QString &category = viewCategories[i];
        const QString id = chat.id().trimmed();
        const qint64 unread = id.isEmpty() ? 0 : snapshot.unreadCounts.value(id, 0);
        // Counting comes before the category and search checks, so the numbers do not change while
        // the user types. With 3 unread in a "Work" chat and 2 in an uncategorised one, "All"
        // shows 5 and "Work" 3.
        if (unread > 0) {
            result.unreadCounts[all] += unread;
            if (!category.isEmpty() && category != all && seen.contains(category))
                result.unreadCounts[category] += unread;
        }
        if (result.effectiveCategory != all && category != result.effectiveCategory)
            continue;
        if (!matchesQuery(snapshot, chat, state))
            continue;
        (chat.pinned() ? pinned : unpinned).append(view[i]);
    }
    // Within the pinned and the unpinned part the chats keep the snapshot's order.
    result.visible = pinned + unpinned;
    // Tells a view whose chats were all filtered out from one that had no chats to begin with.
    result.filteredToNothing = !view.isEmpty() && result.visible.isEmpty();
    return result;
}

QList<QPair<QString, QString>> ChatListFilter::searchPeople(const Snapshot &snapshot)
{
    QList<QPair<QString, QString>> people;
    QSet<QString> seen;
    // Archived chats are included, whichever view is showing.
    for (const ChatThreadPtr &chat : snapshot.chats) {
        if (!snapshot.messagesForChat)
            break;
        const QList<ChatMessagePtr> messages = snapshot.messagesForChat(chat->id());
        for (const ChatMessagePtr &message : messages) {
            const QString &sender = message->senderId();
            if (sender.isEmpty() || seen.contains(sender))
                continue;
            // The id is kept untrimmed, as the message carries it, and is returned that way to
            // serve as the sender filter; only the contact lookup and the shown name use the
            // trimmed form.
            seen.insert(sender);
            QString name;
            if (sender == snapshot.localUserId) {
                name = QStringLiteral("You");
            } else {
                const ContactPtr contact = snapshot.contactsById.value(sender.trimmed());
                const QString effective = contact ? contact->effectiveDisplayName().trimmed() : QString();
                if (!effective.isEmpty())
                    name = effective;
                else
                    name = sender.trimmed().isEmpty() ? Contact::unknownName() : sender.trimmed();
            }
            people.append({sender, name});
        }
    }
    return people;
}

std::optional<QString> ChatListFilter::messageSearchQueryFor(const Snapshot &snapshot, const ChatThread &chat,
                                                             const ChatListFilterState &state)
{
    if (!snapshot.messagesForChat)
        return std::nullopt;
    // The query is returned as it stands, so with message filters alone it can be an empty string,
    // which is not the same as no result.
    if (MessageHistorySearch::findsAny(snapshot.messagesForChat(chat.id()), state.searchQuery, criteriaOf(state)))
        return state.searchQuery;
    return std::nullopt;
}
