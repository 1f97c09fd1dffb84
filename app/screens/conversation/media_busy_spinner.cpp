/*
 * Asks for a repaint of a small ring every 50 ms while the widget is visible, since showing it
 * starts the timer and hiding it stops the timer.
 */
#include "screens/conversation/media_busy_spinner.h"

#include "screens/conversation/attachment_bubble_painter.h"

#include <QPainter>

MediaBusySpinner::MediaBusySpinner(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color))
{
    setObjectName(QStringLiteral("media-busy-spinner"));
    // Clicks and moves pass through to whatever lies beneath the ring.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumSize(40, 40);
    m_tick.setInterval(50);
    connect(&m_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void MediaBusySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    AttachmentBubblePainter::paintSpinner(painter, QRectF(rect()).center(), 14, m_color);
}

void MediaBusySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_tick.start();
}

void MediaBusySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_tick.stop();
}
