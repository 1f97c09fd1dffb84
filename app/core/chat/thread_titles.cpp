/*
 * Chooses the texts for a conversation's title, category, senders and typing line. The functions
 * keep no state: the title and sender label go through their sources in a fixed order and take the
 * first that is not blank, so a contact with an empty name never hides a usable fallback.
 */
#include "core/chat/thread_titles.h"

#include "state/contacts_store.h"

namespace ThreadTitles {

QString displayTitle(const Contact *contact, const ChatThread *chat, const QString &title, bool direct)
{
    // A contact passed along for a group is ignored here.
    if (direct && contact) {
        if (const QString name = contact->effectiveDisplayName().trimmed(); !name.isEmpty())
            return name;
    }
    if (chat) {
        if (const QString stored = chat->title().trimmed(); !stored.isEmpty())
            return stored;
    }
    if (const QString given = title.trimmed(); !given.isEmpty())
        return given;
    return ChatThread::defaultTitle();
}

std::optional<QString> categoryLabel(const Contact *contact, const ChatThread *chat, bool direct)
{
    // A direct chat is filed under its contact's category; the chat record's
    // own category is never a fallback for it.
    QString label;
    if (direct) {
        if (contact)
            label = ContactsStore::normalizeCategory(contact->category());
    } else if (chat) {
        label = ChatThread::normalize(chat->category());
    }
    // A blank label becomes no value, so the caller need not test for empty text.
    if (label.isEmpty())
        return std::nullopt;
    return label;
}

QString currentSenderId(const QString &localUserId)
{
    const QString id = localUserId.trimmed();
    return id.isEmpty() ? QStringLiteral("local") : id;
}

QString senderLabel(const QString &senderId, const QString &localUserId, const Contact *contact, bool direct,
                    const QString &displayTitle)
{
    const QString id = senderId.trimmed();
    if (id.isEmpty())
        return QStringLiteral("Unknown");
    // "local" is the user only while the identity has no user id of its own.
    if (id == currentSenderId(localUserId))
        return QStringLiteral("You");
    if (contact) {
        if (const QString name = contact->effectiveDisplayName().trimmed(); !name.isEmpty())
            return name;
    }
    // Returned as given, without trimming or a blank check, so the caller should pass the result
    // of displayTitle().
    if (direct)
        return displayTitle;
    return id;
}

QString typingLine(const QStringList &firstTwoLabels, int count)
{
    if (count <= 0)
        return QString();
    // Labels beyond two are cut off, but `count` alone picks the ending: "A", "B" and a count of 5
    // give "A, B and others are typing…". For a count of 1, pass just one label.
    const QString names = firstTwoLabels.mid(0, 2).join(QStringLiteral(", "));
    if (count == 1)
        return names + QStringLiteral(" is typing\u2026");
    if (count == 2)
        return names + QStringLiteral(" are typing\u2026");
    return names + QStringLiteral(" and others are typing\u2026");
}

} // namespace ThreadTitles
