#pragma once

#include <QImage>
#include <QPointF>
#include <QWidget>

// A picture fitted into the view that the user can zoom (wheel or pinch,
// from the fitted size up to 4 times it) and pan by dragging while zoomed.
class ZoomableImageView : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal kMaxZoom = 4.0;

    explicit ZoomableImageView(QImage image, QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    // 1 is the fitted size.
    qreal zoom() const { return m_zoom; }
    // Zooms about `anchor` (view coordinates), within 1..4.
    void setZoom(qreal zoom, QPointF anchor);
    QPointF offset() const { return m_offset; }
    // Where the picture is drawn now.
    QRectF imageRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    QSizeF fittedSize() const;
    void clampOffset();

    QImage m_image;
    qreal m_zoom = 1.0;
    // The picture's centre from the view's centre.
    QPointF m_offset;
    QPointF m_dragFrom;
};
