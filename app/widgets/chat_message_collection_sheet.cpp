/*
 * Shows what a conversation shares in a sheet with four tabs (saved messages, media, files,
 * links), each a list view painted by a delegate from a row model. Rows come from the message
 * store: rebuild() refills the four models, onMessage() replaces the rows of one message, and
 * onControllerChanged() refreshes the saved tab when the starred ids or their load state change.
 * The delegate reads the model's rows directly, asks the sheet for previews while painting and
 * turns clicks into controller calls. Previews load in coroutines that store their result in a map
 * and then repaint the media list. The numeric value of ChatCollectionTab serves as index into
 * tabs, pages, glyphs and texts, so their orders must agree.
 */
#include "widgets/chat_message_collection_sheet.h"

#include "core/async/async.h"
#include "core/ui/item_entries.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/kit/motion.h"
#include "state/message_store.h"
#include "widgets/settings_sections.h"

#include <QAbstractListModel>
#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const QString kShowInConversation = QStringLiteral("Show in conversation");
constexpr int kPreviewWidth = 320;
constexpr int kTileHeight = 194;
constexpr int kTileMaxWidth = 230;
constexpr int kTileGap = 10;

const QColor kMuted(QStringLiteral("#77707f"));
const QColor kAccent(QStringLiteral("#c96b93"));

// A message without a MIME type counts as not a video. Trimming and lower-casing let a value such
// as " Video/MP4" match too.
bool isVideo(const ChatMessage &message)
{
    return message.attachmentMime().value_or(QString()).trimmed().toLower().startsWith(QStringLiteral("video/"));
}

// Wraps by measuring, because the caller needs the finished line breaks both to paint and to
// report the text. With room for 8 characters and two lines, "alpha beta gamma" is first cut to
// "alpha be", then back to the space at 5, giving "alpha"; the last line takes "beta gamma" and
// elides it.
QString elided(const QFontMetrics &metrics, const QString &text, int width, int lines)
{
    // Up to `lines` lines, the last one with an ellipsis.
    QStringList out;
    // Line breaks and runs of spaces in a message become single spaces, so the breaks in the
    // result come from the loop below alone.
    QString rest = text.simplified();
    for (int line = 0; line < lines && !rest.isEmpty(); ++line) {
        // The last permitted line takes the whole remainder. A remainder that already fits ends
        // the loop early, and elidedText() then returns it unchanged.
        if (line == lines - 1 || metrics.horizontalAdvance(rest) <= width) {
            out.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        // The cut shrinks by one character until the piece fits but stops at 1, so each pass
        // consumes something even when the width is tiny, zero or negative.
        int cut = int(rest.size());
        while (cut > 1 && metrics.horizontalAdvance(rest.left(cut)) > width)
            --cut;
        // Breaks at a space where there is one. A single word wider than the line has none and is
        // split inside the word.
        const int space = int(rest.left(cut).lastIndexOf(QLatin1Char(' ')));
        if (space > 0)
            cut = space;
        out.append(rest.left(cut));
        // The space at the break is dropped here, so the next line does not begin with it.
        rest = rest.mid(cut).trimmed();
    }
    return out.join(QLatin1Char('\n'));
}

// Draws a glyph chosen by name, by hand or through OskelIcons. A name that matches no branch ends
// in the final else and gets the picture frame, which is how "image" is drawn.
void paintGlyph(QPainter &painter, const QString &kind, const QRectF &area, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // Hand-drawn shapes keep 15% free on each side: a 24 px area leaves 16.8 px for the drawing.
    // The OskelIcons glyphs get the full area instead.
    const QRectF r = area.adjusted(area.width() * 0.15, area.height() * 0.15, -area.width() * 0.15, -area.height() * 0.15);
    if (kind == QLatin1String("star") || kind == QLatin1String("star_outline")) {
        if (kind == QLatin1String("star"))
            OskelIcons::paint(painter, QStringLiteral("star"), area, color);
        else {
            QPolygonF star;
            // Ten corners, 36 degrees apart, starting straight up at -90 degrees. Even corners lie
            // on the full radius and odd ones at 0.4 of it, so corner 0 is the top tip and corner
            // 1 the notch at -54 degrees.
            for (int i = 0; i < 10; ++i) {
                const double radius = (i % 2 ? 0.4 : 1.0) * r.width() / 2;
                const double angle = -M_PI / 2 + i * M_PI / 5;
                star << r.center() + QPointF(radius * std::cos(angle), radius * std::sin(angle));
            }
            painter.drawPolygon(star);
        }
    } else if (kind == QLatin1String("mic")) {
        painter.drawRoundedRect(QRectF(r.center().x() - r.width() * 0.15, r.top(), r.width() * 0.3, r.height() * 0.6), 4, 4);
        // drawArc() counts in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 180 and spanning 180 gives the lower half, the holder under the microphone.
        painter.drawArc(QRectF(r.left() + r.width() * 0.2, r.top() + r.height() * 0.2, r.width() * 0.6, r.height() * 0.6),
                        180 * 16, 180 * 16);
        painter.drawLine(QPointF(r.center().x(), r.top() + r.height() * 0.8), QPointF(r.center().x(), r.bottom()));
    } else if (kind == QLatin1String("file") || kind == QLatin1String("folder")) {
        painter.drawRoundedRect(r, 2, 2);
        painter.drawLine(QPointF(r.left() + 4, r.center().y()), QPointF(r.right() - 4, r.center().y()));
    } else if (kind == QLatin1String("video")) {
        painter.drawRoundedRect(QRectF(r.left(), r.top() + r.height() * 0.2, r.width() * 0.65, r.height() * 0.6), 3, 3);
        painter.drawPolygon(QPolygonF{QPointF(r.left() + r.width() * 0.7, r.center().y()),
                                      QPointF(r.right(), r.top() + r.height() * 0.25),
                                      QPointF(r.right(), r.bottom() - r.height() * 0.25)});
    } else if (kind == QLatin1String("play")) {
        // The play triangle is solid, so the outline pen set above is switched off and the colour
        // goes to the brush.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF{r.topLeft(), QPointF(r.right(), r.center().y()), r.bottomLeft()});
    } else if (kind == QLatin1String("broken")) {
        painter.drawRoundedRect(r, 3, 3);
        painter.drawLine(r.topLeft(), r.bottomRight());
    } else if (kind == QLatin1String("link")) {
        OskelIcons::paint(painter, QStringLiteral("link"), area, color);
    } else if (kind == QLatin1String("chat")) {
        OskelIcons::paint(painter, QStringLiteral("chat"), area, color);
    } else {
        // An image.
        painter.drawRoundedRect(r, 3, 3);
        painter.drawPolyline(QPolygonF{QPointF(r.left() + 2, r.bottom() - 2), QPointF(r.left() + r.width() * 0.4, r.center().y()),
                                       QPointF(r.left() + r.width() * 0.65, r.bottom() - r.height() * 0.3),
                                       QPointF(r.right() - 2, r.bottom() - 2)});
    }
    painter.restore();
}

// One line of a tab. The message must not be null, as the model and the delegate dereference it
// unchecked; the link is set on the links tab only, where one message can have several rows.
struct Row
{
    ChatMessagePtr message;
    std::optional<ChatSharedLink> link;
};

} // namespace

// The rows of one tab; the view paints only the rows it shows.
class CollectionRowsModel : public QAbstractListModel
{
public:
    CollectionRowsModel(ChatCollectionTab tab, QObject *parent) : QAbstractListModel(parent), tab(tab) { }
    // A flat list: a valid parent is a row, and rows have no children.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rows.size())
            return {};
        const Row &row = rows.at(index.row());
        // Screen readers get the same text as the display role: the host for a link row, otherwise
        // the message title.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return row.link ? row.link->uri.host() : ChatSharedItems::title(*row.message);
        if (role == ItemEntries::KeyRole)
            return keyOf(row);
        return {};
    }
    // The row's identity: "saved-message-", "media-" or "file-" and the
    // message id; "link-", the message id, ":" and the link.
    QString keyOf(const Row &row) const
    {
        // Links leave the switch and are keyed below. The link is part of that key because two
        // links in one message would otherwise share an identity.
        switch (tab) {
        case ChatCollectionTab::saved:
            return QStringLiteral("saved-message-") + row.message->id();
        case ChatCollectionTab::media:
            return QStringLiteral("media-") + row.message->id();
        case ChatCollectionTab::files:
            return QStringLiteral("file-") + row.message->id();
        case ChatCollectionTab::links:
            break;
        }
        return QStringLiteral("link-") + row.message->id() + QLatin1Char(':') + (row.link ? row.link->uri.toString() : QString());
    }
    // Swaps the whole list inside a model reset, so the view forgets its indexes into the old
    // rows. For a single message, replaceMessage() leaves the other rows alone.
    void setRows(QList<Row> next)
    {
        beginResetModel();
        rows = std::move(next);
        endResetModel();
    }
    // Newest first, and at equal times the greater id first.
    static bool before(const ChatMessage &a, const ChatMessage &b)
    {
        // The id settles equal times, so two different messages never compare as equal and a
        // message has one definite place. Of "a1" and "a2" with the same time, "a2" comes first.
        const int byTime = a.createdAt().compareTo(b.createdAt());
        return byTime != 0 ? byTime > 0 : a.id() > b.id();
    }
    // The rows of one message on this tab, in `messages` (the message
    // alone) as the tab lists them.
    QList<Row> rowsOf(const QList<ChatMessagePtr> &messages, const QString &chatId, const std::optional<QSet<QString>> &saved) const
    {
        QList<Row> out;
        const auto add = [&out](const QList<ChatMessagePtr> &list) {
            for (const ChatMessagePtr &m : list)
                out.append(Row{m, std::nullopt});
        };
        // The filtering is left to ChatSharedItems, so a message that does not belong on this tab
        // yields an empty list, which replaceMessage() treats as a removal.
        switch (tab) {
        case ChatCollectionTab::saved:
            // Until the starred ids have been read there is nothing to filter by, and the saved
            // tab stays without rows.
            if (saved)
                add(ChatSharedItems::saved(messages, chatId, *saved));
            break;
        case ChatCollectionTab::media:
            add(ChatSharedItems::media(messages, chatId));
            break;
        case ChatCollectionTab::files:
            add(ChatSharedItems::files(messages, chatId));
            break;
        case ChatCollectionTab::links:
            for (const ChatSharedLink &link : ChatSharedItems::links(messages, chatId))
                out.append(Row{link.message, link});
            break;
        }
        return out;
    }
    // The rows of message `id` become `next`: changed in place when they
    // keep their number and place, else taken out and put in at their place.
    void replaceMessage(const QString &id, const QList<Row> &next)
    {
        // The first index and the count describe a block, which holds as long as the rows of one
        // message stand next to each other. Ordering by time and id keeps them so, since rows of
        // the same message compare as equal.
        int first = -1;
        int count = 0;
        for (int i = 0; i < rows.size(); ++i) {
            if (rows.at(i).message->id() != id)
                continue;
            if (first < 0)
                first = i;
            ++count;
        }
        // Editing in place needs the same number of rows and a message that still sorts between
        // its neighbours. With times 30, 20, 10, changing the middle one to 25 fits; changing it
        // to 35 does not, and the row has to move.
        if (count > 0 && count == next.size()) {
            const int end = first + count;
            const bool fits = (first == 0 || before(*rows.at(first - 1).message, *next.first().message))
                && (end == rows.size() || before(*next.first().message, *rows.at(end).message));
            if (fits) {
                for (int k = 0; k < count; ++k)
                    rows[first + k] = next.at(k);
                // Announces changed contents only, so the view keeps its layout and indexes
                // instead of seeing a removal and an insertion.
                emit dataChanged(index(first), index(end - 1));
                return;
            }
        }
        // The old rows go first, so the search below runs over a list that is in order again.
        if (count > 0) {
            beginRemoveRows({}, first, first + count - 1);
            rows.remove(first, count);
            endRemoveRows();
        }
        // The message was removed or no longer belongs on this tab, so taking its rows out was the
        // whole job.
        if (next.isEmpty())
            return;
        // Binary search for the first row that does not sort before the new message; it relies on
        // the rows being in before() order. With times 30, 20, 10 and a new message at 25, the
        // place is 1.
        const auto at = std::partition_point(rows.cbegin(), rows.cend(), [&next](const Row &row) {
            return before(*row.message, *next.first().message);
        });
        const int place = int(at - rows.cbegin());
        // The last index is inclusive: two rows at place 1 are announced as 1 to 2.
        beginInsertRows({}, place, place + int(next.size()) - 1);
        for (int k = 0; k < next.size(); ++k)
            rows.insert(place + k, next.at(k));
        endInsertRows();
    }
    const ChatCollectionTab tab;
    QList<Row> rows;
};

namespace {

// Paints the rows, reports their parts and handles clicks for one tab. Painting and parts() share
// the geometry of shown(), and clicks use the same trailingRect(), so a change of layout belongs
// in those two methods.
class CollectionDelegate : public QStyledItemDelegate, public ItemParts
{
public:
    CollectionDelegate(ChatMessageCollectionSheet *sheet, ChatCollectionTab tab, CollectionRowsModel *model,
                       ChatMessageCollectionSheet::DetailFunction detailFor, QObject *parent)
        : QStyledItemDelegate(parent), m_sheet(sheet), m_tab(tab), m_model(model), m_detailFor(std::move(detailFor))
    {
    }

    // The size depends on the tab and the available width, not on the row, which the uniform item
    // sizes of the lists require.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        if (m_tab == ChatCollectionTab::media) {
            // A tile is between 120 and 230 px wide: an offered width of 90 gives 120, 180 stays
            // 180 and 600 gives 230. Without a width yet, the maximum is used.
            const int available = std::max(120, option.rect.width() > 0 ? option.rect.width() : kTileMaxWidth);
            return QSize(std::min(kTileMaxWidth, available), kTileHeight);
        }
        return QSize(200, m_tab == ChatCollectionTab::saved ? 84 : 72);
    }

    // The area that acts as the row's button. On a tile it is the bottom strip: for a 194 px tile
    // at top 0 it covers 161 to 193, since QRect::bottom() is the last pixel inside. On the other
    // tabs it is a column at the right, narrow for the star and wide for the text button.
    QRect trailingRect(const QRect &rect) const
    {
        if (m_tab == ChatCollectionTab::media)
            return QRect(rect.left(), rect.bottom() - 32, rect.width(), 33);
        const int width = m_tab == ChatCollectionTab::saved ? 44 : 170;
        return QRect(rect.right() - width, rect.top(), width, rect.height());
    }

    static QFont titleFont(const QFont &base)
    {
        QFont title = base;
        title.setPixelSize(14);
        title.setWeight(QFont::DemiBold);
        return title;
    }
    static QFont smallFont(const QFont &base)
    {
        QFont small = base;
        small.setPixelSize(12);
        return small;
    }

    // What a row shows and where: its icon, its title and subtitle as
    // elided, the preview of a tile and the trailing button.
    struct Shown
    {
        QString icon;
        QRect iconRect;
        QString title;
        QRect titleRect;
        QString subtitle;
        QRect subtitleRect;
        QRect preview;
        QRect trailing;
    };
    // Works out texts and rectangles in one place. The row is read unchecked, so the index must be
    // within the model; parts() tests that before calling.
    Shown shown(const QStyleOptionViewItem &option, const QModelIndex &index) const
    {
        const Row &row = m_model->rows.at(index.row());
        const ChatMessage &message = *row.message;
        const QRect rect = option.rect;
        Shown out;
        out.trailing = trailingRect(rect);
        const QFont small = smallFont(option.font);
        if (m_tab == ChatCollectionTab::media) {
            // 72 px are kept for the title and the button. In a 194 px tile at top 0 the preview
            // covers 0 to 121, the title 125 to 158, and the button starts at 161.
            out.preview = QRect(rect.left(), rect.top(), rect.width(), rect.height() - 72);
            out.title = elided(QFontMetrics(small), ChatSharedItems::title(message), rect.width() - 16, 2);
            out.titleRect = QRect(rect.left() + 8, out.preview.bottom() + 4, rect.width() - 16, 34);
            return out;
        }
        QString heading = ChatSharedItems::title(message);
        // The detail function is optional; without it the subtitle stays empty unless the tab sets
        // its own below.
        QString subtitle = m_detailFor ? m_detailFor(message) : QString();
        int titleLines = 2;
        int subtitleLines = 1;
        switch (m_tab) {
        case ChatCollectionTab::saved:
            out.icon = QStringLiteral("star");
            titleLines = 3;
            break;
        case ChatCollectionTab::files:
            out.icon = message.type() == QLatin1String("voice") ? QStringLiteral("mic") : QStringLiteral("file");
            // Takes the place of the detail text, so the row itself says that its file is gone
            // from this device.
            if (message.localMediaRemoved())
                subtitle = QStringLiteral("Removed from this device");
            break;
        case ChatCollectionTab::links:
            out.icon = QStringLiteral("link");
            // The link can be dereferenced unchecked because rowsOf() fills it for the rows of
            // this tab.
            heading = row.link->uri.host();
            subtitle = row.link->uri.toString();
            titleLines = 1;
            subtitleLines = 3;
            break;
        case ChatCollectionTab::media:
            break;
        }
        out.iconRect = QRect(rect.left() + 14, rect.top() + 14, 24, 24);
        // The 60 px are the 52 px indent past the icon and an 8 px gap before the button. In a
        // saved row 400 px wide at left 0, the button starts at 355 and the text gets 295 px,
        // ending at 347.
        const int textWidth = out.trailing.left() - rect.left() - 60;
        const QFontMetrics titleMetrics(titleFont(option.font));
        out.title = elided(titleMetrics, heading, textWidth, titleLines);
        // Measured from the wrapped text, so the subtitle follows the lines really used, 2 px
        // below the title, whether that is one line or three.
        const QRect titleBox = titleMetrics.boundingRect(QRect(0, 0, textWidth, 400), Qt::AlignLeft, out.title);
        out.titleRect = QRect(rect.left() + 52, rect.top() + 10, textWidth, titleBox.height());
        out.subtitle = elided(QFontMetrics(small), subtitle, textWidth, subtitleLines);
        // This height is only a generous limit for drawing and reaches below the row. parts()
        // measures the text and trims the rectangle before reporting it.
        out.subtitleRect = QRect(rect.left() + 52, rect.top() + 12 + titleBox.height(), textWidth, rect.height());
        return out;
    }

    // Media tiles are drawn completely in the first branch, which restores the painter and
    // returns; the code after it serves the three list tabs.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Row &row = m_model->rows.at(index.row());
        const ChatMessage &message = *row.message;
        const Shown at = shown(option, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect rect = option.rect;
        const QColor kText = option.palette.color(QPalette::Text);
        const QFont title = titleFont(option.font);
        const QFont small = smallFont(option.font);
        if (m_tab == ChatCollectionTab::media) {
            // Shifted by half a pixel so that the one-pixel border falls on whole pixels.
            const QRectF card = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
            painter->setPen(QColor(0, 0, 0, 30));
            painter->setBrush(option.palette.color(QPalette::AlternateBase));
            painter->drawRoundedRect(card, 10, 10);
            const QRect preview = at.preview;
            // The image is scaled to cover the preview and may stick out of it; the clip cuts off
            // the excess.
            painter->setClipRect(preview);
            // Painting is what starts a load: the first paint of a tile requests its preview, so
            // tiles that have not been painted cost nothing.
            const ChatMessageCollectionSheet::Preview &shownPreview = m_sheet->previewFor(row.message);
            if (message.localMediaRemoved()) {
                painter->setPen(kMuted);
                painter->setFont(small);
                painter->drawText(preview, Qt::AlignCenter, QStringLiteral("Removed from this device"));
            } else if (!shownPreview.image.isNull()) {
                // Fills the area and crops, keeping the proportions. A 320 x 240 image in a 230 x
                // 122 preview becomes 230 x 172, centred, with about 25 px cut off at the top and
                // at the bottom.
                const QSize scaled = shownPreview.image.size().scaled(preview.size(), Qt::KeepAspectRatioByExpanding);
                painter->drawImage(QRect(QPoint(preview.center().x() - scaled.width() / 2, preview.center().y() - scaled.height() / 2),
                                         scaled),
                                   shownPreview.image);
                if (isVideo(message))
                    paintGlyph(*painter, QStringLiteral("play"), QRectF(preview.center() - QPointF(18, 18), QSizeF(36, 36)),
                               Qt::white);
            } else if (shownPreview.broken) {
                paintGlyph(*painter, QStringLiteral("broken"), QRectF(preview.center() - QPointF(21, 21), QSizeF(42, 42)), kMuted);
            } else {
                // Stands in while the load is running, and also afterwards if it failed or
                // delivered no bytes; the broken glyph is kept for bytes that could not be
                // decoded.
                paintGlyph(*painter, isVideo(message) ? QStringLiteral("video") : QStringLiteral("image"),
                           QRectF(preview.center() - QPointF(21, 21), QSizeF(42, 42)), kMuted);
            }
            // The title and the button lie below the preview and would be cut away if the clip
            // stayed on.
            painter->setClipping(false);
            painter->setPen(kText);
            painter->setFont(small);
            painter->drawText(at.titleRect, Qt::AlignLeft | Qt::AlignTop, at.title);
            const QRect button = at.trailing;
            paintGlyph(*painter, QStringLiteral("chat"), QRectF(button.left() + 8, button.top() + 8, 16, 16), kAccent);
            painter->setPen(kAccent);
            painter->drawText(button.adjusted(30, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, kShowInConversation);
            painter->restore();
            return;
        }
        if (option.state & QStyle::State_MouseOver)
            painter->fillRect(rect, QColor(0, 0, 0, 10));
        paintGlyph(*painter, at.icon, QRectF(at.iconRect), kAccent);
        painter->setFont(title);
        painter->setPen(kText);
        painter->drawText(at.titleRect, Qt::AlignLeft, at.title);
        painter->setFont(small);
        painter->setPen(kMuted);
        painter->drawText(at.subtitleRect, Qt::AlignLeft | Qt::AlignTop, at.subtitle);
        const QRect trailing = at.trailing;
        if (m_tab == ChatCollectionTab::saved) {
            // The star turns pale while the removal of this message is under way, matching the
            // disabled state that parts() reports.
            const bool removing = m_sheet->controller().removingIds().contains(message.id());
            paintGlyph(*painter, QStringLiteral("star_outline"), QRectF(trailing.center() - QPointF(11, 11), QSizeF(22, 22)),
                       removing ? kMuted.lighter(140) : kAccent);
        } else {
            painter->setPen(kAccent);
            painter->drawText(trailing.adjusted(0, 0, -12, 0), Qt::AlignVCenter | Qt::AlignRight, kShowInConversation);
        }
        painter->restore();
    }

    // The title, the subtitle (the whole link on the links tab) and the
    // trailing button of a row, keyed after the row.
    QList<ItemEntries::Entry> parts(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The index can be out of step with the rows, and shown() would read past the end, so such
        // a row has no parts.
        if (index.row() >= m_model->rows.size())
            return {};
        const Row &row = m_model->rows.at(index.row());
        const QString key = m_model->keyOf(row);
        const Shown at = shown(option, index);
        QList<ItemEntries::Entry> out;
        // Returns a reference to the entry just appended, so that the caller can set its flags.
        // The next append may move the list's storage, so finish with one entry before adding
        // another.
        const auto part = [&out, &key](const char *suffix, QRect rect, QString text) -> ItemEntries::Entry & {
            ItemEntries::Entry entry;
            entry.key = key + QString::fromLatin1(suffix);
            entry.rect = rect;
            entry.text = std::move(text);
            out.append(std::move(entry));
            return out.last();
        };
        if (m_tab == ChatCollectionTab::media) {
            part("-preview", at.preview, QString()).interactive = true;
        }
        part("-title", at.titleRect, at.title);
        if (m_tab != ChatCollectionTab::media) {
            const QFontMetrics metrics(smallFont(option.font));
            // Measures the height the wrapped subtitle really takes, since subtitleRect is taller
            // than its text.
            const QRect used = metrics.boundingRect(QRect(0, 0, at.subtitleRect.width(), 400), Qt::AlignLeft, at.subtitle);
            part("-subtitle", QRect(at.subtitleRect.topLeft(), QSize(at.subtitleRect.width(), used.height()))
                                  .intersected(option.rect),
                 at.subtitle);
        }
        if (m_tab == ChatCollectionTab::saved) {
            // This button is a bare glyph with no text, so the tooltip doubles as its accessible
            // name.
            ItemEntries::Entry &remove = part("-remove", at.trailing, QString());
            remove.toolTip = QStringLiteral("Remove saved message");
            remove.a11yName = remove.toolTip;
            remove.enabled = !m_sheet->controller().removingIds().contains(row.message->id());
            remove.interactive = true;
        } else {
            ItemEntries::Entry &jump = part("-show", at.trailing, kShowInConversation);
            jump.a11yName = kShowInConversation;
            jump.interactive = true;
        }
        return out;
    }

    // Acts on release of the left button. Returning false for other events leaves them to the
    // view; true marks the click as handled.
    bool editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        if (event->type() != QEvent::MouseButtonRelease || index.row() >= m_model->rows.size())
            return false;
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        // A copy, not a reference: the action may lead to a change of the model's rows while it is
        // still using this one.
        const Row row = m_model->rows.at(index.row());
        const bool trailing = trailingRect(option.rect).contains(mouse->position().toPoint());
        ChatMessageCollectionController &controller = m_sheet->controller();
        switch (m_tab) {
        case ChatCollectionTab::saved:
            if (trailing) {
                // A second click while the removal is still running is ignored, so one message is
                // not unstarred twice at the same time.
                if (!controller.removingIds().contains(row.message->id()))
                    controller.unstar(row.message);
            } else {
                controller.jump(row.message);
            }
            break;
        case ChatCollectionTab::media:
        // For media and files the button leads to the message, and the rest of the row opens the
        // attachment itself.
        case ChatCollectionTab::files:
            if (trailing)
                controller.jump(row.message);
            else
                controller.openAttachment(row.message);
            break;
        case ChatCollectionTab::links:
            if (trailing)
                controller.jump(row.message);
            else
                controller.openLink(*row.link);
            break;
        }
        return true;
    }

private:
    // Neither the sheet nor the model is owned. The delegate and the model are both children of
    // the list view, which lives inside the sheet.
    ChatMessageCollectionSheet *m_sheet;
    ChatCollectionTab m_tab;
    CollectionRowsModel *m_model;
    ChatMessageCollectionSheet::DetailFunction m_detailFor;
};

// The 36 px icon of an empty tab, in the muted text colour.
class EmptyGlyph : public QWidget
{
public:
    explicit EmptyGlyph(QString kind) : m_kind(std::move(kind)) { setFixedSize(36, 36); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintGlyph(painter, m_kind, QRectF(rect()), kMuted);
    }

private:
    QString m_kind;
};

// Indexed by the numeric tab value, as are the texts below: saved, media, files, links. A new or
// moved tab must be changed in both arrays.
const char *const kEmptyGlyphs[4] = {"star_outline", "image", "folder", "link"};

const char *const kEmptyTexts[4] = {"No saved messages yet.", "No photos or videos in this conversation.",
                                    "No files or voice notes in this conversation.", "No web links in this conversation."};

} // namespace

// The store and the starred source are held by reference, here and in the controller, so both must
// outlive the sheet. Rows are filled at once, but the starred ids are not read until the sheet is
// shown.
ChatMessageCollectionSheet::ChatMessageCollectionSheet(QString chatId, MessageStore &messages,
                                                       ChatCollectionStarredSource &starred, ChatCollectionTab initialTab,
                                                       std::function<void(ChatMessagePtr)> onJump,
                                                       std::function<void(ChatMessagePtr)> onOpenAttachment,
                                                       PreviewLoader loadPreviewBytes, DetailFunction detailFor, QWidget *parent)
    : QWidget(parent)
    , m_store(messages)
    , m_loadPreview(std::move(loadPreviewBytes))
    , m_detailFor(std::move(detailFor))
{
    setObjectName(QStringLiteral("chat-message-collection-sheet"));
    ChatMessageCollectionController::Actions actions;
    actions.onJump = std::move(onJump);
    actions.onOpenAttachment = std::move(onOpenAttachment);
    actions.close = [this] { closeSheet(); };
    actions.showSnackBar = [this](QString text) {
        // The layer is looked up when the text arrives, not now, because the sheet need not be in
        // a layer yet. Without one the message is dropped.
        if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
            layer->postSnackBar(text, 4000);
    };
    // Created before the connections and the pages, since the retry button, the delegates and
    // rebuild() use it.
    m_controller = std::make_unique<ChatMessageCollectionController>(std::move(chatId), messages.messagesNotifier(), starred,
                                                                     std::move(actions));
    // The rows follow the store's announcements; the controller's changes
    // matter here only for the saved tab.
    connect(m_controller.get(), &ChatMessageCollectionController::changed, this, &ChatMessageCollectionSheet::onControllerChanged);
    // Insertion, change and removal share one handler, because onMessage() asks the store for the
    // current state instead of trusting the kind of event.
    connect(&messages, &MessageStore::messageInserted, this, [this](const MessageKey &key) { onMessage(key); });
    connect(&messages, &MessageStore::messageChanged, this, [this](const MessageKey &key) { onMessage(key); });
    connect(&messages, &MessageStore::messageRemoved, this, [this](const MessageKey &key) { onMessage(key); });
    // A reset names no single message, so the rows are built anew, but only if it concerns the
    // conversation on show.
    connect(&messages, &MessageStore::chatMessagesReset, this, [this](const QString &chatId) {
        if (chatId == m_controller->chatId())
            rebuild();
    });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("In this conversation"));
    title->setObjectName(QStringLiteral("collection-title"));
    title->setFont(settingsFont(this, 18, 700));
    auto *close = new QToolButton;
    close->setObjectName(QStringLiteral("collection-close"));
    close->setToolTip(QStringLiteral("Close collection"));
    close->setAccessibleName(QStringLiteral("Close collection"));
    close->setAutoRaise(true);
    QPixmap closeIcon(20, 20);
    // A new pixmap has undefined contents; without this the icon could have a random background.
    closeIcon.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is copied into the icon.
        QPainter painter(&closeIcon);
        OskelIcons::paint(painter, QStringLiteral("close"), QRectF(0, 0, 20, 20), settingsTheme(this).text);
    }
    close->setIcon(QIcon(closeIcon));
    connect(close, &QToolButton::clicked, this, &ChatMessageCollectionSheet::closeSheet);
    titleRow->addWidget(title, 1);
    titleRow->addWidget(close);
    column->addLayout(titleRow);

    m_tabs = new QTabBar;
    m_tabs->setObjectName(QStringLiteral("collection-tabs"));
    m_tabs->setDrawBase(false);
    {
        const OskelThemeColors colors = settingsTheme(this);
        // The background of the selected tab is written with its alpha channel (HexArgb); a plain
        // name() would drop the 16% opacity and paint the accent solid.
        m_tabs->setStyleSheet(QStringLiteral("QTabBar::tab { background: transparent; color: %1; border: none; border-radius: 12px;"
                                             " padding: 6px 14px; margin-right: 4px; min-height: 14px; font-weight: 600; }"
                                             " QTabBar::tab:selected { background: %2; color: %3; }"
                                             " QTabBar::tab:hover:!selected { color: %4; }")
                                  .arg(colors.textSoft.name(), withOpacity(colors.accent, 0.16).name(QColor::HexArgb),
                                       colors.accent.name(), colors.text.name()));
    }
    m_tabs->setExpanding(false);
    m_tabs->setUsesScrollButtons(true);
    // Tabs are added in the order of the enum values, because setCurrentTab() and the page loop
    // convert between tab and index by a cast.
    for (const ChatCollectionTab tab : {ChatCollectionTab::saved, ChatCollectionTab::media, ChatCollectionTab::files,
                                        ChatCollectionTab::links}) {
        const int at = m_tabs->addTab(ChatSharedItems::tabLabel(tab));
        // Each tab's key ("collection-tab-saved", ...).
        m_tabs->setTabData(at, QString(QStringLiteral("collection-tab-") + ChatSharedItems::tabLabel(tab).toLower()));
    }
    column->addWidget(m_tabs, 0, Qt::AlignLeft);
    m_pages = new QStackedWidget;
    column->addWidget(m_pages, 1);
    for (int i = 0; i < 4; ++i) {
        const auto tab = ChatCollectionTab(i);
        Page &page = m_page[i];
        page.stack = new QStackedWidget;
        page.list = new QListView;
        page.list->setObjectName(QStringLiteral("collection-list-") + ChatSharedItems::tabLabel(tab).toLower());
        page.list->setFrameShape(QFrame::NoFrame);
        styleSlimScrollBars(page.list);
        page.list->setMouseTracking(true);
        page.list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        page.list->setSelectionMode(QAbstractItemView::NoSelection);
        // Lets the view measure one row and use that for the rest, which saves time on long lists.
        // It holds only while sizeHint() does not depend on the row.
        page.list->setUniformItemSizes(true);
        page.model = new CollectionRowsModel(tab, page.list);
        page.list->setModel(page.model);
        if (tab == ChatCollectionTab::media) {
            page.list->setViewMode(QListView::IconMode);
            page.list->setFlow(QListView::LeftToRight);
            page.list->setWrapping(true);
            page.list->setResizeMode(QListView::Adjust);
            // Icon mode lets the user drag items around by default; the tiles must stay in their
            // order.
            page.list->setMovement(QListView::Static);
            page.list->setSpacing(kTileGap / 2);
            page.list->setContentsMargins(12 - kTileGap / 2, 12 - kTileGap / 2, 12 - kTileGap / 2, 12 - kTileGap / 2);
        }
        // A view does not take ownership of its delegate, so the list is passed as parent to have
        // the delegate deleted with it.
        page.list->setItemDelegate(new CollectionDelegate(this, tab, page.model, m_detailFor, page.list));
        auto *statusBox = new QWidget;
        auto *statusColumn = new QVBoxLayout(statusBox);
        // Together with the stretch at the end, this centres the glyph, text and button
        // vertically.
        statusColumn->addStretch(1);
        page.glyph = new EmptyGlyph(QString::fromLatin1(kEmptyGlyphs[i]));
        page.glyph->setObjectName(QStringLiteral("collection-empty-icon-") + ChatSharedItems::tabLabel(tab).toLower());
        statusColumn->addWidget(page.glyph, 0, Qt::AlignHCenter);
        statusColumn->addSpacing(12);
        page.status = new QLabel;
        page.status->setObjectName(QStringLiteral("collection-status-") + ChatSharedItems::tabLabel(tab).toLower());
        page.status->setAlignment(Qt::AlignCenter);
        page.status->setWordWrap(true);
        page.status->setStyleSheet(QStringLiteral("color: %1;").arg(kMuted.name()));
        statusColumn->addWidget(page.status);
        // The saved tab is the one whose contents are read asynchronously through the controller
        // and can fail, so the other pages have no retry button; updateStatus() tests the pointer
        // for that reason.
        if (tab == ChatCollectionTab::saved) {
            page.retry = new QPushButton(QStringLiteral("Try again"));
            page.retry->setObjectName(QStringLiteral("collection-saved-retry"));
            connect(page.retry, &QPushButton::clicked, m_controller.get(), &ChatMessageCollectionController::reload);
            statusColumn->addWidget(page.retry, 0, Qt::AlignCenter);
        }
        statusColumn->addStretch(1);
        // The order matters: index 0 is the list and index 1 the status box, as updateStatus() and
        // statusText() assume.
        page.stack->addWidget(page.list);
        page.stack->addWidget(statusBox);
        m_pages->addWidget(page.stack);
    }
    connect(m_tabs, &QTabBar::currentChanged, m_pages, &QStackedWidget::setCurrentIndex);
    setCurrentTab(initialTab);
    rebuild();
}

// The flag is cleared first, so that a preview coroutine resumed later sees it and leaves without
// touching the members of the destroyed sheet.
ChatMessageCollectionSheet::~ChatMessageCollectionSheet()
{
    *m_alive = false;
    // Ends the controller's listening while the sheet that its callbacks refer to still exists.
    m_controller->stop();
}

// Reading the starred ids waits until the sheet appears; up to then the saved tab shows its
// loading text.
void ChatMessageCollectionSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_controller->start();
}

int ChatMessageCollectionSheet::currentTab() const
{
    return m_tabs->currentIndex();
}

// Sets the page directly as well, because the tab bar emits currentChanged only on a real change,
// and the requested tab may already be the current one.
void ChatMessageCollectionSheet::setCurrentTab(ChatCollectionTab tab)
{
    m_tabs->setCurrentIndex(int(tab));
    m_pages->setCurrentIndex(int(tab));
}

QListView *ChatMessageCollectionSheet::listFor(ChatCollectionTab tab) const
{
    return m_page[int(tab)].list;
}

// Empty while the list is showing, so a non-empty result means that the user sees this text in
// place of rows.
QString ChatMessageCollectionSheet::statusText(ChatCollectionTab tab) const
{
    const Page &page = m_page[int(tab)];
    return page.stack->currentIndex() == 1 ? page.status->text() : QString();
}

// The cache key of a preview. It includes the path, the type and the removed flag, so that a
// change to one of them leads to a new load instead of the old picture, as when
// "m1:a.jpg:image/jpeg:false" becomes "m1:a.jpg:image/jpeg:true".
QString ChatMessageCollectionSheet::previewIdentity(const ChatMessage &message)
{
    return QStringList{message.id(), message.attachmentPath().value_or(QString()), message.attachmentMime().value_or(QString()),
                       message.localMediaRemoved() ? QStringLiteral("true") : QStringLiteral("false")}
        .join(QLatin1Char(':'));
}

// Returns the cached preview or an empty one, and starts at most one load per identity. It is
// called from paint(), so it must not wait. The reference points into the map and should not be
// kept beyond the current paint.
const ChatMessageCollectionSheet::Preview &ChatMessageCollectionSheet::previewFor(const ChatMessagePtr &message)
{
    const QString identity = previewIdentity(*message);
    auto it = m_previews.find(identity);
    if (it != m_previews.end())
        return *it;
    // The entry is stored before the load starts: it stops the next paint from starting another
    // one, and loadPreview() discards its result if the identity is not in the map.
    it = m_previews.insert(identity, Preview{});
    if (!message->localMediaRemoved() && m_loadPreview) {
        ++m_loadsStarted;
        m_scope.start(loadPreview(identity, message), QStringLiteral("preview"));
    }
    // Looked up again because a QCoro task runs at once up to its first suspension, so
    // loadPreview() may already have written to the map and `it` may no longer be valid.
    return *m_previews.find(identity);
}

// The arguments are taken by value because the coroutine goes on after previewFor() has returned,
// when references to its locals would dangle.
QCoro::Task<void> ChatMessageCollectionSheet::loadPreview(QString identity, ChatMessagePtr message)
{
    // A copy of the shared flag lives in the coroutine itself, so it can be read after the sheet
    // is gone, when m_alive cannot.
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await m_loadPreview(message);
    } catch (...) {
        // A failed load is treated like one without bytes: the tile keeps its placeholder glyph,
        // and since the entry stays in the map, the load is not repeated.
        bytes.reset();
    }
    // Must come before the first use of a member after the wait. The short circuit matters: with
    // the flag cleared, m_previews is not touched.
    if (!*alive || !m_previews.contains(identity))
        co_return;
    Preview &preview = m_previews[identity];
    preview.loaded = true;
    if (bytes && !bytes->isEmpty()) {
        QBuffer buffer;
        buffer.setData(*bytes);
        QImageReader reader(&buffer);
        // Takes the size from the image header, before decoding, so that the reader can scale
        // while it decodes. A 4000 x 3000 image becomes 320 x 240. The product is computed in 64
        // bits against overflow, and the height is at least 1: 10000 x 10 would otherwise give 0.
        const QSize size = reader.size();
        // Decoded 320 px wide, whatever the size of the stored image.
        if (size.isValid() && size.width() > 0)
            reader.setScaledSize(QSize(kPreviewWidth, std::max(1, int(qint64(size.height()) * kPreviewWidth / size.width()))));
        preview.image = reader.read();
        // Bytes arrived but could not be decoded, which paint() shows differently from having no
        // bytes.
        preview.broken = preview.image.isNull();
    }
    // Repaints the visible tiles; paint() then finds the finished entry through previewFor().
    m_page[int(ChatCollectionTab::media)].list->viewport()->update();
}

// The controller changes first, because rebuild() takes the chat id and the starred ids from it.
void ChatMessageCollectionSheet::setChatId(QString chatId)
{
    m_controller->setChatId(std::move(chatId));
    rebuild();
}

// Refills the four tabs from the store and notes which controller state they were built from, so
// that onControllerChanged() can tell later whether anything it shows has changed.
void ChatMessageCollectionSheet::rebuild()
{
    const ChatMessageCollectionController &c = *m_controller;
    const QList<ChatMessagePtr> messages = m_store.getMessagesForChat(c.chatId());
    for (Page &page : m_page)
        page.model->setRows(page.model->rowsOf(messages, c.chatId(), c.savedIds()));
    m_savedShown = c.savedIds();
    m_removingShown = c.removingIds();
    m_failedShown = c.savedLoadFailed();
    updateStatus();
}

void ChatMessageCollectionSheet::onMessage(const MessageKey &key)
{
    const ChatMessageCollectionController &c = *m_controller;
    if (key.chatId != c.chatId())
        return;
    // The store is asked again instead of using the event. If it no longer has the message, the
    // list below is empty and the rows disappear from the tabs.
    const ChatMessagePtr message = m_store.getMessage(key.chatId, key.messageId);
    const QList<ChatMessagePtr> one = message ? QList<ChatMessagePtr>{message} : QList<ChatMessagePtr>{};
    // Each tab is offered the message, because a change can make it leave one tab and enter
    // another, and one message may be listed on several.
    for (Page &page : m_page)
        page.model->replaceMessage(key.messageId, page.model->rowsOf(one, c.chatId(), c.savedIds()));
    updateStatus();
}

// The signal does not say what changed, so the state is compared with what was last shown. Media,
// files and links do not depend on it and are left alone.
void ChatMessageCollectionSheet::onControllerChanged()
{
    const ChatMessageCollectionController &c = *m_controller;
    // "Not read yet" differs from "read and empty": when the first read finds nothing, the
    // optional goes from no value to an empty set, and the loading text gives way to the empty
    // text.
    if (c.savedIds() != m_savedShown || c.savedLoadFailed() != m_failedShown) {
        m_savedShown = c.savedIds();
        m_failedShown = c.savedLoadFailed();
        Page &saved = m_page[int(ChatCollectionTab::saved)];
        saved.model->setRows(saved.model->rowsOf(m_store.getMessagesForChat(c.chatId()), c.chatId(), c.savedIds()));
        updateStatus();
    }
    // A running removal changes only the colour of the star and not the rows, so a repaint is
    // enough.
    if (c.removingIds() != m_removingShown) {
        m_removingShown = c.removingIds();
        m_page[int(ChatCollectionTab::saved)].list->viewport()->update();
    }
}

// Chooses list or status text for each tab. On the saved tab a failed read comes first, then a
// read still pending, then an empty list; the other tabs know only the empty case.
void ChatMessageCollectionSheet::updateStatus()
{
    const ChatMessageCollectionController &c = *m_controller;
    for (int i = 0; i < 4; ++i) {
        Page &page = m_page[i];
        const bool empty = page.model->rowCount() == 0;
        QString status;
        // Checked before the rows are considered, so after a failed read the message and the retry
        // button replace the list even if it has rows.
        if (i == int(ChatCollectionTab::saved) && c.savedLoadFailed())
            status = QStringLiteral("Saved messages could not be loaded.");
        else if (i == int(ChatCollectionTab::saved) && !c.savedIds())
            status = QStringLiteral("Loading\u2026");
        else if (empty)
            status = QString::fromUtf8(kEmptyTexts[i]) +
                     (i == 0 ? QStringLiteral("\nHold a message and choose Save message.") : QString());
        // The button shares the status box with the loading and empty texts, so it is hidden
        // unless there is a failure to retry.
        if (page.retry)
            page.retry->setVisible(c.savedLoadFailed());
        // The tab's icon goes with its empty state only.
        page.glyph->setVisible(empty && !(i == int(ChatCollectionTab::saved) && (c.savedLoadFailed() || !c.savedIds())));
        page.status->setText(status);
        // No text means that there are rows to show, so an empty status selects the list.
        page.stack->setCurrentIndex(status.isEmpty() ? 0 : 1);
    }
}

// Serves the close button and the controller's close action. Outside a modal layer it does
// nothing.
void ChatMessageCollectionSheet::closeSheet()
{
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->close(this);
}

// Takes charge of the sheet: when the context has no modal layer, the sheet is deleted here, so
// the caller must not use it after the call in that case.
QCoro::Task<void> ChatMessageCollectionSheet::show(QWidget *context, ChatMessageCollectionSheet *sheet)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(context);
    if (!layer) {
        delete sheet;
        co_return;
    }
    // Gives the sheet a steady height, 24 px less than its share of the layer, so that it does not
    // shrink when a tab has few rows or none.
    sheet->setMinimumHeight(int(layer->height() * kHeightFactor) - 24);
    co_await layer->showSheet(sheet, true, kHeightFactor);
}
