/*
 * Lays out and paints attachment bubbles in two steps. measure() turns the content, screen width
 * and base font into rectangles and ready texts, counted from the content's top left corner;
 * paint() moves the painter's origin there and draws from them. Both derive their fonts from the
 * same base, so paint() needs the Measured made for that same content and font, or lines and boxes
 * drift apart. Picture frames aren't part of the layout: paint() asks AttachmentPreviews for them,
 * and the frame's state picks what is drawn in the media box.
 */
#include "screens/conversation/attachment_bubble_painter.h"

#include "core/async/clock.h"
#include "core/ui/media_text.h"
#include "screens/conversation/attachment_previews.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

namespace {

constexpr int kBoxRadius = 12;
constexpr int kPillPadX = 8;
constexpr int kPillHeight = 22;
constexpr int kPillInset = 8;
constexpr int kPlay = 44;
constexpr int kDetailIcon = 14;
constexpr int kNameGap = 4;
constexpr int kSpinnerRadius = 12;

// Rounds to whole pixels and keeps at least 1, because QFont rejects a pixel size of zero or less.
QFont sized(QFont font, qreal pixels, int weight = QFont::Normal)
{
    font.setPixelSize(std::max(1, int(std::lround(pixels))));
    font.setWeight(QFont::Weight(weight));
    return font;
}

QFont nameFont(const QFont &base)
{
    return sized(base, 14, QFont::Medium);
}
QFont detailFont(const QFont &base)
{
    return sized(base, 12);
}
QFont pillFont(const QFont &base)
{
    return sized(base, 11, QFont::DemiBold);
}
QFont noticeFont(const QFont &base)
{
    return sized(base, 13);
}

// `text` on at most `maxLines` lines of `width`, the last one elided.
QStringList wrapped(const QString &text, const QFont &font, int width, int maxLines)
{
    // Newlines become spaces one for one, so the text offsets the layout reports still index
    // `flat` correctly.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A line has to get its width before the next createLine(), since the width decides where
        // the following line starts.
        line.setLineWidth(width);
        lines.append(line);
    }
    layout.endLayout();
    const QFontMetrics metrics(font);
    QStringList out;
    for (int i = 0; i < lines.size() && i < maxLines; ++i) {
        const bool last = i == maxLines - 1 && lines.size() > maxLines;
        const QString part = last ? flat.mid(lines.at(i).textStart())
                                  : flat.mid(lines.at(i).textStart(), lines.at(i).textLength());
        out.append(last ? metrics.elidedText(part.trimmed(), Qt::ElideRight, width) : part.trimmed());
    }
    // The result has at least one entry, so a name block built from it keeps the height of one
    // line.
    if (out.isEmpty())
        out.append(QString());
    return out;
}

int lineHeight(const QFont &font)
{
    return QFontMetrics(font).height();
}

// A pill of white text (and an optional symbol before it) on a dark backing.
void paintPill(QPainter &painter, const QRect &pill, const QString &text, bool expand, bool readability, const QFont &base)
{
    // The painter's pen, brush and font stay changed after a pill, so code drawing text afterwards
    // sets its own again.
    painter.setPen(Qt::NoPen);
    painter.setBrush(AttachmentBubblePainter::backing(0.55, readability));
    painter.drawRoundedRect(QRectF(pill), pill.height() / 2.0, pill.height() / 2.0);
    int x = pill.left() + kPillPadX;
    if (expand) {
        AttachmentBubblePainter::paintSymbol(painter, AttachmentBubblePainter::Symbol::Expand,
                                             QRectF(x, pill.center().y() - 6.5, 13, 13), Qt::white);
        // The symbol's 13 pixels and the gap of 4 have to match the same sum in pillWidth().
        x += 13 + 4;
    }
    painter.setFont(pillFont(base));
    painter.setPen(Qt::white);
    painter.drawText(QRect(x, pill.top(), pill.right() + 1 - kPillPadX - x, pill.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

// Mirrors the layout of paintPill(), plus one spare pixel for the text. A 30 pixel text with the
// symbol gives 16 + 17 + 30 + 1 = 64, and paintPill() then has 64 - 8 - 17 - 8 = 31 pixels to draw
// it in.
int pillWidth(const QString &text, bool expand, const QFont &base)
{
    return 2 * kPillPadX + (expand ? 13 + 4 : 0) + QFontMetrics(pillFont(base)).horizontalAdvance(text) + 1;
}

// Converts a logical size to the pixels the device really has, so frames are requested sharp
// enough. Rounding up avoids asking for one pixel too few: 164 x 98 at ratio 1.25 becomes 205 x
// 123 (from 122.5).
QSize devicePixels(const QPainter &painter, const QSize &size)
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    return QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio)));
}

} // namespace

QColor AttachmentBubblePainter::backing(qreal alpha, bool readability)
{
    QColor black(Qt::black);
    black.setAlphaF(readability ? 1.0 : alpha);
    return black;
}

AttachmentBubblePainter::Measured AttachmentBubblePainter::measure(const AttachmentContent &content, qreal screenWidth,
                                                                   int maxWidth, const QFont &base)
{
    Measured m;
    const AttachmentMediaSizes sizes = AttachmentMediaSizes::forWidth(screenWidth);
    const int mediaWidth = int(std::lround(sizes.mediaWidth));
    switch (content.kind) {
    // Leaves the size and the rectangles empty; paint() returns early for this kind as well.
    case AttachmentContent::Kind::RemovedMedia:
        break;
    case AttachmentContent::Kind::Image:
        m.media = QRect(0, 0, mediaWidth, int(std::lround(sizes.imageHeight)));
        m.size = m.media.size();
        break;
    // Stacks thumbnail, name and detail row from top to bottom. At screen width 400 the thumbnail
    // is 164 x 98, the text is 144 wide and the name starts at 97 + 1 + 10 = 108.
    case AttachmentContent::Kind::Video: {
        m.media = QRect(0, 0, mediaWidth, int(std::lround(sizes.thumbnailHeight)));
        const int textWidth = mediaWidth - 2 * kCardPad;
        m.nameLines = wrapped(content.name, nameFont(base), textWidth, 2);
        // QRect::bottom() is top + height - 1, so the + 1 here and below gives the first free row
        // under a rectangle. The height follows the wrapped line count, which is why the lines are
        // worked out first.
        m.name = QRect(kCardPad, m.media.bottom() + 1 + kCardPad, textWidth,
                       int(m.nameLines.size()) * lineHeight(nameFont(base)));
        const QString bytes = MediaText::formatBytes(content.size);
        m.detailText = content.size == 0 ? QStringLiteral("Tap to play") : bytes + QStringLiteral(" • Tap to play");
        // The row is as high as the taller of symbol and text, so a small font can't cut the
        // symbol.
        const int detailHeight = std::max(kDetailIcon, lineHeight(detailFont(base)));
        m.detail = QRect(kCardPad, m.name.bottom() + 1 + kNameGap, textWidth, detailHeight);
        m.size = QSize(mediaWidth, m.detail.bottom() + 1 + kCardPad);
        break;
    }
    case AttachmentContent::Kind::File: {
        const QFontMetrics name(nameFont(base));
        const QFontMetrics detail(detailFont(base));
        m.detailText = content.size > 0 ? MediaText::formatBytes(content.size) : QString();
        // The width at which both texts fit unshortened, with a pixel to spare.
        const int natural = std::max(name.horizontalAdvance(content.name), detail.horizontalAdvance(m.detailText)) + 1;
        const int chrome = 2 * kCardPad + kFileIcon + kCardPad;
        // The card hugs its text between the minimum and `maxWidth`, and `maxWidth` wins over
        // both. With chrome 58: text of 50 gives 108, raised to 140; text of 400 is held to a
        // `maxWidth` of 300; a `maxWidth` of 120 gives 120.
        const int width = std::max(std::min(maxWidth, chrome + natural), std::min(maxWidth, kMinFileCard));
        // Stays positive even when `maxWidth` is smaller than the padding and symbol together.
        const int textWidth = std::max(1, width - chrome);
        const int textLeft = kCardPad + kFileIcon + kCardPad;
        m.nameLines = QStringList{name.elidedText(content.name, Qt::ElideRight, textWidth)};
        const int textHeight = name.height() + (m.detailText.isEmpty() ? 0 : 2 + detail.height());
        const int inner = std::max(kFileIcon, textHeight);
        // Symbol and text block are each centred in the taller one's height. With a name 17 high
        // and no detail, inner is 28 and the text starts at 10 + 5 = 15; with a detail of 15 the
        // text is 34 high, and the symbol moves down by 3 instead.
        const int top = kCardPad + (inner - textHeight) / 2;
        m.name = QRect(textLeft, top, textWidth, name.height());
        // Without a size the rectangle stays default-built and therefore invalid, which paint()
        // tests before drawing the row.
        if (!m.detailText.isEmpty())
            m.detail = QRect(textLeft, m.name.bottom() + 1 + 2, textWidth, detail.height());
        m.media = QRect(kCardPad, kCardPad + (inner - kFileIcon) / 2, kFileIcon, kFileIcon);
        m.size = QSize(width, inner + 2 * kCardPad);
        break;
    }
    }
    return m;
}

void AttachmentBubblePainter::paint(QPainter &painter, const QRect &rect, const AttachmentContent &content,
                                    const Measured &measured, AttachmentPreviews *previews, const Look &look,
                                    const QFont &base)
{
    if (content.kind == AttachmentContent::Kind::RemovedMedia)
        return;
    painter.save();
    // Makes the measured rectangles usable as they are. The size of `rect` isn't used; cards take
    // theirs from `measured`.
    painter.translate(rect.topLeft());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const bool readable = look.readability;
    // With readability on the backings are opaque black, so the look's own text colour gives way
    // to white.
    const QColor text = readable ? QColor(Qt::white) : look.text;
    const QRect box = measured.media;

    if (content.kind == AttachmentContent::Kind::Image) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(box), kBoxRadius, kBoxRadius);
        painter.setPen(Qt::NoPen);
        painter.setBrush(backing(0.18, readable));
        painter.drawPath(clip);
        // Requested in device pixels, while the drawing below stays in logical ones.
        const AttachmentPreviews::Frame frame = previews ? previews->previewFrame(content, devicePixels(painter, box.size()))
                                                         : AttachmentPreviews::Frame{};
        if (frame.state == AttachmentPreviews::State::Loading) {
            paintSpinner(painter, QRectF(box).center(), kSpinnerRadius, text);
        } else if (frame.state == AttachmentPreviews::State::Unavailable) {
            const QString notice = QStringLiteral("Image unavailable");
            const QFont font = noticeFont(base);
            // Symbol of 28, gap of 6 and one text line, centred as a block; the text's offset of
            // 34 below is that 28 + 6.
            const int height = 28 + 6 + lineHeight(font);
            const int top = box.center().y() - height / 2;
            paintSymbol(painter, Symbol::BrokenImage, QRectF(box.center().x() - 14, top, 28, 28), text);
            painter.setFont(font);
            painter.setPen(text);
            painter.drawText(QRect(box.left() + 6, top + 34, box.width() - 12, lineHeight(font)),
                             Qt::AlignCenter | Qt::TextSingleLine,
                             QFontMetrics(font).elidedText(notice, Qt::ElideRight, box.width() - 12));
        } else {
            // Fitted, never cut; a frame of another size is drawn scaled
            // until its own one is decoded.
            const QSizeF shown = QSizeF(frame.image.size()).scaled(QSizeF(box.size()), Qt::KeepAspectRatio);
            // Centres the fitted picture, leaving the backing visible at its sides or above and
            // below. A 400 x 300 frame in a 164 x 144 box is shown at 164 x 123, starting 10.5
            // pixels down.
            const QRectF target(QPointF(box.left() + (box.width() - shown.width()) / 2, box.top() + (box.height() - shown.height()) / 2),
                                shown);
            painter.save();
            // Keeps the picture inside the rounded corners. The clip ends with the inner
            // restore(), before the pill is drawn.
            painter.setClipPath(clip);
            painter.drawImage(target, frame.image);
            painter.restore();
            const QString view = QStringLiteral("View");
            const int w = pillWidth(view, true, base);
            paintPill(painter, QRect(box.right() + 1 - kPillInset - w, box.bottom() + 1 - kPillInset - kPillHeight, w, kPillHeight),
                      view, true, readable, base);
        }
    } else if (content.kind == AttachmentContent::Kind::Video) {
        const QRect card(QPoint(0, 0), measured.size);
        painter.setPen(Qt::NoPen);
        painter.setBrush(backing(0.22, readable));
        painter.drawRoundedRect(QRectF(card), kBoxRadius, kBoxRadius);
        // The thumbnail takes the card's rounded top corners.
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(card), kBoxRadius, kBoxRadius);
        QPainterPath area;
        area.addRect(QRectF(box));
        painter.save();
        // The box covers the top part of the card, so intersecting the two rounds the upper
        // corners and leaves the edge towards the text straight.
        painter.setClipPath(rounded.intersected(area));
        const AttachmentPreviews::Frame still = previews ? previews->thumbnailFrame(content, devicePixels(painter, box.size()))
                                                         : AttachmentPreviews::Frame{};
        // Loading and unavailable thumbnails look the same here: both get the gradient, without a
        // spinner or a notice.
        if (still.state == AttachmentPreviews::State::Ready && !still.image.isNull()) {
            painter.drawImage(QRectF(box), still.image);
        } else {
            QLinearGradient faint(box.topLeft(), box.bottomRight());
            faint.setColorAt(0, QColor(255, 255, 255, 40));
            faint.setColorAt(1, QColor(255, 255, 255, 8));
            painter.fillRect(box, faint);
        }
        painter.fillRect(box, backing(0.28, readable));
        painter.restore();
        painter.setPen(Qt::NoPen);
        painter.setBrush(backing(0.45, false));
        const QRectF play(box.center().x() - kPlay / 2.0, box.center().y() - kPlay / 2.0, kPlay, kPlay);
        painter.drawEllipse(play);
        // Insets of 12 leave a 20 pixel symbol inside the 44 pixel circle.
        paintSymbol(painter, Symbol::Play, play.adjusted(12, 12, -12, -12), Qt::white);
        const QString video = QStringLiteral("Video");
        const int w = pillWidth(video, false, base);
        paintPill(painter, QRect(box.right() + 1 - kPillInset - w, box.top() + kPillInset, w, kPillHeight), video, false, readable,
                  base);

        painter.setFont(nameFont(base));
        painter.setPen(text);
        // Has to be the line height measure() multiplied by the line count, or the lines run out
        // of the name's rectangle.
        const int line = lineHeight(nameFont(base));
        for (int i = 0; i < measured.nameLines.size(); ++i)
            painter.drawText(QRect(measured.name.left(), measured.name.top() + i * line, measured.name.width(), line),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, measured.nameLines.at(i));
        const QRect &detail = measured.detail;
        paintSymbol(painter, Symbol::Camera, QRectF(detail.left(), detail.center().y() - kDetailIcon / 2.0, kDetailIcon, kDetailIcon),
                    text);
        painter.setFont(detailFont(base));
        const int textLeft = detail.left() + kDetailIcon + 6;
        // The symbol and its gap take 20 pixels, so a 144 pixel row leaves 124 for text. measure()
        // stores the detail unshortened, hence the eliding at this point.
        const int textWidth = std::max(0, detail.right() + 1 - textLeft);
        painter.drawText(QRect(textLeft, detail.top(), textWidth, detail.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetrics(detailFont(base)).elidedText(measured.detailText, Qt::ElideRight, textWidth));
    } else {
        const QRect card(QPoint(0, 0), measured.size);
        painter.setPen(Qt::NoPen);
        painter.setBrush(backing(0.22, readable));
        painter.drawRoundedRect(QRectF(card), kBoxRadius, kBoxRadius);
        paintSymbol(painter, Symbol::File, QRectF(box), text);
        painter.setPen(text);
        painter.setFont(nameFont(base));
        // value(0) yields an empty string for an empty list, where at(0) would be out of range.
        painter.drawText(measured.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, measured.nameLines.value(0));
        if (measured.detail.isValid()) {
            QColor faint = text;
            // Scales the colour's own alpha, so a text colour that is already translucent stays
            // proportionally fainter.
            faint.setAlphaF(faint.alphaF() * 0.75);
            painter.setPen(faint);
            painter.setFont(detailFont(base));
            painter.drawText(measured.detail, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, measured.detailText);
        }
    }
    painter.restore();
}

// An image counts as "View" while it loads or when there are no previews; only a reported
// Unavailable state changes the text. Removed media falls through to an empty string.
QString AttachmentBubblePainter::accessibleText(const AttachmentContent &content, AttachmentPreviews *previews)
{
    switch (content.kind) {
    case AttachmentContent::Kind::Image: {
        const bool unavailable = previews && previews->previewState(content) == AttachmentPreviews::State::Unavailable;
        return unavailable ? QStringLiteral("Image unavailable") : QStringLiteral("View");
    }
    case AttachmentContent::Kind::Video:
    case AttachmentContent::Kind::File:
        return content.name;
    case AttachmentContent::Kind::RemovedMedia:
        break;
    }
    return QString();
}

// Draws one still frame for the current clock time and schedules nothing, so the ring turns only
// as long as the caller keeps repainting.
void AttachmentBubblePainter::paintSpinner(QPainter &painter, const QPointF &centre, qreal radius, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor track = color;
    track.setAlphaF(track.alphaF() * 0.25);
    const QRectF ring(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(track, 3));
    painter.drawEllipse(ring);
    // A quarter arc that turns once a second.
    const int start = int(-(Clock::instance().elapsedMillis() % 1000) * 360 / 1000) * 16;
    painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    // The arc spans 100 degrees, in the same sixteenths.
    painter.drawArc(ring, start, 100 * 16);
    painter.restore();
}

void AttachmentBubblePainter::paintSymbol(QPainter &painter, Symbol symbol, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(box.width(), box.height());
    // Symbols are drawn in a centred square on the box's shorter side, so an oblong box doesn't
    // distort them.
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    // Maps fractions of that square to painter coordinates: (0, 0) is its top left and (1, 1) its
    // bottom right, so the shapes below scale with the box.
    const auto at = [&r](qreal x, qreal y) { return QPointF(r.left() + x * r.width(), r.top() + y * r.height()); };
    // The stroke grows with the symbol but stays visible when it is small: 28 pixels give about
    // 2.3, while 14 would give 1.17 and is raised to 1.2.
    const qreal stroke = std::max<qreal>(1.2, s / 12);
    painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::Play:
        // Filled shapes drop the outline pen, which would otherwise widen them by half a stroke on
        // each side.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({at(0.22, 0.1), at(0.9, 0.5), at(0.22, 0.9)}));
        break;
    case Symbol::Pause:
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRect(QRectF(at(0.2, 0.12), at(0.4, 0.88)));
        painter.drawRect(QRectF(at(0.6, 0.12), at(0.8, 0.88)));
        break;
    case Symbol::Expand:
        painter.drawPolyline(QPolygonF({at(0.55, 0.1), at(0.9, 0.1), at(0.9, 0.45)}));
        painter.drawLine(at(0.9, 0.1), at(0.58, 0.42));
        painter.drawPolyline(QPolygonF({at(0.45, 0.9), at(0.1, 0.9), at(0.1, 0.55)}));
        painter.drawLine(at(0.1, 0.9), at(0.42, 0.58));
        break;
    case Symbol::Camera:
        painter.drawRoundedRect(QRectF(at(0.06, 0.26), at(0.66, 0.78)), s * 0.08, s * 0.08);
        painter.drawPolygon(QPolygonF({at(0.68, 0.44), at(0.94, 0.28), at(0.94, 0.76), at(0.68, 0.6)}));
        break;
    // The braces limit `page` to this case; without them the jump to the next label would cross
    // its initialisation, which C++ forbids.
    case Symbol::File: {
        QPainterPath page;
        page.moveTo(at(0.2, 0.06));
        page.lineTo(at(0.6, 0.06));
        page.lineTo(at(0.82, 0.28));
        page.lineTo(at(0.82, 0.94));
        page.lineTo(at(0.2, 0.94));
        page.closeSubpath();
        painter.drawPath(page);
        painter.drawPolyline(QPolygonF({at(0.6, 0.06), at(0.6, 0.28), at(0.82, 0.28)}));
        painter.drawLine(at(0.34, 0.56), at(0.68, 0.56));
        painter.drawLine(at(0.34, 0.74), at(0.68, 0.74));
        break;
    }
    case Symbol::BrokenImage:
        painter.drawRoundedRect(QRectF(at(0.1, 0.16), at(0.9, 0.84)), s * 0.08, s * 0.08);
        painter.drawPolyline(QPolygonF({at(0.18, 0.74), at(0.4, 0.5), at(0.56, 0.64), at(0.68, 0.54), at(0.82, 0.7)}));
        painter.drawEllipse(QRectF(at(0.58, 0.26), at(0.72, 0.4)));
        painter.drawLine(at(0.06, 0.06), at(0.94, 0.94));
        break;
    }
    painter.restore();
}
