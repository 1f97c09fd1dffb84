#pragma once

#include "core/oskel/oskel_models.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class ChatStore;
class ContactsStore;
class IdentityStore;
class OskelEnvelopeTrust;

// Into which local chat an incoming message goes: a group message into its
// group chat, a direct message into the direct chat of its peer (created for
// a known or unknown contact when needed), anything else into the chat it
// names (an unknown one created as a group chat).
class OskelDirectThreadRouting
{
public:
    // The title of a group chat made for a message whose chat is unknown.
    static constexpr const char *kNewGroupTitle = "Radivaz Uzerovo";
    static constexpr const char *kDirectChatTitle = "Direct Chat";

    OskelDirectThreadRouting(IdentityStore &identity, ChatStore &chats, ContactsStore &contacts, OskelEnvelopeTrust &trust)
        : m_identity(&identity), m_chats(&chats), m_contacts(&contacts), m_trust(&trust)
    {
    }

    // The peer of a direct message: the source user, else the contact id,
    // else the sender, whichever is first non-empty and not the local user;
    // empty when none is. A peer's message names this user as its contact,
    // a message from another device of this user names the peer.
    QString resolveDirectPeerId(const QString &contactId, const QString &senderId,
                                const std::optional<QString> &sourceUserId) const;

    // The id of the chat an incoming message goes to. The page pass gives
    // the message's own chat id as the fallback; the conversation screen its
    // current chat id, and its contact and title, which name a new direct
    // chat of that contact.
    QCoro::Task<QString> resolveIncomingOskelChatId(QString contactId, QString fallbackChatId, QString chatId,
                                                    QString senderId, QString senderName,
                                                    std::optional<OskelAddress> source,
                                                    std::optional<QString> sourceUserId,
                                                    std::optional<QString> currentContactId = std::nullopt,
                                                    std::optional<QString> currentChatTitle = std::nullopt) const;

private:
    IdentityStore *m_identity;
    ChatStore *m_chats;
    ContactsStore *m_contacts;
    OskelEnvelopeTrust *m_trust;
};
