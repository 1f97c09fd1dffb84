#pragma once

#include "core/normalized_id.h"
#include "core/value_notifier.h"
#include "models/contact.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Preferences;

// The user's saved contacts and the categories they are filed under. Both
// lists live in memory, are published through notifiers and persisted as
// plain JSON lists: "am_contacts_v1" (the contacts, newest first after
// loading) and "am_contact_categories_v1" (the names, in order of their
// lower-case forms). "All" and "Uncategorized" are filter labels, never
// stored categories.
//
// Loads and saves run one at a time on the store's write queue; a save writes
// the list as it is in memory when it runs, and one that is not saved fails
// the operation. A stored list that cannot be read is set aside (SetAside)
// and reads as empty.
class ContactsStore
{
public:
    using ContactList = QList<ContactPtr>;
    // A step of a contact's removal, run before the record goes: forgetting
    // the contact's trust records, then its photo.
    using ContactForgetter = std::function<QCoro::Task<void>(QString contactId)>;

    explicit ContactsStore(Preferences &prefs);
    ~ContactsStore();
    ContactsStore(const ContactsStore &) = delete;
    ContactsStore &operator=(const ContactsStore &) = delete;

    // Loads both lists. When the load fails (the preferences cannot be read,
    // a damaged value cannot be set aside, the merged categories are not
    // saved) the contact list is empty and saves are refused until a load
    // succeeds.
    QCoro::Task<void> init();

    ValueNotifier<ContactList> &contactsNotifier();
    ValueNotifier<QStringList> &categoriesNotifier();
    ContactList contacts() const;
    QStringList categories() const;

    ContactPtr getById(const NormalizedId &contactId) const;
    QString displayNameForContactId(const std::optional<NormalizedId> &contactId, const QString &fallbackName) const;

    QCoro::Task<void> addContact(NormalizedId contactId, QString displayName);
    QCoro::Task<void> removeContact(NormalizedId contactId);
    QCoro::Task<bool> setLocalDisplayName(NormalizedId contactId, std::optional<QString> localName);
    QCoro::Task<bool> clearLocalDisplayName(NormalizedId contactId)
    {
        return setLocalDisplayName(std::move(contactId), std::nullopt);
    }

    static QString normalizeCategory(const std::optional<QString> &name);
    QCoro::Task<bool> createCategory(QString name);
    QCoro::Task<bool> renameCategory(QString oldName, QString newName);
    QCoro::Task<bool> deleteCategory(QString name);
    QCoro::Task<bool> setContactCategory(NormalizedId contactId, std::optional<QString> category);
    QStringList categoryOptionsForContacts() const;
    static bool contactMatchesCategory(const Contact &contact, const QString &filter);

    static QString contactsKey() { return QStringLiteral("am_contacts_v1"); }
    static QString categoriesKey() { return QStringLiteral("am_contact_categories_v1"); }

    // Installed by the start-up once the trust and photo stores run; until
    // then a removal has nothing of theirs to forget.
    void setRemovalSteps(ContactForgetter forgetTrust, ContactForgetter forgetPhoto);

    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    std::shared_ptr<State> d;
};
