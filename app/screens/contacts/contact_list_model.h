#pragma once

#include "core/ui/item_entries.h"
#include "models/contact.h"

#include <QAbstractListModel>
#include <QList>

class ContactsStore;

// The contacts the screen shows as an item model: those of the selected
// category that match the search, in the store's order, one row each. It
// follows the store's contact list and brings each contact's row up to date
// (changed in place, inserted, moved or removed; records are compared by
// instance), so a rename or a removal is a row change, never a reset.
class ContactListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ContactIdRole = Qt::UserRole + 1,
        NameRole,
        InitialRole,
        CategoryRole,
    };

    explicit ContactListModel(ContactsStore &contacts, QObject *parent = nullptr);
    ~ContactListModel() override;

    // The trimmed search and the category filter ("All", "Uncategorized" or
    // a category name).
    void setFilter(const QString &query, const QString &category);
    QString query() const { return m_query; }
    QString category() const { return m_category; }

    // Whether the store holds any contact at all (shown or not).
    bool storeEmpty() const { return m_storeEmpty; }
    ContactPtr contactAt(int row) const { return m_rows.value(row); }
    int rowOf(const QString &contactId) const;

    // A contact matches when the lower-cased query is empty or lies within
    // its lower-cased effective name, name, handle, id or category.
    static bool matchesSearch(const Contact &contact, const QString &query);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    // After any change of the rows or of the store's emptiness.
    void shownChanged();

private:
    void refresh();

    ContactsStore &m_contacts;
    QString m_query;
    QString m_category = QStringLiteral("All");
    QList<ContactPtr> m_rows;
    bool m_storeEmpty = true;
    int m_listener = 0;
};
