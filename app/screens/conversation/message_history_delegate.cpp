/*
 * Measures and paints the rows of the message history. built() does the measuring for one message
 * at one width and caches it; sizing, painting, part listing and hit tests all start from that
 * result, which keeps what is drawn and what reacts to a tap in the same place. Cached geometry is
 * relative to the row's corner: layout() returns a moved copy, while paint() moves the painter
 * instead. Full layouts are cached by message, revision and width, and heights separately by
 * message. The font is in neither key, so a font change calls for clearCaches().
 */
#include "screens/conversation/message_history_delegate.h"

#include "core/messages/message_status_line.h"
#include "core/messages/reaction_groups.h"
#include "core/ui/chat_readability.h"
#include "screens/conversation/attachment_bubble_painter.h"
#include "screens/conversation/attachment_previews.h"
#include "screens/conversation/message_history_model.h"
#include "state/stand_ins/sticker_catalog.h"
#include "widgets/oskel_icons.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

namespace {

constexpr int kSidePadding = 12;
constexpr int kRowGap = 3;
constexpr int kDividerHeight = 32;
constexpr int kBubblePadX = 12;
constexpr int kBubblePadY = 8;
constexpr int kQuotePad = 8;
constexpr int kQuoteBorder = 3;
constexpr int kGap = 6;
constexpr int kIcon = 22;
// The smallest bubble width, padding included: 48 less two paddings of 12 leaves 24 for the
// content.
constexpr int kMinBubble = 48;
constexpr int kMetaGap = 3;
// The reaction tray: its distance from the bubble, the pills' spacing and
// their insides.
constexpr int kTrayGap = 4;
constexpr int kPillGap = 4;
constexpr int kPillPadX = 8;
constexpr int kPillPadY = 2;
constexpr int kPillInnerGap = 4;
// The metadata line: its box (painted with readability on), the spacing of
// its pieces and the receipt icon.
constexpr int kMetaBoxPadX = 6;
constexpr int kMetaBoxPadY = 2;
constexpr int kMetaItemGap = 4;
constexpr int kReceiptIcon = 13;

QFont sized(QFont font, qreal pixels, int weight = QFont::Normal)
{
    // A pixel size must be above zero, hence the lower limit of 1. Fractions are rounded, so 14.6
    // becomes 15.
    font.setPixelSize(std::max(1, int(std::lround(pixels))));
    font.setWeight(QFont::Weight(weight));
    return font;
}

QFont quoteSenderFont(const QFont &base)
{
    return sized(base, 13, QFont::DemiBold);
}
QFont quoteTextFont(const QFont &base)
{
    return sized(base, 13);
}
QFont nameFont(const QFont &base)
{
    return sized(base, 14, QFont::Medium);
}
QFont smallFont(const QFont &base)
{
    return sized(base, 12);
}
QFont metaFont(const QFont &base)
{
    return sized(base, 11);
}
QFont pillEmojiFont(const QFont &base)
{
    return sized(base, 14);
}
QFont pillCountFont(const QFont &base)
{
    return sized(base, 12, QFont::DemiBold);
}

int lineHeight(const QFont &font)
{
    return QFontMetrics(font).height();
}

QString forLayout(QString text)
{
    // QTextLayout breaks lines at the Unicode line separator, not at a newline. One character
    // replaces one character, so text positions stay the same.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

// `text` in at most `maxLines` lines of `width`, the last one elided.
QStringList linesOf(const QString &text, const QFont &font, int width, int maxLines)
{
    QTextLayout layout(forLayout(text), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> lines;
    // Lays out the whole text, even past `maxLines`, because the total number of lines decides
    // below whether anything is cut.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(line);
    }
    layout.endLayout();
    const QString &all = layout.text();
    QStringList out;
    const QFontMetrics metrics(font);
    for (int i = 0; i < lines.size() && i < maxLines; ++i) {
        // True only when text is left over: five lines with a limit of two elide the second,
        // whereas exactly two lines are both shown as they are.
        const bool last = i == maxLines - 1 && lines.size() > maxLines;
        // The cut line receives all the remaining text, not just its own share. Its own share
        // already fits the width, so elidedText() would find nothing to shorten and no ellipsis
        // would show.
        QString part = last ? all.mid(lines.at(i).textStart()) : all.mid(lines.at(i).textStart(), lines.at(i).textLength());
        part.replace(QChar::LineSeparator, QLatin1Char(' '));
        part = part.trimmed();
        out.append(last ? metrics.elidedText(part, Qt::ElideRight, width) : part);
    }
    // At least one line comes back, so a block measured as line count times line height cannot
    // collapse.
    if (out.isEmpty())
        out.append(QString());
    return out;
}

int widestOf(const QStringList &lines, const QFont &font)
{
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const QString &line : lines)
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

QString keyed(const char *prefix, const QString &id)
{
    return QString::fromLatin1(prefix) + id;
}

// Items of `widths`, all `height` high, in rows `gap` apart that break
// before an item passing `maxWidth`; each row flush with the block's end
// when `toEnd`. Places are relative to the block, whose size goes to `size`.
QList<QRect> flowed(const QList<int> &widths, int height, int maxWidth, int gap, bool toEnd, QSize *size)
{
    struct Row
    {
        qsizetype first = 0;
        qsizetype count = 0;
        int width = 0;
    };
    QList<Row> rows;
    for (qsizetype i = 0; i < widths.size(); ++i) {
        const int w = widths.at(i);
        // The count test places an item wider than `maxWidth` in a row of its own instead of
        // dropping it. For widths 40, 50 and 30, a gap of 4 and a limit of 100, the first two take
        // 94; the third would make 128 and starts a new row.
        if (rows.isEmpty() || (rows.last().count > 0 && rows.last().width + gap + w > maxWidth))
            rows.append(Row{i, 0, 0});
        Row &row = rows.last();
        row.width += (row.count > 0 ? gap : 0) + w;
        ++row.count;
    }
    int widest = 0;
    for (const Row &row : std::as_const(rows))
        widest = std::max(widest, row.width);
    // One rectangle per item in the order of `widths`; callers pair them with their own lists by
    // index.
    QList<QRect> out;
    out.reserve(widths.size());
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const Row &row = rows.at(r);
        // Rows are aligned to the widest row, not to `maxWidth`. With rows of 94 and 30, the
        // second starts at 64 when flush with the end.
        int x = toEnd ? widest - row.width : 0;
        for (qsizetype i = row.first; i < row.first + row.count; ++i) {
            out.append(QRect(x, int(r) * (height + gap), widths.at(i), height));
            x += widths.at(i) + gap;
        }
    }
    *size = rows.isEmpty() ? QSize() : QSize(widest, int(rows.size()) * height + int(rows.size() - 1) * gap);
    return out;
}

// The receipt icon of a status: checks, a clock, sync arrows, an error or a
// question mark in a circle.
void paintReceiptIcon(QPainter *painter, const QRectF &box, MessageStatusLine::Icon icon, const QColor &color)
{
    using Icon = MessageStatusLine::Icon;
    // None and three of the icons are finished inside the switch. The double check, the error and
    // the question mark fall through to the drawing below.
    switch (icon) {
    case Icon::None:
        return;
    case Icon::SingleCheck:
        OskelIcons::paint(*painter, QStringLiteral("check"), box, color);
        return;
    case Icon::Clock:
        OskelIcons::paint(*painter, QStringLiteral("schedule"), box, color);
        return;
    case Icon::Sync:
        OskelIcons::paint(*painter, QStringLiteral("sync"), box, color);
        return;
    default:
        break;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    // Maps fractions of the centred square to painter coordinates, so the shapes scale with the
    // box: in a square of 13, (0.5, 0.28) lies 6.5 across and 3.64 down.
    const auto at = [&r](qreal x, qreal y) { return QPointF(r.left() + x * r.width(), r.top() + y * r.height()); };
    painter->setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    if (icon == Icon::DoubleCheck) {
        painter->drawPolyline(QPolygonF({at(0.0, 0.55), at(0.22, 0.77), at(0.6, 0.3)}));
        // The second check has a shortened left stroke that starts to the right of the first
        // check's long stroke, so the two do not cross.
        painter->drawPolyline(QPolygonF({at(0.4, 0.72), at(0.45, 0.77), at(0.98, 0.3)}));
    } else {
        // The inset of 0.7 is half the pen width, which keeps the outline inside the box.
        painter->drawEllipse(r.adjusted(0.7, 0.7, -0.7, -0.7));
        if (icon == Icon::Error) {
            painter->drawLine(at(0.5, 0.28), at(0.5, 0.56));
            // With round caps a single point comes out as a dot as wide as the pen.
            painter->drawPoint(at(0.5, 0.73));
        } else {
            QPainterPath mark;
            mark.moveTo(at(0.36, 0.4));
            mark.cubicTo(at(0.36, 0.2), at(0.66, 0.2), at(0.64, 0.4));
            mark.cubicTo(at(0.62, 0.52), at(0.5, 0.5), at(0.5, 0.62));
            painter->drawPath(mark);
            painter->drawPoint(at(0.5, 0.76));
        }
    }
    painter->restore();
}

// Traces the outline clockwise from the top left. In a text bubble the bottom corner on the
// sender's side, right for own messages and left for others, takes its own radius; `radius` then
// goes unused and matters for media bubbles only.
QPainterPath bubblePath(const QRectF &r, int radius, bool textOnly, bool outgoing)
{
    const qreal big = textOnly ? MessageHistoryDelegate::kTextRadius : radius;
    const qreal bottomLeft = textOnly && !outgoing ? MessageHistoryDelegate::kSenderCornerRadius : big;
    const qreal bottomRight = textOnly && outgoing ? MessageHistoryDelegate::kSenderCornerRadius : big;
    QPainterPath path;
    path.moveTo(r.left() + big, r.top());
    path.lineTo(r.right() - big, r.top());
    // Qt counts arc angles anticlockwise from three o'clock, so the negative sweep of 90 degrees
    // turns clockwise and joins the next edge.
    path.arcTo(QRectF(r.right() - 2 * big, r.top(), 2 * big, 2 * big), 90, -90);
    path.lineTo(r.right(), r.bottom() - bottomRight);
    path.arcTo(QRectF(r.right() - 2 * bottomRight, r.bottom() - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight), 0, -90);
    path.lineTo(r.left() + bottomLeft, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
    path.lineTo(r.left(), r.top() + big);
    path.arcTo(QRectF(r.left(), r.top(), 2 * big, 2 * big), 180, -90);
    path.closeSubpath();
    return path;
}

// A download arrow, crossed out when the file is gone.
void paintMediaIcon(QPainter *painter, const QRectF &box, const QColor &color, bool crossed)
{
    painter->save();
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // All points are offsets from this inset rectangle: the shaft stops 5 pixels above the base
    // line, and the arrow head spreads 5 pixels to each side.
    const QRectF r = box.adjusted(4, 3, -4, -3);
    const qreal cx = r.center().x();
    painter->drawLine(QPointF(cx, r.top()), QPointF(cx, r.bottom() - 5));
    painter->drawPolyline(QPolygonF{QPointF(cx - 5, r.bottom() - 10), QPointF(cx, r.bottom() - 5), QPointF(cx + 5, r.bottom() - 10)});
    painter->drawLine(QPointF(r.left(), r.bottom()), QPointF(r.right(), r.bottom()));
    if (crossed)
        painter->drawLine(box.topLeft() + QPointF(3, 3), box.bottomRight() - QPointF(3, 3));
    painter->restore();
}

} // namespace

struct MessageHistoryDelegate::Built
{
    // Relative to the row's top left corner.
    Layout layout;
    // Kept with its lines already placed, so painting needs no new line breaking. Null for a
    // sticker and for an empty body.
    std::unique_ptr<QTextLayout> body;
    QString quoteSender;
    QStringList quoteLines;
    QStringList nameLines;
    QString stickerText;
    bool outgoing = false;
    bool textOnly = true;
    bool media = false;
    bool removed = false;
    // A voice note with its media: the player instead of the media line.
    bool voice = false;
    // The initial value is replaced from the model as soon as built() runs.
    qreal bodySize = 15;
    // The metadata line as shown, and the reaction pills' groups and counts.
    MessageStatusLine line;
    // For an incoming message this already includes the edited marker; for an own one the marker
    // is a separate piece.
    QString timeText;
    QList<ReactionGroup> reactions;
    // Each pill's emoji as painted (a peer's overlong text elided) and count.
    QStringList pillEmoji;
    // Runs parallel to `reactions` and `pillEmoji`: entry i of each belongs to pill i.
    QStringList pillCounts;
    // An attachment's own content (image, video card or file card).
    std::optional<AttachmentContent> attachment;
    // Meaningful only when `attachment` is set.
    AttachmentBubblePainter::Measured attachmentMeasured;
};

MessageHistoryDelegate::MessageHistoryDelegate(ConversationColors colors, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_colors(std::move(colors))
{
}

// Defined here, where Built is a complete type, because the layout cache deletes the Built objects
// it owns.
MessageHistoryDelegate::~MessageHistoryDelegate() = default;

// Needed after any change that alters measurements without touching a message's revision or the
// width, since the cache keys would still match.
void MessageHistoryDelegate::clearCaches()
{
    m_layouts.clear();
    m_heights.clear();
}

// Drops the remembered height only. A cached layout stays and goes on serving as long as revision
// and width match its key.
void MessageHistoryDelegate::forget(const QString &messageId)
{
    m_heights.remove(messageId);
}

// Returns the cached result or measures the row from top to bottom and stores it. The cache owns
// the object, so the reference holds only until another row is inserted or the caches are cleared;
// take it afresh rather than keeping it across calls.
const MessageHistoryDelegate::Built &MessageHistoryDelegate::built(const QModelIndex &index, int width, const QFont &base) const
{
    const QString id = index.data(MessageHistoryModel::MessageIdRole).toString();
    const quint64 revision = index.data(MessageHistoryModel::RevisionRole).toULongLong();
    // Message "a1" at revision 3 and width 360 gives the lines "a1", "3" and "360". A new revision
    // therefore just misses, and the old entry is left for the cache to evict.
    const QString key = id + QLatin1Char('\n') + QString::number(revision) + QLatin1Char('\n') + QString::number(width);
    if (Built *cached = m_layouts.object(key))
        return *cached;

    auto b = std::make_unique<Built>();
    Layout &l = b->layout;
    const QString kind = index.data(MessageHistoryModel::KindRole).toString();
    const bool sticker = kind == QLatin1String("sticker");
    b->outgoing = index.data(MessageHistoryModel::OutgoingRole).toBool();
    b->media = kind == QLatin1String("attachment") || kind == QLatin1String("voice");
    // Any kind other than sticker, attachment and voice is treated as text.
    b->textOnly = !sticker && !b->media;
    b->removed = b->media && index.data(MessageHistoryModel::RemovedMediaRole).toBool();
    // A removed voice note counts as plain media, so it gets the icon, the name and the notice
    // instead of the player.
    b->voice = kind == QLatin1String("voice") && !b->removed;
    b->bodySize = index.data(MessageHistoryModel::BodyFontSizeRole).toReal();
    const QString body = index.data(MessageHistoryModel::ShownBodyRole).toString();
    // Tests for the target, not for the quoted text, so a quote whose text is empty still gets its
    // box.
    const bool hasQuote = !index.data(MessageHistoryModel::QuoteTargetRole).isNull();
    const bool divider = !index.data(MessageHistoryModel::DividerRole).toString().isEmpty();

    // The running top edge: each block below is placed at `y` and moves it down, and its final
    // value is the row's height.
    int y = kRowGap;
    l.row = QRect(0, 0, width, 0);
    if (divider) {
        l.divider = QRect(kSidePadding, y, std::max(0, width - 2 * kSidePadding), kDividerHeight);
        y += kDividerHeight;
    }
    // A width of 360 leaves 336. The lower limit keeps the measuring workable while the view has
    // no real width yet.
    const int available = std::max(kMinBubble, width - 2 * kSidePadding);
    const int columnMax = sticker ? int(width * kStickerShare) : std::min(available, int(width * kBubbleShare));
    // A sticker's quote stands on its own, whereas a bubble's quote sits inside the padding and so
    // loses 24 pixels.
    const int quoteMax = sticker ? std::min(available, int(width * kStickerQuoteShare)) : columnMax - 2 * kBubblePadX;
    const int innerMax = std::max(1, columnMax - 2 * kBubblePadX);

    // The quote's texts and its natural width.
    int quoteWidth = 0;
    int quoteHeight = 0;
    if (hasQuote) {
        // The accent bar of 3 and two paddings of 8 take 19 pixels from the text.
        const int textMax = std::max(1, quoteMax - kQuoteBorder - 2 * kQuotePad);
        const QFont senderFont = quoteSenderFont(base);
        b->quoteSender = QFontMetrics(senderFont).elidedText(index.data(MessageHistoryModel::QuoteSenderRole).toString(),
                                                              Qt::ElideRight, textMax);
        b->quoteLines = linesOf(index.data(MessageHistoryModel::QuoteTextRole).toString(), quoteTextFont(base), textMax, 2);
        quoteWidth = std::max(QFontMetrics(senderFont).horizontalAdvance(b->quoteSender), widestOf(b->quoteLines, quoteTextFont(base)))
            + kQuoteBorder + 2 * kQuotePad;
        quoteWidth = std::min(quoteWidth, quoteMax);
        // Padding, sender line, a gap of 2 and the text lines. This has to agree with the placing
        // of quoteSender and quoteText further down, or the text would leave its box.
        quoteHeight = 2 * kQuotePad + lineHeight(senderFont) + 2 + int(b->quoteLines.size()) * lineHeight(quoteTextFont(base));
    }

    // The media line: icon, name and, once removed, the notice.
    int mediaWidth = 0;
    int mediaHeight = 0;
    if (b->voice) {
        const QSize player = VoiceBubblePainter::size(innerMax, base);
        mediaWidth = player.width();
        mediaHeight = player.height();
    } else if (b->media) {
        const int textMax = std::max(1, innerMax - kIcon - 8);
        b->nameLines = linesOf(index.data(MessageHistoryModel::PlaceholderNameRole).toString(), nameFont(base), textMax, 2);
        int textWidth = widestOf(b->nameLines, nameFont(base));
        int textHeight = int(b->nameLines.size()) * lineHeight(nameFont(base));
        if (b->removed) {
            // The notice may be wider than the file name, in which case it sets the width.
            textWidth = std::max(textWidth, QFontMetrics(smallFont(base)).horizontalAdvance(QStringLiteral("Removed from this device")));
            textHeight += 2 + lineHeight(smallFont(base));
        }
        mediaWidth = std::min(innerMax, kIcon + 8 + textWidth);
        mediaHeight = std::max(kIcon, textHeight);
    }
    // Replaces the width and height just measured for the placeholder line. The name lines stay in
    // place but get no rectangle later, so they are not painted.
    if (kind == QLatin1String("attachment") && !b->removed) {
        const ChatMessagePtr message = index.data(MessageHistoryModel::MessageRole).value<ChatMessagePtr>();
        b->attachment = AttachmentContent::of(*message, false);
        b->attachmentMeasured = AttachmentBubblePainter::measure(*b->attachment, width, innerMax, base);
        mediaWidth = b->attachmentMeasured.size.width();
        mediaHeight = b->attachmentMeasured.size.height();
    }

    // The body (or the caption), laid out once.
    int bodyWidth = 0;
    int bodyHeight = 0;
    if (!sticker && !body.isEmpty()) {
        b->body = std::make_unique<QTextLayout>(forLayout(body), sized(base, b->bodySize));
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        b->body->setTextOption(option);
        // Keeps the shaped text after endLayout(), which spares repeated paints that work.
        b->body->setCacheEnabled(true);
        b->body->beginLayout();
        qreal top = 0;
        qreal natural = 0;
        for (QTextLine line = b->body->createLine(); line.isValid(); line = b->body->createLine()) {
            // Each line may use the full inner width, while the natural width records what the
            // text really needs. The bubble can then shrink to it: a widest line of 83.2 gives a
            // body 84 wide.
            line.setLineWidth(innerMax);
            line.setPosition(QPointF(0, top));
            top += line.height();
            natural = std::max(natural, line.naturalTextWidth());
        }
        b->body->endLayout();
        bodyWidth = std::min(innerMax, int(std::ceil(natural)));
        bodyHeight = int(std::ceil(top));
    }

    // The reaction tray: one pill per group, wrapping within the column.
    b->reactions = index.data(MessageHistoryModel::ReactionsRole).value<QList<ReactionGroup>>();
    QSize traySize;
    QList<QRect> pills;
    if (!b->reactions.isEmpty()) {
        const QFontMetrics emoji(pillEmojiFont(base));
        const QFontMetrics count(pillCountFont(base));
        QList<int> widths;
        for (const ReactionGroup &group : std::as_const(b->reactions)) {
            // Each pass appends one count, one emoji text and one width, which keeps the three
            // lists and the resulting pills in step.
            b->pillCounts.append(QString::number(group.count));
            const int countWidth = count.horizontalAdvance(b->pillCounts.last()) + 1;
            // A pill never passes the column, whatever a peer sent as its emoji.
            const int emojiMax = std::max(1, columnMax - 2 * kPillPadX - kPillInnerGap - countWidth);
            b->pillEmoji.append(emoji.elidedText(group.emoji, Qt::ElideRight, emojiMax));
            // Padding, emoji, inner gap and count: an emoji of 18 and a count of 8 make 16 + 18 +
            // 4 + 8 = 46. paint() draws the emoji at the left and the count at the right of this
            // width, so the gap arises by itself.
            widths.append(2 * kPillPadX + std::min(emoji.horizontalAdvance(b->pillEmoji.last()), emojiMax) + kPillInnerGap
                          + countWidth);
        }
        const int height = std::max(emoji.height(), count.height()) + 2 * kPillPadY;
        pills = flowed(widths, height, columnMax, kPillGap, b->outgoing, &traySize);
    }

    // The metadata line: for an incoming message one text, for an own one
    // the edited marker, the time, the receipt icon and the label, wrapping
    // and flush with the end. The box around it is there with readability on.
    const QFont meta = metaFont(base);
    const QFontMetrics metaMetrics(meta);
    b->line = index.data(MessageHistoryModel::StatusLineRole).value<MessageStatusLine>();
    b->timeText = b->outgoing ? b->line.time : b->line.edited + b->line.time;
    const bool boxed = m_colors.readability;
    const int boxX = boxed ? kMetaBoxPadX : 0;
    const int boxY = boxed ? kMetaBoxPadY : 0;
    enum class Piece { Edited, Time, Icon, Label };
    QList<Piece> pieces;
    QList<int> pieceWidths;
    // Adds a piece and its width together, because the placing loop near the end matches pieces to
    // places by index.
    const auto piece = [&](Piece kind, int w) {
        pieces.append(kind);
        pieceWidths.append(w);
    };
    if (b->outgoing && !b->line.edited.isEmpty())
        piece(Piece::Edited, metaMetrics.horizontalAdvance(b->line.edited) + 1);
    // The one piece that is added unconditionally, so the line is never empty and its size is
    // always a real one.
    piece(Piece::Time, metaMetrics.horizontalAdvance(b->timeText) + 1);
    if (b->outgoing && b->line.icon != MessageStatusLine::Icon::None)
        piece(Piece::Icon, kReceiptIcon);
    if (b->outgoing && !b->line.label.isEmpty())
        piece(Piece::Label, metaMetrics.horizontalAdvance(b->line.label) + 1);
    QSize metaSize;
    // The box padding is taken off first, so the line with its box still fits the column.
    const QList<QRect> metaPlaces = flowed(pieceWidths, lineHeight(meta), std::max(1, columnMax - 2 * boxX), kMetaItemGap,
                                           b->outgoing, &metaSize);
    // What sits under the bubble widens the column when it is wider.
    const int underWidth = std::max(metaSize.width() + 2 * boxX, traySize.width());

    // The left edge for something `w` wide on the sender's side. In a row of 360, a width of 100
    // starts at 248 for an own message and at 12 for another's.
    const auto sided = [&](int w) { return b->outgoing ? width - kSidePadding - w : kSidePadding; };
    if (sticker) {
        const int size = int(width * kStickerShare);
        const std::optional<StickerAsset> asset = StickerCatalog::findSticker(
            index.data(MessageHistoryModel::MessageRole).value<ChatMessagePtr>()->stickerPackId().value_or(QString()).trimmed(),
            index.data(MessageHistoryModel::MessageRole).value<ChatMessagePtr>()->stickerId().value_or(QString()).trimmed());
        // A known sticker takes a square whose side is a share of the row width; an unknown one
        // takes only the room its notice needs.
        if (asset) {
            b->stickerText = asset->title;
            l.sticker = QRect(sided(size), 0, size, size);
        } else {
            b->stickerText = QStringLiteral("Sticker unavailable");
            const int w = QFontMetrics(sized(base, 15)).horizontalAdvance(b->stickerText) + 1;
            l.sticker = QRect(sided(w), 0, w, lineHeight(sized(base, 15)) + 8);
        }
        const int columnWidth = std::max({l.sticker.width(), quoteWidth, underWidth});
        l.column = QRect(sided(columnWidth), y, columnWidth, 0);
        if (hasQuote) {
            l.quote = QRect(sided(quoteWidth), y, quoteWidth, quoteHeight);
            y += quoteHeight + kGap;
        }
        // The rectangle was made with top 0, as the quote above it had to be placed first.
        l.sticker.moveTop(y);
        y += l.sticker.height();
    } else {
        // The widest content decides, within limits: a body of 90 and a quote of 120 give an inner
        // width of 120 and a bubble of 144, provided the column allows it.
        int inner = std::max({bodyWidth, mediaWidth, quoteWidth, kMinBubble - 2 * kBubblePadX});
        inner = std::min(inner, innerMax);
        const int bubbleWidth = inner + 2 * kBubblePadX;
        const int left = sided(bubbleWidth);
        int inY = y + kBubblePadY;
        if (hasQuote) {
            // The quote fills the whole inner width, not just its natural one, so its box lines up
            // with a wider body or media block.
            l.quote = QRect(left + kBubblePadX, inY, inner, quoteHeight);
            inY += quoteHeight + kGap;
        }
        if (b->media) {
            l.media = QRect(left + kBubblePadX, inY, inner, mediaHeight);
            // The gap belongs between media and caption, so it is left out when no caption
            // follows.
            inY += mediaHeight + (bodyHeight ? kGap : 0);
        }
        if (bodyHeight) {
            l.body = QRect(left + kBubblePadX, inY, bodyWidth, bodyHeight);
            inY += bodyHeight;
        }
        // A bubble with nothing to show still gets the height of one text line.
        if (!hasQuote && !b->media && !bodyHeight)
            inY += lineHeight(sized(base, 15));
        l.bubble = QRect(left, y, bubbleWidth, inY + kBubblePadY - y);
        l.radius = b->textOnly ? kTextRadius : kMediaRadius;
        // May be wider than the bubble when the tray or the metadata line is. Its height stays
        // open until the end of this method, when the bottom is known.
        l.column = QRect(sided(std::max(bubbleWidth, underWidth)), y, std::max(bubbleWidth, underWidth), 0);
        // QRect::bottom() is the last row inside: top 3 and height 40 give 42, so the next free
        // row is 43. The same +1 recurs below wherever right() or bottom() is used.
        y = l.bubble.bottom() + 1;
    }
    if (l.quote.isValid()) {
        const int textLeft = l.quote.left() + kQuoteBorder + kQuotePad;
        const int textWidth = std::max(0, l.quote.right() + 1 - kQuotePad - textLeft);
        const int senderHeight = lineHeight(quoteSenderFont(base));
        l.quoteSender = QRect(textLeft, l.quote.top() + kQuotePad, textWidth, senderHeight);
        l.quoteText = QRect(textLeft, l.quoteSender.bottom() + 1 + 2, textWidth,
                            int(b->quoteLines.size()) * lineHeight(quoteTextFont(base)));
    }
    // Only the placeholder line needs these parts; attachments and voice notes are drawn by their
    // own painters inside l.media.
    if (l.media.isValid() && !b->attachment && !b->voice) {
        // Centres the icon within the first 44 pixels of the block: a height of 30 moves it down
        // by 4, while a height of 60 gives 11, so beside tall text it stays near the top.
        l.mediaIcon = QRect(l.media.left(), l.media.top() + (std::min(l.media.height(), 2 * kIcon) - kIcon) / 2, kIcon, kIcon);
        const int textLeft = l.mediaIcon.right() + 1 + 8;
        const int textWidth = std::max(0, l.media.right() + 1 - textLeft);
        l.placeholderName = QRect(textLeft, l.media.top(), textWidth, int(b->nameLines.size()) * lineHeight(nameFont(base)));
        if (b->removed)
            l.removed = QRect(textLeft, l.placeholderName.bottom() + 1 + 2, textWidth, lineHeight(smallFont(base)));
    }
    if (pills.isEmpty()) {
        // A strip of no height contains no point, so reactionAt() finds nothing in a row without
        // reactions.
        l.reactions = QRect(l.column.left(), y, l.column.width(), 0);
    } else {
        y += kTrayGap;
        // The tray was aligned within its own width only; this puts the whole block at the
        // column's end for an own message.
        const int trayLeft = b->outgoing ? l.column.right() + 1 - traySize.width() : l.column.left();
        l.reactions = QRect(QPoint(trayLeft, y), traySize);
        for (const QRect &pill : std::as_const(pills))
            l.pills.append(pill.translated(trayLeft, y));
        y += traySize.height();
    }
    y += kMetaGap;
    // Without readability both paddings are 0 and the box equals the text.
    const QSize metaBox(metaSize.width() + 2 * boxX, metaSize.height() + 2 * boxY);
    const int metaLeft = b->outgoing ? l.column.right() + 1 - metaBox.width() : l.column.left();
    l.meta = QRect(QPoint(metaLeft, y), metaBox);
    // Places and pieces share their order, so index i refers to the same piece in both. A piece
    // that was not added leaves its rectangle null, which paint() and parts() take as absent.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QRect place = metaPlaces.at(i).translated(metaLeft + boxX, y + boxY);
        switch (pieces.at(i)) {
        case Piece::Edited:
            l.edited = place;
            break;
        case Piece::Time:
            l.time = place;
            break;
        case Piece::Icon:
            l.statusIcon = place;
            break;
        case Piece::Label:
            l.status = place;
            break;
        }
    }
    y += metaBox.height() + kRowGap;
    // The column ends with the metadata line, without the gap below the row; the last -1 is there
    // because bottom() is inclusive.
    l.column.setBottom(y - kRowGap - 1);
    l.row.setHeight(y);

    Built *out = b.release();
    // The cache takes ownership and may delete other entries to make room, which ends the life of
    // references to them.
    m_layouts.insert(key, out);
    // One entry per message: a new revision or width overwrites the previous height.
    m_heights.insert(id, Height{revision, width, y});
    return *out;
}

namespace {

QRect shifted(const QRect &rect, const QPoint &by)
{
    // A null rectangle stands for a part the row does not have and stays as it is instead of
    // picking up an offset.
    return rect.isNull() ? rect : rect.translated(by);
}

// Prefers the item's own rectangle, falls back to the viewport of the view being painted, and
// gives 0 when neither is known.
int widthOf(const QStyleOptionViewItem &option)
{
    if (option.rect.width() > 0)
        return option.rect.width();
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        return view->viewport()->width();
    return 0;
}

} // namespace

MessageHistoryDelegate::Layout MessageHistoryDelegate::layout(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // A copy, so that moving it leaves the cached geometry relative to the row.
    Layout l = built(index, widthOf(option), option.font).layout;
    const QPoint at = option.rect.topLeft();
    // Every rectangle of Layout has to be named here or, like the pills, handled below. One left
    // out would stay relative to the row, and hit tests on it would miss for rows further down.
    for (QRect *rect : {&l.row, &l.divider, &l.column, &l.bubble, &l.quote, &l.quoteSender, &l.quoteText, &l.media, &l.mediaIcon,
                        &l.placeholderName, &l.removed, &l.body, &l.sticker, &l.reactions, &l.meta, &l.edited, &l.time,
                        &l.statusIcon, &l.status})
        *rect = shifted(*rect, at);
    for (QRect &pill : l.pills)
        pill.translate(at);
    return l;
}

QSize MessageHistoryDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    int width = 0;
    // Here the viewport comes before the option's rectangle, the reverse of widthOf(), because a
    // size is asked for before the item has its place. The height fits the painted row only when
    // both widths agree.
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        width = view->viewport()->width();
    if (width <= 0)
        width = option.rect.width();
    const QString id = index.data(MessageHistoryModel::MessageIdRole).toString();
    const auto known = m_heights.constFind(id);
    // Answers without a layout, so measuring a long list again does not rebuild rows whose layouts
    // were evicted. Revision and width must both match.
    if (known != m_heights.constEnd() && known->width == width
        && known->revision == index.data(MessageHistoryModel::RevisionRole).toULongLong())
        return QSize(0, known->height);
    return QSize(0, built(index, width, option.font).layout.row.height());
}

void MessageHistoryDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Used to the end of this method, so nothing below may call built() for another row, as that
    // could evict this entry.
    const Built &b = built(index, widthOf(option), option.font);
    // Without a motion source the row is painted at rest.
    const Motion motion = m_motion ? m_motion(index) : Motion{};
    const QFont &base = option.font;
    const ConversationColors::Side &side = m_colors.side(b.outgoing);
    painter->save();
    // The cached rectangles can be used as they are from here on, because the painter starts at
    // the row's corner.
    painter->translate(option.rect.topLeft());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    const Layout &l = b.layout;

    if (motion.highlight > 0) {
        QColor tint = m_colors.highlight;
        // Scales the theme colour's own opacity: 0.4 at a highlight of 0.5 gives 0.2. Values
        // outside 0 to 1 are clamped.
        tint.setAlphaF(tint.alphaF() * std::clamp(motion.highlight, 0.0, 1.0));
        painter->fillRect(l.row, tint);
    }
    if (l.divider.isValid()) {
        const QFont font = smallFont(base);
        painter->setFont(font);
        const QString label = index.data(MessageHistoryModel::DividerRole).toString();
        // The extra 16 leaves 8 pixels between the label and the line on either side.
        const int textWidth = QFontMetrics(font).horizontalAdvance(label) + 16;
        const int mid = l.divider.center().y();
        painter->setPen(QPen(withOpacity(m_colors.divider, 0.45), 1));
        const int textLeft = l.divider.center().x() - textWidth / 2;
        painter->drawLine(l.divider.left(), mid, textLeft, mid);
        painter->drawLine(textLeft + textWidth, mid, l.divider.right(), mid);
        painter->setPen(m_colors.divider);
        painter->drawText(QRect(textLeft, l.divider.top(), textWidth, l.divider.height()), Qt::AlignCenter | Qt::TextSingleLine,
                          label);
    }

    if (motion.arrow > 0) {
        painter->save();
        painter->setOpacity(std::clamp(motion.arrow, 0.0, 1.0));
        const int size = 24;
        // In a row of 360, an own message has its arrow at 328 and another's at 8.
        const int x = b.outgoing ? l.row.width() - 8 - size : 8;
        const QRect content = l.column.isValid() ? l.column : l.row;
        OskelIcons::paint(*painter, QStringLiteral("reply"), QRectF(x, content.center().y() - size / 2.0, size, size),
                          m_colors.divider);
        painter->restore();
    }
    // Only what follows slides with a swipe. The highlight, the divider and the reply arrow are
    // painted before this and stay where they are.
    painter->translate(motion.shift, 0);

    if (l.bubble.isValid()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(side.bubble);
        painter->drawPath(bubblePath(QRectF(l.bubble), l.radius, b.textOnly, b.outgoing));
    }
    if (l.quote.isValid()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(side.quoteFill);
        painter->drawRoundedRect(QRectF(l.quote), 8, 8);
        painter->setBrush(side.quoteAccent);
        // The bar stops 4 pixels short at the top and bottom because the box behind it has rounded
        // corners.
        painter->drawRect(QRectF(l.quote.left(), l.quote.top() + 4, kQuoteBorder, l.quote.height() - 8));
        painter->setFont(quoteSenderFont(base));
        painter->setPen(side.quoteAccent);
        painter->drawText(l.quoteSender, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.quoteSender);
        painter->setFont(quoteTextFont(base));
        painter->setPen(side.quoteText);
        const int line = lineHeight(quoteTextFont(base));
        for (int i = 0; i < b.quoteLines.size(); ++i)
            painter->drawText(QRect(l.quoteText.left(), l.quoteText.top() + i * line, l.quoteText.width(), line),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.quoteLines.at(i));
    }
    // The branches follow built(): an attachment or a playable voice note draws itself, and
    // removed media ends in the placeholder branch.
    if (l.media.isValid() && b.attachment) {
        AttachmentBubblePainter::paint(*painter, l.media, *b.attachment, b.attachmentMeasured, m_previews,
                                       {side.text, m_colors.readability}, base);
    } else if (l.media.isValid() && b.voice) {
        VoiceBubblePainter::paint(*painter, l.media, base, voiceBubble(index), side.text);
    } else if (l.media.isValid()) {
        paintMediaIcon(painter, QRectF(l.mediaIcon), side.text, b.removed);
        painter->setPen(side.text);
        painter->setFont(nameFont(base));
        const int line = lineHeight(nameFont(base));
        for (int i = 0; i < b.nameLines.size(); ++i)
            painter->drawText(QRect(l.placeholderName.left(), l.placeholderName.top() + i * line, l.placeholderName.width(), line),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.nameLines.at(i));
        if (l.removed.isValid()) {
            painter->setFont(smallFont(base));
            painter->drawText(l.removed, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QStringLiteral("Removed from this device"));
        }
    }
    if (b.body && l.body.isValid()) {
        painter->setPen(side.text);
        // The layout carries no colours of its own, so the pen set just before decides the text
        // colour.
        b.body->draw(painter, QPointF(l.body.topLeft()));
    }
    if (l.sticker.isValid()) {
        painter->save();
        const QPointF centre = QRectF(l.sticker).center();
        // Moving the origin to the centre and back again makes the sticker grow and shrink around
        // its middle rather than around the row's corner.
        painter->translate(centre);
        painter->scale(motion.stickerScale, motion.stickerScale);
        painter->translate(-centre);
        painter->setFont(sized(base, 15));
        painter->setPen(m_colors.stickerText);
        painter->drawText(l.sticker, Qt::AlignCenter | Qt::TextSingleLine, b.stickerText);
        painter->restore();
    }
    // With readability on, the tray and the line are made readable over the
    // metadata surface.
    const bool readable = m_colors.readability;
    const QColor &surface = m_colors.metadataSurface;
    // Adjusts a colour for contrast with the metadata surface when readability is on, and passes
    // it through unchanged otherwise.
    const auto onSurface = [&](const QColor &color) { return readable ? ChatReadability::foreground(surface, color) : color; };
    for (qsizetype i = 0; i < l.pills.size() && i < b.reactions.size(); ++i) {
        const ReactionGroup &group = b.reactions.at(i);
        QColor fill = group.mine ? withOpacity(m_colors.accent, 0.30) : withOpacity(Qt::white, 0.10);
        const QColor border = group.mine ? m_colors.accent : withOpacity(Qt::white, 0.20);
        // The fill has to be final before the count colour is picked, because that colour is
        // chosen against it.
        if (readable)
            fill = ChatReadability::surface(fill, surface);
        const QColor count = readable ? ChatReadability::foreground(fill, Qt::white) : QColor(Qt::white);
        // The half pixel centres the one-pixel outline on whole pixels and keeps it within the
        // pill's rectangle.
        const QRectF pill = QRectF(l.pills.at(i)).adjusted(0.5, 0.5, -0.5, -0.5);
        painter->setPen(QPen(border, 1));
        painter->setBrush(fill);
        painter->drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        const QRect inside = l.pills.at(i).adjusted(kPillPadX, 0, -kPillPadX, 0);
        painter->setFont(pillEmojiFont(base));
        painter->setPen(count);
        painter->drawText(inside, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.pillEmoji.value(i));
        painter->setFont(pillCountFont(base));
        painter->drawText(inside, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, b.pillCounts.value(i));
    }
    if (readable && l.meta.isValid()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(surface);
        painter->drawRoundedRect(QRectF(l.meta), 8, 8);
    }
    const QColor metadata = onSurface(m_colors.metadata);
    painter->setFont(metaFont(base));
    painter->setPen(metadata);
    if (l.edited.isValid())
        painter->drawText(l.edited, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.line.edited);
    painter->drawText(l.time, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.timeText);
    if (l.statusIcon.isValid()) {
        // An invalid colour means that the status asks for none, so the icon takes the metadata
        // colour; the label below is treated alike.
        const QColor icon = b.line.iconColour.isValid() ? onSurface(b.line.iconColour) : metadata;
        // Centres the icon in its line. The added 0.5 makes up for the whole-number centre of
        // QRect: a place 13 high starting at 0 has its centre at 6, and the box then starts
        // exactly at 0.
        const QRectF box(l.statusIcon.left(), l.statusIcon.center().y() - kReceiptIcon / 2.0 + 0.5, kReceiptIcon, kReceiptIcon);
        paintReceiptIcon(painter, box, b.line.icon, icon);
    }
    if (l.status.isValid()) {
        painter->setFont(metaFont(base));
        painter->setPen(b.line.labelColour.isValid() ? onSurface(b.line.labelColour) : metadata);
        painter->drawText(l.status, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, b.line.label);
    }
    painter->restore();
}

// Lists the visible pieces of a row with name, place and text, for callers that need to know what
// is shown. Rectangles are in the view's coordinates through layout(), while the texts come from
// the model or the cached result.
QList<ItemEntries::Entry> MessageHistoryDelegate::parts(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Layout l = layout(option, index);
    const Built &b = built(index, widthOf(option), option.font);
    const QString id = index.data(MessageHistoryModel::MessageIdRole).toString().trimmed();
    QList<ItemEntries::Entry> out;
    const auto part = [&out](auto &&...args) { out.append(ItemEntries::part(std::forward<decltype(args)>(args)...)); };
    if (l.divider.isValid())
        part(keyed("message-divider-", id), l.divider, index.data(MessageHistoryModel::DividerRole).toString());
    if (l.quote.isValid()) {
        const QString goTo = QStringLiteral("Go to original message");
        // Passes the sender and quoted text in full, although the row may show them elided.
        part(keyed("message-quote-sender-", id), l.quoteSender, index.data(MessageHistoryModel::QuoteSenderRole).toString(), goTo,
             true);
        part(keyed("message-quote-text-", id), l.quoteText, index.data(MessageHistoryModel::QuoteTextRole).toString(), goTo, true);
    }
    if (l.placeholderName.isValid())
        part(keyed("message-placeholder-", id), l.placeholderName, index.data(MessageHistoryModel::PlaceholderNameRole).toString());
    if (b.attachment && l.media.isValid()) {
        const QString text = AttachmentBubblePainter::accessibleText(*b.attachment, m_previews);
        // Uses the card's measured size instead of l.media, which spans the whole inner width and
        // can be wider when the caption or quote is. onAttachmentPreview() tests the same
        // rectangle.
        part(keyed("message-attachment-", id), QRect(l.media.topLeft(), b.attachmentMeasured.size), text, text,
             b.attachment->opensPreview());
    }
    if (b.voice) {
        const VoiceBubble voice = voiceBubble(index);
        part(keyed("message-voice-", id), l.media, QStringLiteral("Voice note"),
             QStringLiteral("Voice note, ") + VoiceBubblePainter::timeText(voice), true);
    }
    if (l.removed.isValid())
        part(keyed("message-removed-", id), l.media, QStringLiteral("Removed from this device"),
             QStringLiteral("Removed from this device"));
    if (l.body.isValid())
        part(keyed("message-body-", id), l.body, index.data(MessageHistoryModel::ShownBodyRole).toString());
    if (l.sticker.isValid())
        part(keyed("message-sticker-", id), l.sticker, b.stickerText);
    for (qsizetype i = 0; i < l.pills.size() && i < b.reactions.size(); ++i) {
        const ReactionGroup &group = b.reactions.at(i);
        // Uses the group's full emoji text, not the elided one on the pill. A group with a count
        // of 2 that includes the user reads as the emoji, "2" and ", yours".
        const QString text = group.emoji + QLatin1Char(' ') + b.pillCounts.value(i);
        part(keyed("message-reaction-", id) + QLatin1Char('-') + group.emoji, l.pills.at(i), text,
             group.mine ? text + QStringLiteral(", yours") : text, true);
    }
    if (l.edited.isValid())
        part(keyed("message-edited-", id), l.edited, b.line.edited);
    part(keyed("message-time-", id), l.time, b.timeText);
    if (l.status.isValid())
        part(keyed("message-status-", id), l.status, b.line.label, b.line.label, b.line.tappable);
    return out;
}

void MessageHistoryDelegate::setColors(const ConversationColors &colors)
{
    // Compared before the new colours overwrite the old ones. Readability adds the box around the
    // metadata line and so changes sizes; other colours are read while painting and need no new
    // layout.
    const bool geometry = colors.readability != m_colors.readability;
    m_colors = colors;
    if (geometry)
        clearCaches();
}

QString MessageHistoryDelegate::reactionAt(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const
{
    const Layout l = layout(option, index);
    // A quick way out for the many points outside the tray. Inside it, the spaces between pills
    // still give an empty string, which callers take as no reaction hit.
    if (!l.reactions.contains(at))
        return QString();
    const Built &b = built(index, widthOf(option), option.font);
    for (qsizetype i = 0; i < l.pills.size() && i < b.reactions.size(); ++i) {
        if (l.pills.at(i).contains(at))
            return b.reactions.at(i).emoji;
    }
    return QString();
}

bool MessageHistoryDelegate::onTappableStatus(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const
{
    const Built &b = built(index, widthOf(option), option.font);
    // A label that is shown but not tappable never reacts, even when the point lies on it.
    return b.line.tappable && layout(option, index).status.contains(at);
}

bool MessageHistoryDelegate::onAttachmentPreview(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const
{
    const Built &b = built(index, widthOf(option), option.font);
    if (!b.attachment || !b.attachment->opensPreview())
        return false;
    // Tests the card alone, so a point beside a card narrower than its bubble does not open the
    // preview.
    const Layout l = layout(option, index);
    return QRect(l.media.topLeft(), b.attachmentMeasured.size).contains(at);
}

VoiceBubble MessageHistoryDelegate::voiceBubble(const QModelIndex &index) const
{
    const ChatMessagePtr message = index.data(MessageHistoryModel::MessageRole).value<ChatMessagePtr>();
    if (!message)
        return {};
    // A supplied source gives the current player state of the message. Without one, the bubble
    // shows just the duration and waveform stored in the message, with a missing duration taken as
    // 0.
    if (m_voiceBubble)
        return m_voiceBubble(*message);
    VoiceBubble rest;
    rest.durationMs = message->voiceDurationMs().value_or(0);
    rest.samples = message->voiceWaveform();
    return rest;
}

VoiceBubblePainter::Hit MessageHistoryDelegate::voiceHitAt(const QStyleOptionViewItem &option, const QModelIndex &index,
                                                           const QPoint &at) const
{
    const Built &b = built(index, widthOf(option), option.font);
    // Rows without a player, removed voice notes included, give a default Hit.
    if (!b.voice)
        return {};
    // Passes the same rectangle, font and bubble state that paint() uses, in the view's
    // coordinates like `at`, so the controls react where they are drawn.
    return VoiceBubblePainter::hit(layout(option, index).media, option.font, voiceBubble(index), at);
}
