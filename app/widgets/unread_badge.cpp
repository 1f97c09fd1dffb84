#include "widgets/unread_badge.h"

#include <QPainter>
#include <cmath>

UnreadBadge::UnreadBadge(qint64 count, QColor color, QWidget *parent) : QWidget(parent), m_count(count), m_color(color)
{
    setAttribute(Qt::WA_TranslucentBackground);
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::Bold);
    setFont(f);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void UnreadBadge::setCount(qint64 count)
{
    m_count = count;
    updateGeometry();
    update();
}

void UnreadBadge::setColor(QColor color)
{
    m_color = color;
    update();
}

QString UnreadBadge::countText(qint64 count)
{
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

bool UnreadBadge::isLight(const QColor &color)
{
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const double luminance =
        0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    return (luminance + 0.05) * (luminance + 0.05) > 0.15;
}

QColor UnreadBadge::textColor() const
{
    return isLight(m_color) ? QColor(Qt::black) : QColor(Qt::white);
}

QSize UnreadBadge::sizeHint() const
{
    const int textWidth = fontMetrics().horizontalAdvance(text());
    return QSize(std::max(20, textWidth + 12), 20);
}

void UnreadBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    const QRectF box = QRectF(rect());
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(textColor());
    painter.drawText(box, Qt::AlignCenter, text());
}
