/*
 * Holds the contact list and the category names in memory, publishes them through notifiers and
 * stores each as a JSON list in the preferences. A change builds a new list, publishes it at once
 * and then awaits a queued save, which writes the whole list as it stands when its turn comes.
 * Contacts are immutable, so an edit puts a new object in the old one's place. Loading also runs
 * on the queue, and after a failed load saves are refused until one succeeds. Categories are
 * matched by their normalised name, where empty means uncategorised.
 */
#include "state/contacts_store.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "models/record_json.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"

#include <QSet>
#include <algorithm>

// Shared with queued work, so a save can finish after the store object is gone; `prefs` is not
// owned and must last as long.
struct ContactsStore::State
{
    explicit State(Preferences &prefs) : prefs(prefs) { }

    Preferences &prefs;
    ValueNotifier<ContactsStore::ContactList> contacts;
    ValueNotifier<QStringList> categories;
    // Both steps may be empty, in which case removeContact() skips them.
    ContactsStore::ContactForgetter forgetTrust;
    ContactsStore::ContactForgetter forgetPhoto;
    StoreSkeleton skeleton{QStringLiteral("contacts")};
};

namespace {

using State = ContactsStore::State;
using StatePtr = std::shared_ptr<State>;

void log(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::State, QStringLiteral("ContactsStore"), event, category);
}

QString allLabel()
{
    return QStringLiteral("All");
}

QString uncategorizedLabel()
{
    return QStringLiteral("Uncategorized");
}

// Every change publishes a list of its own; an equal list still notifies.
template<typename T>
void publish(ValueNotifier<T> &notifier, T value)
{
    if (value == notifier.value())
        notifier.notifyListeners();
    else
        notifier.setValue(std::move(value));
}

void publishContacts(State &s, ContactsStore::ContactList list)
{
    publish(s.contacts, std::move(list));
}

// Names that differ only in case compare equal, and the stable sort keeps them in the order they
// had.
void sortByLowerCase(QStringList &names)
{
    std::stable_sort(names.begin(), names.end(),
                     [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
}

// Contacts added at the same moment keep their stored order.
void sortNewestFirst(ContactsStore::ContactList &list)
{
    std::stable_sort(list.begin(), list.end(), [](const ContactPtr &a, const ContactPtr &b) {
        return a->addedAt().compareTo(b->addedAt()) > 0;
    });
}

qsizetype indexOf(const ContactsStore::ContactList &list, const QString &contactId)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i]->id() == contactId)
            return i;
    }
    return -1;
}

// A new contact's short handle: the id's ASCII letters and digits, the first
// and last four around an ellipsis when there are more than eight.
QString makeHandle(const QString &contactId)
{
    QString kept;
    for (const QChar c : contactId) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9'))
            kept.append(c);
    }
    // For example, "ab-12:CDEF3456" keeps "ab12CDEF3456" and becomes "ab12…3456", while
    // "ab12-cd34" has exactly eight characters left and gives "ab12cd34". An id without ASCII
    // letters or digits gives an empty handle.
    if (kept.size() <= 8)
        return kept;
    return kept.left(4) + QChar(0x2026) + kept.right(4);
}

// The stored category names; absent when the stored value is damaged (not
// text, not JSON, or not a list). Nothing stored and blank text are none.
std::optional<QStringList> decodeCategories(const std::optional<PreferenceValue> &stored)
{
    if (!stored)
        return QStringList();
    const QString *text = std::get_if<QString>(&*stored);
    if (!text)
        return std::nullopt;
    if (text->trimmed().isEmpty())
        return QStringList();
    Json value;
    try {
        value = JsonCodec::decode(*text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (!value.is_array())
        return std::nullopt;
    QStringList names;
    QSet<QString> seen;
    for (const Json &element : value) {
        const QString name = RecordJson::textForm(element).trimmed();
        // Unusable or repeated names are dropped without calling the stored value damaged. The
        // comparison is exact, so "Work" and "work" are two categories.
        if (name.isEmpty() || name == allLabel() || name == uncategorizedLabel() || seen.contains(name))
            continue;
        seen.insert(name);
        names.append(name);
    }
    sortByLowerCase(names);
    return names;
}

// The stored contact list; absent when the stored value is damaged (not
// text, not JSON, or not a list). Nothing stored and blank text are none.
std::optional<ContactsStore::ContactList> decodeContacts(const std::optional<PreferenceValue> &stored)
{
    if (!stored)
        return ContactsStore::ContactList();
    const QString *text = std::get_if<QString>(&*stored);
    if (!text)
        return std::nullopt;
    if (text->trimmed().isEmpty())
        return ContactsStore::ContactList();
    Json value;
    try {
        value = JsonCodec::decode(*text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (!value.is_array())
        return std::nullopt;
    ContactsStore::ContactList contacts;
    for (const Json &element : value) {
        // Elements that are not objects are skipped and do not make the list damaged. An exception
        // from Contact::fromJson() is not caught here and fails the whole load.
        if (element.is_object())
            contacts.append(std::make_shared<const Contact>(Contact::fromJson(element)));
    }
    return contacts;
}

// Reads one stored list; a damaged value is set aside and reads as empty.
template<typename List>
QCoro::Task<List> readList(Preferences &prefs, QString key,
                           std::optional<List> (*decode)(const std::optional<PreferenceValue> &))
{
    const std::optional<PreferenceValue> stored = prefs.get(key);
    std::optional<List> decoded = decode(stored);
    if (!decoded) {
        // Both decoders treat a missing value as an empty list, so a failed decode means `stored`
        // has a value. If setting it aside throws, the load fails and the stored value is not
        // written over.
        co_await SetAside::preference(prefs, key, *stored);
        co_return List();
    }
    co_return std::move(*decoded);
}

QCoro::Task<void> writeContactsNow(StatePtr s)
{
    // Checked when the save runs, not when it was requested, so a load that failed in the meantime
    // still stops the write.
    s->skeleton.requireWritable();
    Json list = Json::array();
    for (const ContactPtr &contact : s->contacts.value())
        list.push_back(contact->toJson());
    if (!co_await s->prefs.setString(ContactsStore::contactsKey(), JsonCodec::encodeToString(list)))
        throw StateError(QStringLiteral("Contacts were not saved."));
}

QCoro::Task<void> writeCategoriesNow(StatePtr s)
{
    s->skeleton.requireWritable();
    Json list = Json::array();
    for (const QString &name : s->categories.value())
        list.push_back(JsonCodec::str(name));
    if (!co_await s->prefs.setString(ContactsStore::categoriesKey(), JsonCodec::encodeToString(list)))
        throw StateError(QStringLiteral("Contact categories were not saved."));
}

// Queued saves of the lists as they are in memory when the save runs.
QCoro::Task<void> saveContacts(StatePtr s)
{
    // When two changes are made before the first save runs, that save already writes both, and the
    // second writes the same list again.
    co_await s->skeleton.run<void>([s]() { return writeContactsNow(s); });
}

QCoro::Task<void> saveCategories(StatePtr s)
{
    co_await s->skeleton.run<void>([s]() { return writeCategoriesNow(s); });
}

// Adds the categories that loaded contacts name but the list lacks; writes
// the list when one was added. Runs on the queue.
QCoro::Task<void> mergeCategoriesFromContacts(StatePtr s)
{
    QStringList names = s->categories.value();
    bool added = false;
    for (const ContactPtr &contact : s->contacts.value()) {
        // Normalised first, so a contact filed under "All" or "Uncategorized" does not bring those
        // labels into the list.
        const QString category = ContactsStore::normalizeCategory(contact->category());
        if (category.isEmpty() || names.contains(category))
            continue;
        names.append(category);
        added = true;
    }
    if (!added)
        co_return;
    sortByLowerCase(names);
    publish(s->categories, std::move(names));
    // Writes directly because it is already on the queue; saveCategories() would line up behind
    // the step that is waiting for it.
    co_await writeCategoriesNow(s);
}

QCoro::Task<void> loadNow(StatePtr s)
{
    try {
        Preferences &prefs = s->prefs;
        publish(s->categories, co_await readList<QStringList>(prefs, ContactsStore::categoriesKey(), &decodeCategories));
        ContactsStore::ContactList contacts =
            co_await readList<ContactsStore::ContactList>(prefs, ContactsStore::contactsKey(), &decodeContacts);
        sortNewestFirst(contacts);
        publishContacts(*s, std::move(contacts));
        // Comes before the merge, which may write the categories and has to pass
        // requireWritable().
        s->skeleton.loadSucceeded();
        co_await mergeCategoriesFromContacts(s);
    } catch (...) {
        // Nothing of the stored contacts is in memory: no save may write
        // over them until a load succeeds.
        publishContacts(*s, {});
        // From here requireWritable() stops both kinds of save, so the empty list just published
        // cannot replace the stored one.
        s->skeleton.loadFailed();
        log(QStringLiteral("load_failed"), QStringLiteral("storage"));
        throw;
    }
}

// Replaces the contact with `contactId` in place; false when it is unknown.
bool replaceContact(State &s, const QString &contactId, const std::function<void(Contact::Fields &)> &change)
{
    ContactsStore::ContactList list = s.contacts.value();
    const qsizetype index = indexOf(list, contactId);
    if (index < 0)
        return false;
    // Edits a copy of the fields and swaps in a new object, so a ContactPtr handed out earlier
    // keeps the old values. Nothing is saved here; the caller awaits saveContacts().
    Contact::Fields fields = list[index]->fields();
    change(fields);
    list[index] = std::make_shared<const Contact>(std::move(fields));
    publishContacts(s, std::move(list));
    return true;
}

// Gives every contact filed under `from` the category `to`.
void refileContacts(State &s, const QString &from, const QString &to)
{
    ContactsStore::ContactList list = s.contacts.value();
    for (ContactPtr &contact : list) {
        // Compares the normalised name, so a stored category with spaces around it is refiled too.
        // `from` must not be empty, or every uncategorised contact would match; the callers check
        // that.
        if (ContactsStore::normalizeCategory(contact->category()) != from)
            continue;
        Contact::Fields fields = contact->fields();
        fields.category = to;
        contact = std::make_shared<const Contact>(std::move(fields));
    }
    publishContacts(s, std::move(list));
}

ContactPtr findById(const State &s, const NormalizedId &id)
{
    // An empty id finds nothing, even if a stored contact has one.
    if (id.isEmpty())
        return nullptr;
    const ContactsStore::ContactList &list = s.contacts.value();
    const qsizetype index = indexOf(list, id);
    return index < 0 ? nullptr : list[index];
}

} // namespace

ContactsStore::ContactsStore(Preferences &prefs) : d(std::make_shared<State>(prefs)) { }

ContactsStore::~ContactsStore() = default;

QCoro::Task<void> ContactsStore::init()
{
    const StatePtr s = d;
    co_await s->skeleton.run<void>([s]() { return loadNow(s); });
}

ValueNotifier<ContactsStore::ContactList> &ContactsStore::contactsNotifier()
{
    return d->contacts;
}

ValueNotifier<QStringList> &ContactsStore::categoriesNotifier()
{
    return d->categories;
}

ContactsStore::ContactList ContactsStore::contacts() const
{
    return d->contacts.value();
}

QStringList ContactsStore::categories() const
{
    return d->categories.value();
}

ContactPtr ContactsStore::getById(const NormalizedId &contactId) const
{
    return findById(*d, contactId);
}

// Tries the contact's own effective name, then the trimmed fallback, then the unknown name, so
// blank text at one stage moves on to the next.
QString ContactsStore::displayNameForContactId(const std::optional<NormalizedId> &contactId,
                                               const QString &fallbackName) const
{
    if (contactId) {
        if (const ContactPtr contact = getById(*contactId)) {
            const QString name = contact->effectiveDisplayName().trimmed();
            if (!name.isEmpty())
                return name;
        }
    }
    const QString fallback = fallbackName.trimmed();
    return fallback.isEmpty() ? Contact::unknownName() : fallback;
}

QCoro::Task<void> ContactsStore::addContact(NormalizedId contactId, QString displayName)
{
    const QString &id = contactId;
    if (id.isEmpty())
        co_return;
    QString name = displayName.trimmed();
    if (name.isEmpty())
        name = Contact::unknownName();
    const StatePtr s = d;
    // A known contact only has its display name replaced; its handle, category, local name and
    // date of adding stay.
    if (!replaceContact(*s, id, [&name](Contact::Fields &fields) { fields.displayName = name; })) {
        Contact::Fields fields;
        fields.id = id;
        fields.displayName = name;
        fields.handle = makeHandle(id);
        fields.addedAt = Timestamp::now().toLocal();
        ContactList list = s->contacts.value();
        // Put in front because it is the newest, which matches the order sortNewestFirst() gives
        // on load.
        list.prepend(std::make_shared<const Contact>(std::move(fields)));
        publishContacts(*s, std::move(list));
    }
    co_await saveContacts(s);
}

QCoro::Task<void> ContactsStore::removeContact(NormalizedId contactId)
{
    const QString &id = contactId;
    if (id.isEmpty())
        co_return;
    const StatePtr s = d;
    // Copied before the await, so setRemovalSteps() can replace the stored function while this one
    // runs. The steps come before the list changes: if one throws, the contact is still there and
    // the removal can be tried again.
    if (const ContactForgetter forget = s->forgetTrust)
        co_await forget(id);
    if (const ContactForgetter forget = s->forgetPhoto)
        co_await forget(id);
    ContactList kept;
    // Read after the steps have finished, so changes made to the list while they ran are kept.
    for (const ContactPtr &contact : s->contacts.value()) {
        if (contact->id() != id)
            kept.append(contact);
    }
    publishContacts(*s, std::move(kept));
    co_await saveContacts(s);
}

QCoro::Task<bool> ContactsStore::setLocalDisplayName(NormalizedId contactId, std::optional<QString> localName)
{
    const ContactPtr contact = getById(contactId);
    if (!contact)
        co_return false;
    const QString name = localName.value_or(QString()).trimmed();
    // Absent and blank names count as the same, so clearing a name that is not set returns true
    // without a write.
    if (contact->localDisplayName().value_or(QString()) == name)
        co_return true;
    replaceContact(*d, contact->id(), [&name](Contact::Fields &fields) {
        fields.localDisplayName = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    });
    co_await saveContacts(d);
    co_return true;
}

// Trims the name and turns the two built-in labels into an empty string. The match is exact: " All
// " gives an empty name, while "all" is an ordinary category.
QString ContactsStore::normalizeCategory(const std::optional<QString> &name)
{
    const QString trimmed = name.value_or(QString()).trimmed();
    if (trimmed == allLabel() || trimmed == uncategorizedLabel())
        return QString();
    return trimmed;
}

QCoro::Task<bool> ContactsStore::createCategory(QString name)
{
    const QString category = normalizeCategory(name);
    QStringList names = d->categories.value();
    // Built-in labels have become empty by now, so they are refused together with blank names.
    if (category.isEmpty() || names.contains(category))
        co_return false;
    names.append(category);
    sortByLowerCase(names);
    publish(d->categories, std::move(names));
    co_await saveCategories(d);
    co_return true;
}

QCoro::Task<bool> ContactsStore::renameCategory(QString oldName, QString newName)
{
    const QString from = normalizeCategory(oldName);
    const QString to = normalizeCategory(newName);
    const StatePtr s = d;
    QStringList names = s->categories.value();
    if (from.isEmpty() || to.isEmpty() || !names.contains(from))
        co_return false;
    if (from == to)
        co_return true;
    // Renaming onto an existing category is refused, so two categories are not merged this way.
    if (names.contains(to))
        co_return false;
    names[names.indexOf(from)] = to;
    sortByLowerCase(names);
    publish(s->categories, std::move(names));
    // Both lists change before the first await, so code that runs during the saves does not see
    // contacts filed under a name the list no longer has.
    refileContacts(*s, from, to);
    co_await saveCategories(s);
    co_await saveContacts(s);
    co_return true;
}

QCoro::Task<bool> ContactsStore::deleteCategory(QString name)
{
    const QString category = normalizeCategory(name);
    const StatePtr s = d;
    QStringList names = s->categories.value();
    if (category.isEmpty() || !names.contains(category))
        co_return false;
    names.removeAt(names.indexOf(category));
    publish(s->categories, std::move(names));
    // An empty category makes these contacts uncategorised; the contacts themselves stay.
    refileContacts(*s, category, QString());
    co_await saveCategories(s);
    // Needed as well as the category save: mergeCategoriesFromContacts() would list the deleted
    // name again on the next load if stored contacts still carried it.
    co_await saveContacts(s);
    co_return true;
}

QCoro::Task<bool> ContactsStore::setContactCategory(NormalizedId contactId, std::optional<QString> category)
{
    const StatePtr s = d;
    if (!findById(*s, contactId))
        co_return false;
    const QString normalized = normalizeCategory(category);
    if (!normalized.isEmpty() && !s->categories.value().contains(normalized))
        co_await createCategory(normalized);
    // Looked up again: the list may have changed while the category was saved.
    const ContactPtr contact = findById(*s, contactId);
    if (!contact)
        co_return false;
    // A missing and an empty category normalise alike, so clearing an unset category writes
    // nothing.
    if (normalizeCategory(contact->category()) == normalized)
        co_return true;
    replaceContact(*s, contact->id(), [&normalized](Contact::Fields &fields) { fields.category = normalized; });
    co_await saveContacts(s);
    co_return true;
}

QStringList ContactsStore::categoryOptionsForContacts() const
{
    // The built-in labels cannot appear twice, because loading, creating and renaming all keep
    // them out of the stored names.
    return QStringList{allLabel(), uncategorizedLabel()} + d->categories.value();
}

bool ContactsStore::contactMatchesCategory(const Contact &contact, const QString &filter)
{
    const QString wanted = filter.trimmed();
    if (wanted.isEmpty() || wanted == allLabel())
        return true;
    const QString category = normalizeCategory(contact.category());
    // Has to be tested before the plain comparison: normalizeCategory() does not return this
    // label, so comparing with it would match no contact.
    if (wanted == uncategorizedLabel())
        return category.isEmpty();
    return category == wanted;
}

// Replaces both steps together; a removal already running a step goes on with its own copy of it.
void ContactsStore::setRemovalSteps(ContactForgetter forgetTrust, ContactForgetter forgetPhoto)
{
    d->forgetTrust = std::move(forgetTrust);
    d->forgetPhoto = std::move(forgetPhoto);
}
