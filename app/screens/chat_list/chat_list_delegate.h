#pragma once

#include "core/ui/item_entries.h"
#include "core/ui/oskel_theme_palette.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <functional>

class ContactPhotoStore;

// Paints one chat of the chat list from the roles of ChatListModel: the
// avatar (the contact's photo, else a group icon or the initial), the title
// with the pin and the time, the preview with the unread badge, the options
// button, the selected chat's underlay and the keyboard's ring. Rows are
// 68 px with 2 px between them. Each painted part is told as an entry keyed
// as the row's widgets once were ("desktop-chat-title-<id>", ...).
class ChatListDelegate : public QStyledItemDelegate, public ItemParts
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 68;
    static constexpr int kGap = 2;
    static constexpr double kSelectedUnderlay = 0.10;

    ChatListDelegate(ContactPhotoStore &photos, OskelThemeColors colors, QObject *parent = nullptr);

    void setColors(const OskelThemeColors &colors) { m_colors = colors; }
    const OskelThemeColors &colors() const { return m_colors; }
    // The underlay's opacity of a row now (an animation may be running);
    // without it, kSelectedUnderlay for the selected row.
    void setUnderlay(std::function<double(const QModelIndex &)> underlay) { m_underlay = std::move(underlay); }
    // The row whose options button the pointer is over.
    void setHoveredOptions(const QPersistentModelIndex &index) { m_hoveredOptions = index; }
    // The keyboard's ring around the current row.
    void setRingShown(bool shown) { m_ring = shown; }
    bool ringShown() const { return m_ring; }

    // Where each part of a row goes.
    struct Layout
    {
        QRect row;
        QRect avatar;
        QRect title;
        QRect pin;
        QRect time;
        QRect preview;
        QRect badge;
        QRect options;
    };
    Layout layout(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QList<ItemEntries::Entry> parts(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static QFont titleFont(const QFont &base, bool unread);
    static QFont timeFont(const QFont &base);
    static QFont previewFont(const QFont &base);
    static QFont badgeFont(const QFont &base);

private:
    void paintAvatar(QPainter *painter, const QRect &box, const QModelIndex &index, const QFont &base) const;
    // The photo shown for a contact, read again when its file changes.
    QImage photo(const QString &path) const;

    ContactPhotoStore &m_photos;
    OskelThemeColors m_colors;
    std::function<double(const QModelIndex &)> m_underlay;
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
