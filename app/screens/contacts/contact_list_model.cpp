/*
 * Keeps m_rows equal to the store's contacts that pass the category and the search. A change in
 * the store and a new filter both end in refresh(), which works out the wanted list and then edits
 * m_rows in steps, each between the begin and end calls Qt demands, so that persistent indexes
 * held by a view stay right. data() and rowOf() read m_rows alone, so a view sees a store change
 * only once refresh() has announced it.
 */
#include "screens/contacts/contact_list_model.h"

#include "state/contacts_store.h"
#include "widgets/kit/oskel_avatar.h"

#include <QSet>

ContactListModel::ContactListModel(ContactsStore &contacts, QObject *parent) : QAbstractListModel(parent), m_contacts(contacts)
{
    // Later store changes arrive through the listener; the call below it fills the rows at once,
    // so a view has them without waiting for a change.
    m_listener = m_contacts.contactsNotifier().addListener(this, [this] { refresh(); });
    refresh();
}

ContactListModel::~ContactListModel()
{
    // The listener calls refresh() on this object, so it must not outlive it; the store, held by
    // reference, has to outlive the model.
    m_contacts.contactsNotifier().removeListener(m_listener);
}

bool ContactListModel::matchesSearch(const Contact &contact, const QString &query)
{
    const QString needle = query.toLower();
    if (needle.isEmpty())
        return true;
    for (const QString &field : {contact.effectiveDisplayName(), contact.displayName(), contact.handle(), contact.id(),
                                 contact.category()}) {
        if (field.toLower().contains(needle))
            return true;
    }
    return false;
}

void ContactListModel::setFilter(const QString &query, const QString &category)
{
    // refresh() emits shownChanged() even when no row moved, so an unchanged filter stops here.
    if (query == m_query && category == m_category)
        return;
    m_query = query;
    m_category = category;
    refresh();
}

int ContactListModel::rowOf(const QString &contactId) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row]->id() == contactId)
            return row;
    }
    return -1;
}

// Brings the rows to the shown list: rows that went are removed, then each
// place is walked in order; a row whose contact sits elsewhere is moved, a
// new contact inserted, a changed record's row changed in place.
void ContactListModel::refresh()
{
    const ContactsStore::ContactList all = m_contacts.contacts();
    QList<ContactPtr> next;
    for (const ContactPtr &contact : all) {
        // Null entries are dropped here, which lets the rest of the class dereference m_rows
        // without a check.
        if (contact && ContactsStore::contactMatchesCategory(*contact, m_category) && matchesSearch(*contact, m_query))
            next.append(contact);
    }
    QSet<QString> nextIds;
    for (const ContactPtr &contact : std::as_const(next))
        nextIds.insert(contact->id());

    // Rows that went, last first; neighbours go as one range.
    for (int last = int(m_rows.size()) - 1; last >= 0; --last) {
        if (nextIds.contains(m_rows[last]->id()))
            continue;
        // With rows A B C D and only A and D wanted, last stops at C, first goes back to B, and
        // rows 1 to 2 go in one step.
        int first = last;
        while (first > 0 && !nextIds.contains(m_rows[first - 1]->id()))
            --first;
        beginRemoveRows(QModelIndex(), first, last);
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        last = first;
    }
    // Only a contact already shown is looked for (a move); a new one goes in
    // at once, so a first load of many contacts stays linear.
    QSet<QString> shownIds;
    for (const ContactPtr &contact : std::as_const(m_rows))
        shownIds.insert(contact->id());
    for (int row = 0; row < next.size(); ++row) {
        const ContactPtr &wanted = next[row];
        if (row < m_rows.size() && m_rows[row]->id() == wanted->id()) {
            // The same id with another instance means a changed record: the pointer is swapped and
            // the row keeps its place.
            if (m_rows[row] != wanted) {
                m_rows[row] = wanted;
                emit dataChanged(index(row), index(row));
            }
            continue;
        }
        const int at = shownIds.contains(wanted->id()) ? rowOf(wanted->id()) : -1;
        // Rows before this one already match, so a shown contact can only sit further down. For A
        // B C becoming C A B, C is found at 2 and moved to 0, after which A and B match where they
        // stand.
        if (at > row) {
            beginMoveRows(QModelIndex(), at, at, QModelIndex(), row);
            m_rows.move(at, row);
            endMoveRows();
            if (m_rows[row] != wanted) {
                m_rows[row] = wanted;
                emit dataChanged(index(row), index(row));
            }
            continue;
        }
        // New contacts next to each other go in as one range.
        int end = row + 1;
        while (end < next.size() && !shownIds.contains(next[end]->id()))
            ++end;
        beginInsertRows(QModelIndex(), row, end - 1);
        for (int k = row; k < end; ++k)
            m_rows.insert(k, next[k]);
        endInsertRows();
        // The loop's own step then goes to the first row after the inserted range.
        row = end - 1;
    }
    // Taken from the whole list, not the filtered one, so an empty store can be told from a search
    // without matches.
    m_storeEmpty = all.isEmpty();
    emit shownChanged();
}

int ContactListModel::rowCount(const QModelIndex &parent) const
{
    // A row has no children; Qt asks with a valid parent to find that out.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ContactListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Contact &contact = *m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return contact.effectiveDisplayName();
    case Qt::AccessibleTextRole:
        return contact.effectiveDisplayName();
    case ContactIdRole:
        return contact.id();
    case InitialRole:
        return OskelAvatar::initialOf(contact.effectiveDisplayName(), QStringLiteral("O"));
    case CategoryRole:
        return contact.category();
    case ItemEntries::KeyRole:
        return QStringLiteral("contact-row-") + contact.id();
    default:
        return {};
    }
}

QHash<int, QByteArray> ContactListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(ContactIdRole, "contactId");
    names.insert(NameRole, "name");
    names.insert(InitialRole, "initial");
    names.insert(CategoryRole, "category");
    return names;
}
