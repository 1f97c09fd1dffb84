/*
 * Draws the contact list's rows: divider, hover tint, avatar, elided name, options button and
 * focus ring. layout() is the one source of the rectangles, used by paint to draw and by parts to
 * describe the same areas as named entries, so the two cannot drift apart. Row content comes from
 * the model's roles and avatars from the photo store, with decoded images cached by path.
 */
#include "screens/contacts/contact_list_delegate.h"

#include "screens/contacts/contact_list_model.h"
#include "state/contact_photo_store.h"
#include "widgets/kit/row_paint.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace {

// The avatar's radius is 17.
constexpr int kAvatar = 34;
constexpr int kOptions = 32;

QString keyed(const char *prefix, const QString &id)
{
    return QString::fromLatin1(prefix) + id;
}

} // namespace

ContactListDelegate::ContactListDelegate(ContactPhotoStore &photos, OskelThemeColors colors, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_photos(photos)
    , m_colors(colors)
{
}

// Decodes a file once and again only when its modification time or size changes. An unreadable
// file is remembered too, as a null image, so it is not retried on each repaint. The scaled copy
// covers 68 by 68 pixels, twice the avatar's side, to stay sharp on dense displays; its longer
// side may exceed that, and paint crops it.
QImage ContactListDelegate::photo(const QString &path) const
{
    const QFileInfo info(path);
    Photo &cached = m_photoCache[path];
    if (cached.modified != info.lastModified() || cached.size != info.size()) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        cached.image = reader.read();
        if (!cached.image.isNull())
            cached.image = cached.image.scaled(QSize(kAvatar, kAvatar) * 2, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        cached.modified = info.lastModified();
        cached.size = info.size();
    }
    return cached.image;
}

QFont ContactListDelegate::nameFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(15);
    font.setWeight(QFont::Medium);
    return font;
}

// Must agree with layout(): each row but the first is taller by the divider drawn at its top. The
// width of 0 leaves the horizontal extent to the view.
QSize ContactListDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    return QSize(0, kRowHeight + (index.row() > 0 ? kDivider : 0));
}

// Works inwards from both edges, and the name gets what is left. For a row at x 0 and 300 wide,
// the avatar starts at 12, the options button at 262 and the name at 60 with a width of 194.
// QRect::right() is x + width - 1, hence the + 1 terms. In a very narrow row the name's width
// stops at 0.
ContactListDelegate::Layout ContactListDelegate::layout(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Layout l;
    const int top = option.rect.y() + (index.row() > 0 ? kDivider : 0);
    if (index.row() > 0)
        l.divider = QRect(option.rect.x() + 12, option.rect.y(), std::max(0, option.rect.width() - 24), kDivider);
    l.row = QRect(option.rect.x(), top, option.rect.width(), kRowHeight);
    const QRect inner = l.row.adjusted(12, 0, -6, 0);
    l.avatar = QRect(inner.x(), inner.y() + (inner.height() - kAvatar) / 2, kAvatar, kAvatar);
    l.options = QRect(inner.right() + 1 - kOptions, inner.y() + (inner.height() - kOptions) / 2, kOptions, kOptions);
    const int left = l.avatar.right() + 1 + 14;
    l.name = QRect(left, inner.y(), std::max(0, l.options.x() - 8 - left), inner.height());
    return l;
}

void ContactListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Layout l = layout(option, index);
    // Paired with the restore at the end, so the pen, font, clip and hints set here do not leak
    // into the next row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (l.divider.isValid())
        painter->fillRect(l.divider, m_colors.border);
    if (option.state & QStyle::State_MouseOver) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(m_colors.text, 0.04));
        painter->drawRoundedRect(QRectF(l.row).adjusted(2, 1, -2, -1), 10, 10);
    }

    // Avatar: the contact's photo when one is kept and reads, else the
    // initial on the accent disc.
    const QString id = index.data(ContactListModel::ContactIdRole).toString();
    QImage image;
    if (const std::optional<ContactPhoto> photo = m_photos.photoFor(id)) {
        // The local file is preferred; the shared one is used only when no local path is set, not
        // when the local file is gone.
        const std::optional<QString> path = photo->localPath ? photo->localPath : photo->sharedPath;
        if (path && QFileInfo(*path).isFile())
            image = this->photo(*path);
    }
    const QRectF circle(l.avatar);
    if (!image.isNull()) {
        QPainterPath clip;
        clip.addEllipse(circle);
        painter->setClipPath(clip);
        // Takes the centred square of the scaled image: a 400 by 200 photo is cached as 136 by 68,
        // so the source starts at x 34, y 0 and is 68 on each side.
        const QRectF source((image.width() - l.avatar.width() * 2) / 2.0, (image.height() - l.avatar.height() * 2) / 2.0,
                            l.avatar.width() * 2, l.avatar.height() * 2);
        painter->drawImage(circle, image, source);
        // Without this the name, button and ring below would be cut to the avatar's circle.
        painter->setClipping(false);
    } else {
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(m_colors.accent, 0.18));
        painter->drawEllipse(circle);
        QFont initial = option.font;
        initial.setPixelSize(15);
        initial.setWeight(QFont::Bold);
        painter->setFont(initial);
        painter->setPen(m_colors.accent);
        painter->drawText(circle, Qt::AlignCenter, index.data(ContactListModel::InitialRole).toString());
    }

    const QFont font = nameFont(option.font);
    painter->setFont(font);
    painter->setPen(m_colors.text);
    // Measured with the very font set on the painter; another font would cut the name too early or
    // let it overrun.
    const QString name = QFontMetrics(font).elidedText(index.data(ContactListModel::NameRole).toString(), Qt::ElideRight,
                                                        l.name.width());
    painter->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);

    RowPaint::optionsButton(*painter, l.options, m_hoveredOptions.isValid() && m_hoveredOptions == index, m_colors.text, m_colors.textSoft);

    if (m_ring && (option.state & QStyle::State_HasFocus))
        RowPaint::focusRing(*painter, l.row, 10, m_colors.accent);
    painter->restore();
}

// The keys carry the contact's id rather than the row number, so an entry keeps its key when the
// list is reordered. The name is given in full here, even where paint elides it.
QList<ItemEntries::Entry> ContactListDelegate::parts(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Layout l = layout(option, index);
    const QString id = index.data(ContactListModel::ContactIdRole).toString();
    QList<ItemEntries::Entry> out;
    out.append(ItemEntries::part(keyed("contact-avatar-", id), l.avatar, index.data(ContactListModel::InitialRole).toString()));
    out.append(ItemEntries::part(keyed("contact-name-", id), l.name, index.data(ContactListModel::NameRole).toString()));
    ItemEntries::Entry menu = ItemEntries::part(keyed("contact-menu-", id), l.options, QString(), QStringLiteral("Contact options"), true);
    menu.toolTip = QStringLiteral("Contact options");
    out.append(menu);
    return out;
}
