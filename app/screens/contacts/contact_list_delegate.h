#pragma once

#include "core/ui/item_entries.h"
#include "core/ui/oskel_theme_palette.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class ContactPhotoStore;

// Paints one contact of the contacts list from the roles of
// ContactListModel: a 1 px divider above every row but the first, the
// contact's avatar (its photo, else the initial on the accent disc), the
// name on one line cut with an ellipsis and the options button. Parts are
// told as entries: "contact-avatar-<id>", "contact-name-<id>" and
// "contact-menu-<id>" ("Contact options").
class ContactListDelegate : public QStyledItemDelegate, public ItemParts
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 52;
    static constexpr int kDivider = 1;

    ContactListDelegate(ContactPhotoStore &photos, OskelThemeColors colors, QObject *parent = nullptr);

    void setColors(const OskelThemeColors &colors) { m_colors = colors; }
    void setHoveredOptions(const QPersistentModelIndex &index) { m_hoveredOptions = index; }
    void setRingShown(bool shown) { m_ring = shown; }

    struct Layout
    {
        QRect row;
        QRect divider;
        QRect avatar;
        QRect name;
        QRect options;
    };
    Layout layout(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QList<ItemEntries::Entry> parts(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static QFont nameFont(const QFont &base);

private:
    // The photo shown for a contact, read again when its file changes.
    QImage photo(const QString &path) const;

    ContactPhotoStore &m_photos;
    OskelThemeColors m_colors;
    QPersistentModelIndex m_hoveredOptions;
    bool m_ring = false;
    struct Photo
    {
        QDateTime modified;
        qint64 size = -1;
        QImage image;
    };
    mutable QHash<QString, Photo> m_photoCache;
};
