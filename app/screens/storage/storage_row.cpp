/*
 * Draws the storage pages' small icons and a tappable row with a title, a subtitle and optional
 * parts on either side. Measuring and painting share textRect() and elidedTitle(), so the height a
 * layout reserves fits the text that paintEvent() draws; a change to the spacing in one needs the
 * same change in the other. Mouse and keyboard input both end in tap(), which runs the callback.
 */
#include "screens/storage/storage_row.h"

#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace {

// Sizes in pixels. kPadding is the outer margin and also the gap between an icon and the text
// beside it.
constexpr int kPadding = 12;
constexpr int kIcon = 22;
constexpr int kTitlePx = 15;
constexpr int kSubtitlePx = 13;

QFont titleFont(const QWidget *view)
{
    return settingsFont(view, kTitlePx, 500);
}

QFont subtitleFont(const QWidget *view)
{
    return settingsFont(view, kSubtitlePx);
}

} // namespace

// Glyphs known here are drawn in a unit square, 0 to 1 both ways, scaled to the largest centred
// square in the area; other names go to OskelIcons with the area unchanged. The save and restore
// keep the pen and brush from leaking into the caller's painting.
void StorageGlyphs::paint(QPainter &painter, const QString &name, const QRectF &area, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(area.width(), area.height());
    const QRectF r(area.center().x() - s / 2, area.center().y() - s / 2, s, s);
    // The stroke grows with the glyph but not below 1.5: a side of 36 gives 3, a side of 12 gives
    // 1.5 instead of 1.
    QPen pen(color, std::max(1.5, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Maps unit coordinates to the painter's: in a square of 36 at (6, 6), the point (0.5, 0.5)
    // lands on (24, 24).
    auto at = [&r, s](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    if (name == QLatin1String("mic")) {
        painter.drawRoundedRect(QRectF(at(0.36, 0.1), at(0.64, 0.6)), s * 0.14, s * 0.14);
        QPainterPath cup;
        cup.moveTo(at(0.22, 0.45));
        cup.cubicTo(at(0.22, 0.8), at(0.78, 0.8), at(0.78, 0.45));
        painter.drawPath(cup);
        painter.drawLine(at(0.5, 0.74), at(0.5, 0.9));
    } else if (name == QLatin1String("file")) {
        QPainterPath page;
        page.moveTo(at(0.22, 0.1));
        page.lineTo(at(0.58, 0.1));
        page.lineTo(at(0.78, 0.3));
        page.lineTo(at(0.78, 0.9));
        page.lineTo(at(0.22, 0.9));
        page.closeSubpath();
        painter.drawPath(page);
        painter.drawLine(at(0.58, 0.1), at(0.58, 0.3));
        painter.drawLine(at(0.58, 0.3), at(0.78, 0.3));
    } else if (name == QLatin1String("play")) {
        // Play and stop are filled shapes; the glyphs drawn above and below keep the empty brush
        // and are outlines.
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({at(0.3, 0.18), at(0.8, 0.5), at(0.3, 0.82)}));
    } else if (name == QLatin1String("stop")) {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(at(0.25, 0.25), at(0.75, 0.75)), s * 0.05, s * 0.05);
    } else if (name == QLatin1String("delete")) {
        painter.drawLine(at(0.18, 0.25), at(0.82, 0.25));
        painter.drawLine(at(0.4, 0.12), at(0.6, 0.12));
        QPainterPath bin;
        bin.moveTo(at(0.26, 0.25));
        bin.lineTo(at(0.31, 0.88));
        bin.lineTo(at(0.69, 0.88));
        bin.lineTo(at(0.74, 0.25));
        painter.drawPath(bin);
        painter.drawLine(at(0.43, 0.4), at(0.43, 0.74));
        painter.drawLine(at(0.57, 0.4), at(0.57, 0.74));
    } else {
        OskelIcons::paint(painter, name, area, color);
    }
    painter.restore();
}

// A margin of 6 on each side of the 48 pixel square leaves 36 for the glyph and room for its
// stroke.
QIcon StorageGlyphs::icon(const QString &name, const QColor &color)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, name, QRectF(6, 6, 36, 36), color);
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

StorageRow::StorageRow(Content content, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent)
    , m_content(std::move(content))
    , m_onTap(std::move(onTap))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_content.title);
    setAccessibleDescription(m_content.subtitle);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // With this flag the parent's layout asks heightForWidth(), so a row grows when its text
    // wraps; Fixed keeps it from being stretched beyond that.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The shared end of click and key press. It does nothing for a disabled row or an empty callback.
void StorageRow::tap()
{
    if (isEnabled() && m_onTap)
        m_onTap();
}

// Gives only the left edge and width of the text; the height of 0 is for callers to replace. With
// both icons and no trailing text, a width of 300 leaves 300 - 46 - 46 = 208, where 46 is 12 + 22
// + 12. The width does not fall below 40, even in a very narrow row.
QRect StorageRow::textRect(int width) const
{
    int left = kPadding + (m_content.leadingIcon.isEmpty() ? 0 : kIcon + kPadding);
    int right = kPadding;
    if (!m_content.trailingIcon.isEmpty())
        right += kIcon + kPadding;
    if (!m_content.trailingText.isEmpty())
        right += QFontMetrics(subtitleFont(this)).horizontalAdvance(m_content.trailingText) + kPadding;
    return QRect(left, kPadding, std::max(40, width - left - right), 0);
}

QString StorageRow::elidedTitle(int width) const
{
    // At most two lines; the second ends in an ellipsis when cut.
    const QFont font = titleFont(this);
    QTextLayout layout(m_content.title, font);
    layout.beginLayout();
    QString text;
    for (int line = 0; line < 2; ++line) {
        QTextLine l = layout.createLine();
        if (!l.isValid())
            break;
        // The width must be set before the line's start and length are read, as it decides where
        // the line breaks.
        l.setLineWidth(width);
        const QString part = m_content.title.mid(l.textStart(), l.textLength());
        // Text remains after the second line, so everything from its start is shortened to one
        // line with an ellipsis.
        if (line == 1 && l.textStart() + l.textLength() < m_content.title.size()) {
            text += QFontMetrics(font).elidedText(m_content.title.mid(l.textStart()), Qt::ElideRight, width);
            break;
        }
        text += (line == 0 ? QString() : QString()) + part;
        // When the first line does not end in a space, for example after a hyphen, the break is
        // written out so that drawing splits the title at the same spot.
        if (line == 0 && l.textStart() + l.textLength() < m_content.title.size() && !part.endsWith(QLatin1Char(' ')))
            text += QChar::LineSeparator;
    }
    layout.endLayout();
    return text;
}

// Title plus subtitle with a gap of 2, at least as high as an icon, plus padding above and below.
// A title of 18 and a subtitle of 16 give 36 + 24 = 60; the title alone gives 22 + 24 = 46. The
// 10000 is just a box tall enough not to limit the wrapping.
int StorageRow::heightForWidth(int width) const
{
    const QRect r = textRect(width);
    const QFontMetrics title(titleFont(this));
    const QFontMetrics subtitle(subtitleFont(this));
    int h = title.boundingRect(QRect(0, 0, r.width(), 10000), Qt::TextWordWrap, elidedTitle(r.width())).height();
    if (!m_content.subtitle.isEmpty())
        h += 2 + subtitle.boundingRect(QRect(0, 0, r.width(), 10000), Qt::TextWordWrap, m_content.subtitle).height();
    return std::max(h, kIcon) + 2 * kPadding;
}

QSize StorageRow::sizeHint() const
{
    // The height depends on the width, so 480 stands in while the row has none.
    const int w = width() > 0 ? width() : 480;
    return QSize(w, heightForWidth(w));
}

void StorageRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const OskelThemeColors colors = settingsTheme(this);
    if (m_content.selected || hasFocus()) {
        painter.setPen(Qt::NoPen);
        // Selection wins over focus: a row with both gets the stronger tint.
        painter.setBrush(withOpacity(colors.accent, m_content.selected ? 0.16 : 0.08));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }
    const QColor soft = isEnabled() ? colors.textSoft : withOpacity(colors.textSoft, 0.5);
    const QColor text = isEnabled() ? colors.text : withOpacity(colors.text, 0.5);
    const int midY = height() / 2;
    if (!m_content.leadingIcon.isEmpty())
        StorageGlyphs::paint(painter, m_content.leadingIcon, QRectF(kPadding, midY - kIcon / 2, kIcon, kIcon), colors.accent);
    // The trailing parts are placed from the right edge inward, icon first and then text, taking
    // the space that textRect() kept free for them.
    int right = width() - kPadding;
    if (!m_content.trailingIcon.isEmpty()) {
        StorageGlyphs::paint(painter, m_content.trailingIcon, QRectF(right - kIcon, midY - kIcon / 2, kIcon, kIcon), soft);
        right -= kIcon + kPadding;
    }
    if (!m_content.trailingText.isEmpty()) {
        painter.setFont(subtitleFont(this));
        painter.setPen(soft);
        painter.drawText(QRect(kPadding, 0, right - kPadding, height()), Qt::AlignRight | Qt::AlignVCenter, m_content.trailingText);
    }
    const QRect r = textRect(width());
    painter.setFont(titleFont(this));
    painter.setPen(text);
    const QString title = elidedTitle(r.width());
    const QRect titleBox = painter.fontMetrics().boundingRect(QRect(r.left(), 0, r.width(), 10000), Qt::TextWordWrap, title);
    const int subtitleHeight = m_content.subtitle.isEmpty()
        ? 0
        : 2 + QFontMetrics(subtitleFont(this)).boundingRect(QRect(0, 0, r.width(), 10000), Qt::TextWordWrap, m_content.subtitle).height();
    // Centres the text block but never starts above the padding. In a row of 60 with a title of 18
    // and a subtitle part of 2 + 16, y is (60 - 18 - 18) / 2 = 12, and the subtitle starts at 12 +
    // 18 + 2 = 32.
    int y = std::max(kPadding, (height() - titleBox.height() - subtitleHeight) / 2);
    painter.drawText(QRect(r.left(), y, r.width(), titleBox.height()), Qt::TextWordWrap, title);
    y += titleBox.height() + 2;
    if (!m_content.subtitle.isEmpty()) {
        painter.setFont(subtitleFont(this));
        painter.setPen(soft);
        painter.drawText(QRect(r.left(), y, r.width(), subtitleHeight), Qt::TextWordWrap, m_content.subtitle);
    }
}

void StorageRow::mouseReleaseEvent(QMouseEvent *event)
{
    // Letting go outside the row cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

void StorageRow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        tap();
        // A key that taps stops here; others go to the base class, so parents can still handle
        // them.
        return;
    }
    QWidget::keyPressEvent(event);
}
