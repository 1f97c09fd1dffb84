#pragma once

#include "core/async/task_scope.h"

#include <QCoro/QCoroTask>
#include <QPoint>
#include <QWidget>
#include <functional>

class ClockAnimation;

// The drag of a swipe-to-reply row, as numbers: the row moves towards the
// middle of the conversation (left for own messages, right for the other
// party's) by at most kMaxOffset; releasing at kReplyThreshold or more
// replies.
class SwipeToReplyReducer
{
public:
    static constexpr double kReplyThreshold = 56;
    static constexpr double kMaxOffset = 80;

    explicit SwipeToReplyReducer(bool isOwn) : m_direction(isOwn ? -1 : 1) { }

    double dragOffset() const { return m_dragOffset; }
    bool dragging() const { return m_dragging; }
    // -1 for own messages (to the left), +1 otherwise.
    int direction() const { return m_direction; }
    // The arrow's opacity: fully shown exactly when releasing would reply.
    double arrowOpacity() const;

    void start() { m_dragging = true; }
    // `dx`: the horizontal movement, positive to the right.
    void update(double dx);
    // True when the drag ends in a reply; the offset returns to 0.
    bool end();
    void cancel();

private:
    int m_direction;
    double m_dragOffset = 0;
    bool m_dragging = false;
};

// Wraps one message row: a sideways drag reveals a reply arrow and, released
// far enough, calls `onReply`; a long press calls `onLongPress`; assistive
// technology is offered the action "Reply". The row springs back over
// 160 ms (at once under reduced motion).
class SwipeToReply : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kReturnMs = 160;

    SwipeToReply(bool isOwn, std::function<void()> onReply, std::function<void()> onLongPress, QWidget *child,
                 QWidget *parent = nullptr);

    const SwipeToReplyReducer &reducer() const { return m_reducer; }
    // Where the row is drawn now, in px from its place (signed).
    double shownShift() const { return m_shown; }
    QWidget *child() const { return m_child; }
    void reply();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void press(QPoint global);
    void move(QPoint global);
    void release();
    void cancelGesture();
    void placeChild();
    void springBack(bool reply);
    QCoro::Task<void> waitForLongPress(quint64 press);

    bool m_isOwn;
    std::function<void()> m_onReply;
    std::function<void()> m_onLongPress;
    QWidget *m_child;
    SwipeToReplyReducer m_reducer;
    ClockAnimation *m_return;
    double m_shown = 0;
    bool m_pressed = false;
    QPoint m_pressAt;
    QPoint m_lastAt;
    quint64 m_press = 0;
    TaskScope m_scope{QStringLiteral("SwipeToReply")};
};
