#pragma once

#include <QPointer>
#include <QWidget>

// The keyboard focus of a frame, drawn as one ring in the theme's accent
// colour around the control that holds it, over whatever the control paints
// itself (so a focused control keeps its own colours in every state). The
// ring shows for focus that came from the keyboard or the program, not from
// a click, a closing pop-up or the window coming back. One per frame, made by the
// frame; it follows the control as it moves, scrolls or goes.
class FocusRing : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kGap = 3;
    static constexpr int kWidth = 2;

    explicit FocusRing(QWidget *frame);
    ~FocusRing() override;

    // The control the ring is drawn around now (null while it is hidden).
    QWidget *target() const { return m_target; }

    // Rounds the ring of `control` with this radius (in its own pixels, before
    // the gap); without it, a pill's radius up to 12.
    static void setRadius(QWidget *control, double radius);
    // `control` draws its own ring (a list around its current row): none
    // is drawn around it.
    static void setDrawsOwnRing(QWidget *control);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow(QWidget *control);
    void place();
    void watch(bool on);

    QPointer<QWidget> m_frame;
    QPointer<QWidget> m_target;
    QList<QPointer<QWidget>> m_watched;
    double m_radius = 0;
    QRect m_ringInTarget;
};
