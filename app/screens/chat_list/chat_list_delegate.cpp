/*
 * Paints one chat row from the model's roles, without widgets. layout computes the box of each
 * part, and both paint and parts start from it, so what is drawn and the entries that describe it
 * share the same places. The fonts are made in one place for the same reason: layout measures with
 * them and paint draws with them. Optional parts, the pin and the badge, keep an invalid box when
 * absent, which is how the later steps know to leave them out. Contact photos come from a cache
 * checked against the file.
 */
#include "screens/chat_list/chat_list_delegate.h"

#include "widgets/kit/oskel_avatar.h"
#include "screens/chat_list/chat_list_model.h"
#include "state/contact_photo_store.h"
#include "widgets/kit/row_paint.h"
#include "widgets/oskel_icons.h"
#include "widgets/unread_badge.h"

#include <QFileInfo>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// Sizes in pixels. kBadgeHeight is also the least width of the badge, so a short count sits in a
// circle rather than in a narrow upright shape.
constexpr int kAvatar = 42;
constexpr int kOptions = 32;
constexpr int kPin = 14;
constexpr int kBadgeHeight = 20;

QFont sized(QFont font, int pixels, int weight)
{
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// A line of text as tall as a label makes it (its laid-out line, rounded up).
int lineHeight(const QFontMetrics &metrics)
{
    return metrics.boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QStringLiteral("X"))
        .height();
}

// A line's part of `height`, centred in the line.
QRect inLine(int x, int width, int lineTop, int lineHeight, int height)
{
    // The division rounds down: a part 15 high in a line of 18 starts 1 px below the top and
    // leaves 2 below. Callers pass the greatest height in the line as lineHeight, so the offset is
    // not negative.
    return QRect(x, lineTop + (lineHeight - height) / 2, width, height);
}

QString keyed(const char *prefix, const QString &chatId)
{
    return QString::fromLatin1(prefix) + chatId;
}

} // namespace

ChatListDelegate::ChatListDelegate(ContactPhotoStore &photos, OskelThemeColors colors, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_photos(photos)
    , m_colors(colors)
{
}

// An unread chat has a heavier title, which can change its width and height, so layout must be
// given the same unread state as paint uses.
QFont ChatListDelegate::titleFont(const QFont &base, bool unread)
{
    return sized(base, 15, unread ? 600 : 500);
}

QFont ChatListDelegate::timeFont(const QFont &base)
{
    return sized(base, 12, 400);
}

QFont ChatListDelegate::previewFont(const QFont &base)
{
    return sized(base, 13, 400);
}

QFont ChatListDelegate::badgeFont(const QFont &base)
{
    return sized(base, 11, QFont::Bold);
}

// No width of its own: a row is as wide as the list.
QSize ChatListDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(0, kRowHeight + kGap);
}

// As the row's boxes laid it out: 12 px in, the avatar, 12 px, the two lines
// (centred together, 3 px apart), 12 px, the options button, 6 px; in each
// line its parts 6 px apart, each centred in the line.
ChatListDelegate::Layout ChatListDelegate::layout(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Layout l;
    // The row takes the top kRowHeight pixels; the kGap that sizeHint adds stays empty below it.
    l.row = QRect(option.rect.x(), option.rect.y(), option.rect.width(), kRowHeight);
    const QRect inner = l.row.adjusted(12, 6, -6, -6);
    l.avatar = QRect(inner.x(), inner.y() + (inner.height() - kAvatar) / 2, kAvatar, kAvatar);
    // QRect::right() is the last pixel inside the box, one less than x plus width, hence the + 1
    // here and below. A row at 0 and 300 wide has its inner box end at 294, the options button at
    // 262, the avatar at 12 to 54, and the text lines from 66 to 250.
    l.options = QRect(inner.right() + 1 - kOptions, inner.y() + (inner.height() - kOptions) / 2, kOptions, kOptions);
    const int left = l.avatar.right() + 1 + 12;
    const int right = l.options.x() - 12;
    // In a very narrow list the avatar and the button can meet or overlap; the text width then
    // stays at 0 instead of turning negative.
    const int width = std::max(0, right - left);

    const bool unread = index.data(ChatListModel::UnreadCountRole).toLongLong() >= 1;
    const bool pinned = index.data(ChatListModel::PinnedRole).toBool();
    const QString time = index.data(ChatListModel::TimeLabelRole).toString();
    const QString badge = index.data(ChatListModel::BadgeTextRole).toString();
    const QFontMetrics titleMetrics(titleFont(option.font, unread));
    const QFontMetrics timeMetrics(timeFont(option.font));
    const QFontMetrics previewMetrics(previewFont(option.font));
    const int titleHeight = lineHeight(titleMetrics);
    const int timeHeight = lineHeight(timeMetrics);
    const int previewHeight = lineHeight(previewMetrics);
    // A line is as tall as its tallest part, and the pin or badge counts only when present.
    const int firstHeight = std::max({titleHeight, timeHeight, pinned ? kPin : 0});
    const int secondHeight = std::max(previewHeight, badge.isEmpty() ? 0 : kBadgeHeight);
    // The stretch above takes the odd pixel.
    const int firstTop = inner.y() + (inner.height() - (firstHeight + 3 + secondHeight) + 1) / 2;
    // With 11 px to spare, (11 + 1) / 2 = 6 go above the two lines and 5 remain below.
    const int secondTop = firstTop + firstHeight + 3;

    // Each line is filled from the right: a part is placed against end, then end moves to 6 px
    // before it, and the text gets what is left. With the line from 66 to 250 and a time 32 wide,
    // the time starts at 218, the pin at 198, and the title gets 66 to 192, 126 px. The order of
    // these steps is the order of the parts on screen.
    int end = left + width;
    // The 2 px beyond the measured width keep the time from being shortened when paint fits it to
    // its box.
    const int timeWidth = timeMetrics.horizontalAdvance(time) + 2;
    l.time = inLine(end - timeWidth, timeWidth, firstTop, firstHeight, timeHeight);
    end = l.time.x() - 6;
    // For other chats l.pin stays a default QRect, which is invalid, and the title takes its room.
    if (pinned) {
        l.pin = inLine(end - kPin, kPin, firstTop, firstHeight, kPin);
        end = l.pin.x() - 6;
    }
    l.title = inLine(left, std::max(0, end - left), firstTop, firstHeight, titleHeight);

    end = left + width;
    if (!badge.isEmpty()) {
        // Text plus 12 px, but at least a circle: a count 7 px wide gives 19, raised to 20; one 14
        // px wide gives 26.
        const int badgeWidth = std::max(kBadgeHeight, QFontMetrics(badgeFont(option.font)).horizontalAdvance(badge) + 12);
        l.badge = inLine(end - badgeWidth, badgeWidth, secondTop, secondHeight, kBadgeHeight);
        end = l.badge.x() - 6;
    }
    l.preview = inLine(left, std::max(0, end - left), secondTop, secondHeight, previewHeight);
    return l;
}

// Reads a file again only when its modification time or size differs from the cached entry, so
// repaints do not decode it each time. A new entry has no valid time, so the first request for an
// existing file always reads. A failed read is stored too: the null image is returned until the
// file changes.
QImage ChatListDelegate::photo(const QString &path) const
{
    const QFileInfo info(path);
    Photo &cached = m_photoCache[path];
    if (cached.modified != info.lastModified() || cached.size != info.size()) {
        QImageReader reader(path);
        // Applies the orientation stored in the file, so photos taken with a turned camera appear
        // upright.
        reader.setAutoTransform(true);
        cached.image = reader.read();
        cached.modified = info.lastModified();
        cached.size = info.size();
    }
    return cached.image;
}

// The contact's photo (the one the user chose, else the one shared) in a
// circle; a path that names no file shows the initial on the gradient, an
// unreadable file the initial alone. Without a photo: the group icon, or the
// initial in the accent colour, on the surface colour.
void ChatListDelegate::paintAvatar(QPainter *painter, const QRect &box, const QModelIndex &index, const QFont &base) const
{
    const QRectF circle(box);
    const QString title = index.data(ChatListModel::TitleRole).toString();
    const QString initial = OskelAvatar::initialOf(title, QStringLiteral("O"));
    const bool group = index.data(ChatListModel::GroupRole).toBool();
    std::optional<QString> path;
    // A group is not looked up in the photo store; it gets its icon below.
    if (!group) {
        const QVariant contact = index.data(ChatListModel::ContactIdRole);
        if (!contact.isNull()) {
            if (const std::optional<ContactPhoto> shared = m_photos.photoFor(contact.toString()))
                path = shared->localPath ? shared->localPath : shared->sharedPath;
        }
    }
    // The brush, font and clip set from here on must not reach the rest of the row, so both ways
    // out restore the painter.
    painter->save();
    painter->setPen(Qt::NoPen);
    if (!path) {
        painter->setBrush(m_colors.surfaceAlt);
        painter->drawEllipse(circle);
        if (group) {
            OskelIcons::paint(*painter, QStringLiteral("group"), circle.adjusted(10, 10, -10, -10), m_colors.accent);
        } else {
            painter->setFont(sized(base, 17, QFont::Bold));
            painter->setPen(m_colors.accent);
            painter->drawText(circle, Qt::AlignCenter, initial);
        }
        painter->restore();
        return;
    }
    QPainterPath clip;
    clip.addEllipse(circle);
    // Intersects with the clip already set, so a partial repaint stays inside its area while the
    // photo or gradient is cut to the circle.
    painter->setClipPath(clip, Qt::IntersectClip);
    const QString trimmed = path->trimmed();
    const bool file = !trimmed.isEmpty() && QFileInfo(trimmed).isFile();
    const QImage image = file ? photo(trimmed) : QImage();
    if (!image.isNull()) {
        // The image is scaled to device pixels, not to the logical box, so it stays sharp on
        // high-density screens.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize target = box.size();
        const QImage scaled = image.scaled(target * ratio, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // The scaled image covers the whole square and may stick out one way; this cuts its
        // middle. A 400 by 200 photo for a 42 px box at ratio 2 is scaled to 168 by 84, and the
        // part from x = 42, 84 by 84, is drawn.
        const QRectF source((scaled.width() - target.width() * ratio) / 2, (scaled.height() - target.height() * ratio) / 2,
                            target.width() * ratio, target.height() * ratio);
        painter->drawImage(circle, scaled, source);
    } else {
        if (!file) {
            QLinearGradient gradient(circle.topLeft(), circle.bottomRight());
            gradient.setColorAt(0, QColor(0xFF, 0x2D, 0xAA));
            gradient.setColorAt(1, QColor(0xB9, 0x7B, 0xFF));
            painter->fillRect(circle, gradient);
        }
        // A font size of 0.7 times the radius: 0.7 * 42 / 2 = 14.7, rounded to 15 px.
        painter->setFont(sized(base, int(std::lround(0.7 * kAvatar / 2)), 800));
        painter->setPen(Qt::white);
        painter->drawText(circle, Qt::AlignCenter, initial);
    }
    painter->restore();
}

void ChatListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Layout l = layout(option, index);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    // If m_underlay is set it alone decides the strength of the highlight and SelectedRole is not
    // read; without it a selected row gets the fixed strength and any other row none.
    const double underlay = m_underlay ? m_underlay(index)
                                       : (index.data(ChatListModel::SelectedRole).toBool() ? kSelectedUnderlay : 0.0);
    if (underlay > 0) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(m_colors.accent, underlay));
        painter->drawRoundedRect(QRectF(l.row).adjusted(2, 1, -2, -1), 14, 14);
    }

    paintAvatar(painter, l.avatar, index, option.font);

    const bool unread = index.data(ChatListModel::UnreadCountRole).toLongLong() >= 1;
    // Cuts text too long for its box with an ellipsis at the right. TextSingleLine keeps a line
    // break in a preview from starting a second line.
    const auto text = [painter](const QRect &box, const QFont &font, const QColor &color, const QString &shown) {
        painter->setFont(font);
        painter->setPen(color);
        const QString elided = QFontMetrics(font).elidedText(shown, Qt::ElideRight, box.width());
        painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elided);
    };
    text(l.title, titleFont(option.font, unread), m_colors.text, index.data(ChatListModel::TitleRole).toString());
    if (l.pin.isValid())
        OskelIcons::paint(*painter, QStringLiteral("pin"), QRectF(l.pin), m_colors.textSoft);
    text(l.time, timeFont(option.font), m_colors.textSoft, index.data(ChatListModel::TimeLabelRole).toString());
    text(l.preview, previewFont(option.font), m_colors.textSoft, index.data(ChatListModel::PreviewRole).toString());
    if (l.badge.isValid()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(m_colors.accent);
        const QRectF box(l.badge);
        // A radius of half the height makes the ends round; at the least width the badge is a full
        // circle.
        painter->drawRoundedRect(box, box.height() / 2, box.height() / 2);
        painter->setFont(badgeFont(option.font));
        // The digits turn black or white by how light the accent colour is, so they stay readable
        // in any theme.
        painter->setPen(UnreadBadge::isLight(m_colors.accent) ? QColor(Qt::black) : QColor(Qt::white));
        painter->drawText(box, Qt::AlignCenter, index.data(ChatListModel::BadgeTextRole).toString());
    }

    // An invalid m_hoveredOptions means that no options button is under the pointer.
    RowPaint::optionsButton(*painter, l.options, m_hoveredOptions.isValid() && m_hoveredOptions == index, m_colors.text, m_colors.textSoft);

    // Drawn last so that nothing in the row covers it.
    if (m_ring && (option.state & QStyle::State_HasFocus))
        RowPaint::focusRing(*painter, l.row, 14, m_colors.accent);
    painter->restore();
}

// Describes the row's parts as entries, since they are not widgets of their own. Each key ends in
// the chat id, which keeps the same part of different rows apart. The pin and badge are listed
// only when they are painted.
QList<ItemEntries::Entry> ChatListDelegate::parts(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Layout l = layout(option, index);
    const QString id = index.data(ChatListModel::ChatIdRole).toString();
    QList<ItemEntries::Entry> out;
    const auto part = [&out](auto &&...args) { out.append(ItemEntries::part(std::forward<decltype(args)>(args)...)); };
    const QString title = index.data(ChatListModel::TitleRole).toString();
    const bool photo = !index.data(ChatListModel::GroupRole).toBool() && !index.data(ChatListModel::ContactIdRole).isNull()
        && m_photos.photoFor(index.data(ChatListModel::ContactIdRole).toString());
    // The avatar's text is the initial, even where a photo is drawn over it; a group shows an
    // icon, so its text is empty.
    part(keyed("desktop-chat-avatar-", id), l.avatar,
         index.data(ChatListModel::GroupRole).toBool() && !photo ? QString() : OskelAvatar::initialOf(title, QStringLiteral("O")));
    part(keyed("desktop-chat-title-", id), l.title, title);
    if (l.pin.isValid())
        part(keyed("desktop-chat-pinned-", id), l.pin, QString(), QStringLiteral("Pinned chat"));
    part(keyed("desktop-chat-time-", id), l.time, index.data(ChatListModel::TimeLabelRole).toString());
    part(keyed("desktop-chat-preview-", id), l.preview, index.data(ChatListModel::PreviewRole).toString());
    if (l.badge.isValid())
        part(keyed("desktop-chat-unread-", id), l.badge, index.data(ChatListModel::BadgeTextRole).toString());
    part(keyed("desktop-chat-options-", id), l.options, QString(), QStringLiteral("Conversation options"), true);
    // Applies to the entry appended just before, so the options button must stay the last part
    // added.
    out.last().toolTip = QStringLiteral("Conversation options");
    return out;
}
