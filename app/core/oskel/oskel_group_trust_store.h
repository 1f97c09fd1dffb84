#pragma once

#include "core/store/store_skeleton.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QString>

class ContactsStore;
class SecureStorageService;

// Which contacts may take part in which group chat on this device. An
// approval is bound to one chat instance (its id and creation time) and one
// contact record (its addedAt): a chat made again under the same id, or a
// contact removed and added again, has none. Writes run one at a time in
// call order on the store skeleton's queue. A stored approval that is no
// decimal number is set aside under its side key (on the queue) and reads as
// none; a secure store that does not answer fails the read.
class OskelGroupTrustStore
{
public:
    OskelGroupTrustStore(SecureStorageService &secure, ContactsStore &contacts) : m_secure(secure), m_contacts(contacts)
    {
    }
    OskelGroupTrustStore(const OskelGroupTrustStore &) = delete;
    OskelGroupTrustStore &operator=(const OskelGroupTrustStore &) = delete;

    // False for a direct chat and for a member who is no contact.
    QCoro::Task<bool> allows(QString localUserId, ChatThreadPtr chat, QString memberUserId);
    // Records or removes the member's approval. ArgumentError "Invalid group
    // participant" unless the chat is a group chat and the three ids are
    // non-blank, already trimmed and the member is not the local user;
    // StateError "Add this contact before approving group access" when
    // approving someone who is no contact.
    QCoro::Task<void> setMember(bool allowed, QString memberUserId, ChatThreadPtr chat, QString localUserId);

    // Moves on whenever a write of the store begins or ends.
    quint64 generation() const { return m_generation; }

private:
    SecureStorageService &m_secure;
    ContactsStore &m_contacts;
    StoreSkeleton m_skeleton{QStringLiteral("group approvals")};
    quint64 m_generation = 0;
};
