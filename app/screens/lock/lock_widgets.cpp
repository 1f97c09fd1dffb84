/*
 * Paints the lock screen's small widgets and icons with QPainter instead of image files. Each
 * paintEvent asks LockPalette::of for the colours again, so a repaint picks up the current theme.
 * The badge and LockIcons::icon share drawIcon, whose shapes are fractions of the box they are
 * given and so scale to any size. The PIN dots also report their value to assistive technology
 * through an accessibility factory registered at start-up.
 */
#include "screens/lock/lock_widgets.h"

#include "screens/lock/lock_palette.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>

namespace {

// Runs clockwise from the top centre over the right shoulder, at 18% of the height, to the bottom
// tip and back up the left. The control points mirror each other (0.78 and 0.22 of the width), so
// change both curves together.
QPainterPath shieldPath(const QRectF &box)
{
    const double w = box.width();
    const double h = box.height();
    const double x = box.left();
    const double y = box.top();
    QPainterPath path;
    path.moveTo(x + w * 0.5, y);
    path.lineTo(x + w, y + h * 0.18);
    path.cubicTo(x + w, y + h * 0.62, x + w * 0.78, y + h * 0.86, x + w * 0.5, y + h);
    path.cubicTo(x + w * 0.22, y + h * 0.86, x, y + h * 0.62, x, y + h * 0.18);
    path.closeSubpath();
    return path;
}

// Expects a square box, since most offsets, vertical ones too, are fractions of its width. An
// unknown name draws nothing and reports no error.
void drawIcon(QPainter &painter, const QString &name, const QColor &color, const QRectF &box)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = box.width();
    if (name == QStringLiteral("shield")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // The margins make the shield taller than wide: a box of 100 leaves 76 by 90.
        painter.drawPath(shieldPath(box.adjusted(s * 0.12, s * 0.06, -s * 0.12, -s * 0.04)));
    } else if (name == QStringLiteral("person")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(box.center().x(), box.top() + s * 0.32), s * 0.2, s * 0.2);
        QPainterPath body;
        body.moveTo(box.left() + s * 0.12, box.bottom() - s * 0.06);
        // Both control points sit at 0.55 of the box, but the curve only rises to about 0.65. The
        // head ends at 0.52, which leaves a gap for the neck.
        body.cubicTo(box.left() + s * 0.12, box.top() + s * 0.55, box.right() - s * 0.12, box.top() + s * 0.55,
                     box.right() - s * 0.12, box.bottom() - s * 0.06);
        body.closeSubpath();
        painter.drawPath(body);
    } else if (name == QStringLiteral("fingerprint")) {
        QPen pen(color, std::max(1.2, s * 0.07));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Ridges: arcs around one centre, open towards the bottom.
        const QPointF c(box.center().x(), box.center().y() + s * 0.08);
        painter.drawLine(QPointF(c.x(), c.y() - s * 0.02), QPointF(c.x(), c.y() + s * 0.22));
        // Angles are in degrees, counter-clockwise from three o'clock, and drawArc wants
        // sixteenths of a degree. Start grows by 6 while span shrinks by 12, so every ridge stays
        // centred on the top: i = 1 runs from -34 to 214, i = 4 from -16 to 196.
        for (int i = 1; i <= 4; ++i) {
            const double r = s * 0.1 * i;
            const int start = -40 + i * 6;
            const int span = 260 - i * 12;
            painter.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), start * 16, span * 16);
        }
    } else if (name == QStringLiteral("backspace")) {
        QPen pen(color, std::max(1.2, s * 0.08));
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPainterPath tag;
        tag.moveTo(box.left() + s * 0.08, box.center().y());
        tag.lineTo(box.left() + s * 0.32, box.top() + s * 0.22);
        tag.lineTo(box.right() - s * 0.08, box.top() + s * 0.22);
        tag.lineTo(box.right() - s * 0.08, box.bottom() - s * 0.22);
        tag.lineTo(box.left() + s * 0.32, box.bottom() - s * 0.22);
        tag.closeSubpath();
        painter.drawPath(tag);
        const QPointF c(box.left() + s * 0.6, box.center().y());
        const double d = s * 0.12;
        painter.drawLine(QPointF(c.x() - d, c.y() - d), QPointF(c.x() + d, c.y() + d));
        painter.drawLine(QPointF(c.x() - d, c.y() + d), QPointF(c.x() + d, c.y() - d));
    }
}

constexpr int kDot = 16;
// Distance between the left edges of neighbouring dots, which leaves 12 pixels between two 16
// pixel cells.
constexpr int kDotStep = 28;

class PinDotsAccessible : public QAccessibleWidget
{
public:
    explicit PinDotsAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Indicator) { }
    QString text(QAccessible::Text t) const override
    {
        // The cast holds because the factory below creates this interface only for the class name
        // "PinDots".
        if (t == QAccessible::Value)
            return static_cast<const PinDots *>(widget())->valueText();
        return QAccessibleWidget::text(t);
    }
};

// Qt asks installed factories by class name, so the string must match the name of the PinDots
// class. Returning null leaves other objects to the remaining factories and Qt's defaults.
QAccessibleInterface *pinDotsAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("PinDots") && object && object->isWidgetType())
        return new PinDotsAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

void registerPinDotsAccessible()
{
    QAccessible::installFactory(pinDotsAccessible);
}
// Runs during static initialisation, so the factory is in place before any PinDots exists.
Q_CONSTRUCTOR_FUNCTION(registerPinDotsAccessible)

} // namespace

PinDots::PinDots(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pin-dots"));
    setAccessibleName(QStringLiteral("PIN entry"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Counts and value are compared separately: a new count lays out and repaints the row, while only
// a changed value is announced. Repeating a call with the same arguments therefore does nothing.
void PinDots::set(int filled, int total, const QString &value)
{
    if (filled != m_filled || total != m_total) {
        m_filled = filled;
        m_total = total;
        updateGeometry();
        update();
    }
    if (value == m_value)
        return;
    // Stored before the event goes out, because a screen reader may answer it by reading
    // valueText() back.
    m_value = value;
    QAccessibleValueChangeEvent event(this, m_value);
    QAccessible::updateAccessibility(&event);
}

QSize PinDots::sizeHint() const
{
    return QSize(m_total * kDotStep, kDot + 8);
}

void PinDots::paintEvent(QPaintEvent *)
{
    const LockPalette palette = LockPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The last dot has no gap after it, so the gap is taken off before centring. Six dots take 6 *
    // 28 - 12 = 156 pixels; in the hinted width of 168 the row starts at 6.
    const int width = m_total * kDotStep - (kDotStep - kDot);
    const double left = (this->width() - width) / 2.0;
    const double top = (height() - kDot) / 2.0;
    for (int i = 0; i < m_total; ++i) {
        // The one pixel inset makes room for the outer half of the 2 pixel outline, so an empty
        // dot fills its 16 pixel cell without being cut off.
        const QRectF dot(left + i * kDotStep + 1, top + 1, kDot - 2, kDot - 2);
        if (i < m_filled) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette.accent);
        } else {
            painter.setPen(QPen(palette.textSoft, 2));
            painter.setBrush(Qt::NoBrush);
        }
        painter.drawEllipse(dot);
    }
}

ShieldBadge::ShieldBadge(int diameter, bool filledCircle, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_filledCircle(filledCircle)
{
    setFixedSize(diameter, diameter);
}

void ShieldBadge::setDiameter(int diameter)
{
    m_diameter = diameter;
    setFixedSize(diameter, diameter);
    update();
}

void ShieldBadge::paintEvent(QPaintEvent *)
{
    const LockPalette palette = LockPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (m_filledCircle) {
        QColor ground = palette.accent;
        ground.setAlphaF(0.16f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ground);
        painter.drawEllipse(box);
    }
    // On the tinted circle the shield keeps 46% of the width; without the circle it gets the whole
    // box.
    const double inset = m_filledCircle ? box.width() * 0.27 : 0;
    drawIcon(painter, QStringLiteral("shield"), palette.accent, box.adjusted(inset, inset, -inset, -inset));
}

ProgressRing::ProgressRing(int diameter, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    setAccessibleName(QStringLiteral("Loading"));
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // 8 degrees every 16 ms is 45 steps a turn, roughly 0.7 seconds.
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

// The timer runs only between show and hide, so a hidden ring causes no wake-ups.
void ProgressRing::showEvent(QShowEvent *)
{
    m_timer->start();
}

void ProgressRing::hideEvent(QHideEvent *)
{
    m_timer->stop();
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    const LockPalette palette = LockPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double width = std::max(3.0, m_diameter / 10.0);
    QPen pen(palette.accent, width);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The stroke reaches half its width beyond the arc's rectangle, so this inset keeps it inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(width, width, -width, -width);
    // The negative start angle turns the ring clockwise. The arc covers 270 degrees, and the open
    // quarter makes the movement visible.
    painter.drawArc(box, -m_angle * 16, 270 * 16);
}

// Draws at twice the requested size and marks the pixmap as 2x, so size 20 gives 40 by 40 pixels
// shown as 20. The ratio is set after drawing, since a painter opened on a 2x pixmap would scale
// the box a second time. The inner block ends the painter before the pixmap is used further.
QIcon LockIcons::icon(const QString &name, const QColor &color, int size)
{
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        drawIcon(painter, name, color, QRectF(0, 0, size * 2, size * 2));
    }
    pixmap.setDevicePixelRatio(2.0);
    return QIcon(pixmap);
}
