/*
 * Turns a chat thread and the current state of the stores into the strings and flags one list row
 * displays. rowInputs fills a whole row by calling the title, preview and latest-activity
 * functions, which can also be called alone. One test, whether the chat has a non-blank contact
 * id, decides between direct chat and group throughout.
 */
#include "screens/chat_list/chat_list_summaries.h"

#include "features/identity/identity_store.h"
#include "screens/chat_list/chat_list_services.h"
#include "screens/chat_list/list_time_labels.h"
#include "state/chat_draft_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/date_time_format_store.h"
#include "state/message_store.h"

#include <QRegularExpression>

namespace ChatListSummaries {

namespace {

QString collapseWhiteSpace(const QString &text)
{
    // Compiled once: the list asks for every row's preview at every rebuild.
    static const QRegularExpression runs(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // Works on a copy, as replace changes the string in place. "  Hi\n\n there " becomes " Hi
    // there " and then "Hi there"; text of white space alone comes out empty, which previewForChat
    // relies on.
    return QString(text).replace(runs, QStringLiteral(" ")).trimmed();
}

// A contact id that is missing, empty or blank makes the chat a group.
bool isDirect(const ChatThread &chat)
{
    return !chat.contactId().value_or(QString()).trimmed().isEmpty();
}

} // namespace

QString displayTitle(const ContactsStore &contacts, const ChatThread &chat)
{
    // isDirect is true only when the contact id has a value, so it can be dereferenced here.
    if (isDirect(chat))
        return contacts.displayNameForContactId(NormalizedId(*chat.contactId()), chat.title());
    const QString title = chat.title().trimmed();
    return title.isEmpty() ? QStringLiteral("Group") : title;
}

QString previewForChat(const ChatDraftStore &drafts, const MessageStore &messages, const QString &localUserId,
                       const ChatThread &chat)
{
    // A draft of white space alone collapses to nothing and falls through to the messages.
    const QString draft = collapseWhiteSpace(drafts.previewFor(NormalizedId(chat.id())));
    if (!draft.isEmpty())
        return QStringLiteral("Draft: ") + draft;
    const QList<ChatMessagePtr> list = messages.getMessagesForChat(chat.id());
    if (list.isEmpty())
        return isDirect(chat) ? QStringLiteral("Conversation") : QStringLiteral("Group conversation");
    // Relies on the store returning the messages oldest first; latestActivityForChat does the
    // same.
    const ChatMessage &last = *list.last();
    const QString prefix = last.senderId().trimmed() == localUserId.trimmed() ? QStringLiteral("You: ") : QString();
    if (last.isVoiceNote())
        return prefix + QStringLiteral("Voice note");
    if (last.isSticker())
        return prefix + QStringLiteral("Sticker");
    if (last.isAttachment()) {
        // Trimmed and lower-cased before the test, so " Image/PNG" still counts as a photo. Other
        // types show the attachment's name.
        const QString mime = last.attachmentMime().value_or(QString()).trimmed().toLower();
        if (mime.startsWith(QLatin1String("image/")))
            return prefix + QStringLiteral("Photo");
        if (mime.startsWith(QLatin1String("video/")))
            return prefix + QStringLiteral("Video");
        if (!last.attachmentName())
            return prefix + QStringLiteral("Attachment");
        return prefix + last.attachmentName()->trimmed();
    }
    const QString body = collapseWhiteSpace(last.body());
    return prefix + (body.isEmpty() ? QStringLiteral("New message") : body);
}

Timestamp latestActivityForChat(const MessageStore &messages, const ChatThread &chat)
{
    const QList<ChatMessagePtr> list = messages.getMessagesForChat(chat.id());
    return list.isEmpty() ? chat.createdAt() : list.last()->createdAt();
}

ConversationRowInputs rowInputs(const ChatListServices &services, const ChatThread &chat, const QString &selectedChatId,
                                const Timestamp &now, ListTimeLabels *timeLabels)
{
    ConversationRowInputs row;
    row.chatId = chat.id();
    row.title = displayTitle(services.contactsStore(), chat);
    row.preview = previewForChat(services.chatDraftStore(), services.messageStore(),
                                 services.identityStore().publicId(), chat);
    const Timestamp latest = latestActivityForChat(services.messageStore(), chat);
    // Without a cache the label is formatted afresh for this row.
    row.timeLabel = timeLabels ? timeLabels->label(latest, now) : services.dateTimeFormatStore().formatListTimestamp(latest, now);
    row.unreadCount = services.chatUnreadStore().unreadForChat(NormalizedId(chat.id()));
    // An empty selectedChatId means no chat is selected, so it must not match a chat by
    // comparison.
    row.selected = !selectedChatId.isEmpty() && selectedChatId == chat.id();
    row.group = !isDirect(chat);
    row.pinned = chat.pinned();
    row.contactId = chat.contactId();
    return row;
}

} // namespace ChatListSummaries
