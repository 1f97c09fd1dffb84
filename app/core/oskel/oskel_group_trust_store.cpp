/*
 * Keeps an approval as the contact's addedAt in microseconds, written as decimal text, and grants
 * access only while that number still equals the one in the current contact record. Lookups read
 * secure storage directly; writes, and the setting aside of damaged text, go through the
 * skeleton's queue and move the generation before and after.
 */
#include "core/oskel/oskel_group_trust_store.h"

#include "core/errors.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "state/contacts_store.h"

#include <QScopeGuard>

namespace {

// A blank contact id counts as none, so a chat whose contact id is only spaces passes as a group.
bool isDirect(const ChatThread &chat)
{
    return !chat.contactId().value_or(QString()).trimmed().isEmpty();
}

bool isCleanId(const QString &id)
{
    return !id.trimmed().isEmpty() && id == id.trimmed();
}

// Decimal text of a time in microseconds, as setMember writes it.
bool isMicros(const QString &text)
{
    // The number must print back to the same text: "007" and "+7" both parse as 7 but print as
    // "7", so they are refused.
    bool ok = false;
    const qint64 micros = text.toLongLong(&ok, 10);
    return ok && QString::number(micros) == text;
}

} // namespace

QCoro::Task<bool> OskelGroupTrustStore::allows(QString localUserId, ChatThreadPtr chat, QString memberUserId)
{
    const ContactPtr contact = m_contacts.getById(NormalizedId(memberUserId));
    if (!chat || isDirect(*chat) || !contact)
        co_return false;
    const QString key = OskelLocalTrust::group(localUserId, chat->id(), chat->createdAt().micros(), memberUserId);
    const std::optional<QString> stored = co_await m_secure.read(key);
    if (!stored)
        co_return false;
    if (!isMicros(*stored)) {
        SecureStorageService &secure = m_secure;
        const QString text = *stored;
        ++m_generation;
        const auto written = qScopeGuard([this] { ++m_generation; });
        co_await m_skeleton.run<void>([&secure, key, text]() -> QCoro::Task<void> {
            // A write queued before may have replaced it meanwhile.
            if (co_await secure.read(key) == std::optional<QString>(text))
                co_await SetAside::secure(secure, key, text);
        });
        co_return false;
    }
    // Another number is the approval of an earlier record of the contact.
    co_return *stored == QString::number(contact->addedAt().micros());
}

QCoro::Task<void> OskelGroupTrustStore::setMember(bool allowed, QString memberUserId, ChatThreadPtr chat,
                                                  QString localUserId)
{
    SecureStorageService &secure = m_secure;
    ContactsStore &contacts = m_contacts;
    ++m_generation;
    // The guard takes the second step on a throw too, so a failed write also shows as ended.
    const auto written = qScopeGuard([this] { ++m_generation; });
    co_await m_skeleton.run<void>([&secure, &contacts, allowed, memberUserId, chat, localUserId]() -> QCoro::Task<void> {
        if (!chat || isDirect(*chat) || !isCleanId(localUserId) || !isCleanId(chat->id()) || !isCleanId(memberUserId)
            || memberUserId == localUserId)
            throw ArgumentError(QStringLiteral("Invalid group participant"));
        const QString key = OskelLocalTrust::group(localUserId, chat->id(), chat->createdAt().micros(), memberUserId);
        // Removal comes before the contact lookup, so the approval of someone no longer in the
        // contacts can still be taken back.
        if (!allowed) {
            co_await secure.deleteKey(key);
            co_return;
        }
        // Looked up when this write gets its turn, so the addedAt stored belongs to the record
        // present then.
        const ContactPtr contact = contacts.getById(NormalizedId(memberUserId));
        if (!contact)
            throw StateError(QStringLiteral("Add this contact before approving group access"));
        co_await secure.write(key, QString::number(contact->addedAt().micros()));
    });
}
