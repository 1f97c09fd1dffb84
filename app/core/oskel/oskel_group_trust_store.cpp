#include "core/oskel/oskel_group_trust_store.h"

#include "core/errors.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/security/secure_storage_service.h"
#include "state/contacts_store.h"

namespace {

bool isDirect(const ChatThread &chat)
{
    return !chat.contactId().value_or(QString()).trimmed().isEmpty();
}

bool isCleanId(const QString &id)
{
    return !id.trimmed().isEmpty() && id == id.trimmed();
}

} // namespace

QCoro::Task<bool> OskelGroupTrustStore::allows(QString localUserId, ChatThreadPtr chat, QString memberUserId)
{
    const ContactPtr contact = m_contacts.getById(memberUserId);
    if (!chat || isDirect(*chat) || !contact)
        co_return false;
    const std::optional<QString> stored = co_await m_secure.read(
        OskelLocalTrust::group(localUserId, chat->id(), chat->createdAt().micros(), memberUserId));
    co_return stored && *stored == QString::number(contact->addedAt().micros());
}

QCoro::Task<void> OskelGroupTrustStore::setMember(bool allowed, QString memberUserId, ChatThreadPtr chat,
                                                  QString localUserId)
{
    SecureStorageService &secure = m_secure;
    ContactsStore &contacts = m_contacts;
    co_await m_writes.run<void>([&secure, &contacts, allowed, memberUserId, chat, localUserId]() -> QCoro::Task<void> {
        if (!chat || isDirect(*chat) || !isCleanId(localUserId) || !isCleanId(chat->id()) || !isCleanId(memberUserId)
            || memberUserId == localUserId)
            throw ArgumentError(QStringLiteral("Invalid group participant"));
        const QString key = OskelLocalTrust::group(localUserId, chat->id(), chat->createdAt().micros(), memberUserId);
        if (!allowed) {
            co_await secure.deleteKey(key);
            co_return;
        }
        const ContactPtr contact = contacts.getById(memberUserId);
        if (!contact)
            throw StateError(QStringLiteral("Add this contact before approving group access"));
        co_await secure.write(key, QString::number(contact->addedAt().micros()));
    });
}
