/*
 * Draws one image centred in the widget and lets wheel, pinch, double click and drag change the
 * visible part. The zoom inputs go through setZoom, which changes m_zoom and m_offset together,
 * while a drag changes the offset alone. Both then pass through clampOffset, and painting derives
 * its rectangle from the two values and the current widget size.
 */
#include "screens/conversation/zoomable_image_view.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

ZoomableImageView::ZoomableImageView(QImage image, QWidget *parent) : QWidget(parent), m_image(std::move(image))
{
    setObjectName(QStringLiteral("attachment-preview-image"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSizeF ZoomableImageView::fittedSize() const
{
    // The empty QSizeF is invalid (-1 by -1), which makes both limits in clampOffset 0.
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return QSizeF();
    return QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
}

QRectF ZoomableImageView::imageRect() const
{
    const QSizeF shown = fittedSize() * m_zoom;
    const QPointF centre = QRectF(rect()).center() + m_offset;
    return QRectF(centre.x() - shown.width() / 2, centre.y() - shown.height() / 2, shown.width(), shown.height());
}

void ZoomableImageView::setZoom(qreal zoom, QPointF anchor)
{
    const qreal next = std::clamp(zoom, 1.0, kMaxZoom);
    if (qFuzzyCompare(next, m_zoom))
        return;
    // The point under the anchor stays under it.
    const QPointF centre = QRectF(rect()).center();
    const QPointF fromCentre = anchor - centre - m_offset;
    // With the anchor 100 px right of the picture's centre, going from zoom 1 to 2 adds 100 - 200
    // = -100, so the centre moves left.
    m_offset += fromCentre - fromCentre * (next / m_zoom);
    m_zoom = next;
    clampOffset();
    update();
}

void ZoomableImageView::clampOffset()
{
    const QSizeF shown = fittedSize() * m_zoom;
    // A picture 1200 wide in an 800 wide view may shift 200 either way; one that fits is held at
    // the centre.
    const qreal maxX = std::max(0.0, (shown.width() - width()) / 2);
    const qreal maxY = std::max(0.0, (shown.height() - height()) / 2);
    m_offset.setX(std::clamp(m_offset.x(), -maxX, maxX));
    m_offset.setY(std::clamp(m_offset.y(), -maxY, maxY));
}

void ZoomableImageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(imageRect(), m_image);
}

void ZoomableImageView::wheelEvent(QWheelEvent *event)
{
    // A wheel notch is 120 units; finer devices give fractional steps.
    const qreal steps = event->angleDelta().y() / 120.0;
    if (steps != 0)
        setZoom(m_zoom * std::pow(1.25, steps), event->position());
    event->accept();
}

void ZoomableImageView::mousePressEvent(QMouseEvent *event)
{
    m_dragFrom = event->position();
    event->accept();
}

void ZoomableImageView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    m_offset += event->position() - m_dragFrom;
    // Moving the start point makes each event add just its own distance.
    m_dragFrom = event->position();
    clampOffset();
    update();
}

void ZoomableImageView::mouseDoubleClickEvent(QMouseEvent *event)
{
    setZoom(m_zoom > 1.0 ? 1.0 : 2.0, event->position());
}

void ZoomableImageView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new view size changes the fitted size and so the pan limits.
    clampOffset();
}

bool ZoomableImageView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            setZoom(m_zoom * (1.0 + gesture->value()), gesture->position());
            return true;
        }
    }
    return QWidget::event(event);
}
