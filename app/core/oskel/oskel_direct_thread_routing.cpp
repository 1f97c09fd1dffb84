/*
 * Finds the local chat for an incoming message by trying the group chat, then the direct peer,
 * then the chat the message names. The first fit returns, so the order of these steps decides the
 * result. The peer is the first candidate that is not the local user, and on the direct path a
 * known contact's device is handed to the envelope trust before the chat is created.
 */
#include "core/oskel/oskel_direct_thread_routing.h"

#include "core/oskel/oskel_envelope_trust.h"
#include "features/identity/identity_store.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"

QString OskelDirectThreadRouting::resolveDirectPeerId(const QString &contactId, const QString &senderId,
                                                      const std::optional<QString> &sourceUserId) const
{
    const QString localUserId = m_identity->publicId().trimmed();
    // For local user a, a message with source a and contact b skips a and yields b, so what
    // another own device sent lands in the chat with b.
    for (const QString &candidate : {sourceUserId.value_or(QString()), contactId, senderId}) {
        const QString id = candidate.trimmed();
        if (!id.isEmpty() && id != localUserId)
            return id;
    }
    return QString();
}

QCoro::Task<QString> OskelDirectThreadRouting::resolveIncomingOskelChatId(
    QString contactId, QString fallbackChatId, QString chatId, QString senderId, QString senderName,
    std::optional<OskelAddress> source, std::optional<QString> sourceUserId, std::optional<QString> currentContactId,
    std::optional<QString> currentChatTitle) const
{
    ChatStore &chats = *m_chats;
    ContactsStore &contacts = *m_contacts;
    OskelEnvelopeTrust &trust = *m_trust;

    const NormalizedId givenChatId(chatId);
    const ChatThreadPtr chat = chats.getChat(givenChatId);
    const bool groupChat = chat && chat->contactId().value_or(QString()).trimmed().isEmpty();
    // This must precede the peer lookup, which would take a group message's source user for a
    // direct peer and move the message into that user's direct chat.
    if (contactId.trimmed().isEmpty() && groupChat && source)
        co_return chat->id();

    const QString peer = resolveDirectPeerId(contactId, senderId, sourceUserId);
    if (!peer.isEmpty()) {
        const ContactPtr contact = contacts.getById(NormalizedId(peer));
        QString title;
        const QString currentTitle = currentChatTitle.value_or(QString()).trimmed();
        // The current title counts only when the current contact is this peer; otherwise the new
        // chat would carry the title of a different conversation.
        if (currentContactId.value_or(QString()).trimmed() == peer && !currentTitle.isEmpty())
            title = currentTitle;
        else if (contact && !contact->effectiveDisplayName().trimmed().isEmpty())
            title = contact->effectiveDisplayName().trimmed();
        else if (!senderName.trimmed().isEmpty())
            title = senderName.trimmed();
        else
            title = QString::fromLatin1(kDirectChatTitle);
        // Only the peer's own device is its address: a message that another
        // device of this user sent names the peer but comes from that device.
        if (contact && source && source->userId.trimmed() == peer)
            co_await trust.setForContact(OskelAddress{peer, source->deviceId}, peer);
        const ChatThreadPtr direct = co_await chats.createChatForContact(NormalizedId(peer), title);
        co_return direct->id();
    }

    // Reached only when no candidate names a peer. A blank chat id leaves nothing to look up or
    // create, so the caller's fallback decides.
    if (givenChatId.isEmpty())
        co_return fallbackChatId.trimmed();
    if (chat)
        co_return chat->id();
    const ChatThreadPtr created = co_await chats.upsertChatFromInvite(givenChatId, QString::fromLatin1(kNewGroupTitle));
    co_return created->id();
}
