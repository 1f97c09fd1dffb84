#include "widgets/swipe_to_reply.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "widgets/kit/motion.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyleHints>
#include <algorithm>

double SwipeToReplyReducer::arrowOpacity() const
{
    return std::clamp(m_dragOffset / kReplyThreshold, 0.0, 1.0);
}

void SwipeToReplyReducer::update(double dx)
{
    m_dragOffset = std::clamp(m_dragOffset + dx * m_direction, 0.0, kMaxOffset);
}

bool SwipeToReplyReducer::end()
{
    const bool reply = m_dragOffset >= kReplyThreshold;
    m_dragOffset = 0;
    m_dragging = false;
    return reply;
}

void SwipeToReplyReducer::cancel()
{
    m_dragOffset = 0;
    m_dragging = false;
}

namespace {

// The wrapper as assistive technology sees it: the row, with "Reply".
class SwipeToReplyAccessible : public QAccessibleWidget
{
public:
    explicit SwipeToReplyAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::ListItem) { }

    QStringList actionNames() const override { return QAccessibleWidget::actionNames() << QStringLiteral("Reply"); }
    void doAction(const QString &actionName) override
    {
        if (actionName == QStringLiteral("Reply"))
            static_cast<SwipeToReply *>(widget())->reply();
        else
            QAccessibleWidget::doAction(actionName);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

QAccessibleInterface *swipeToReplyAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("SwipeToReply") && object && object->isWidgetType())
        return new SwipeToReplyAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

SwipeToReply::SwipeToReply(bool isOwn, std::function<void()> onReply, std::function<void()> onLongPress, QWidget *child,
                           QWidget *parent)
    : QWidget(parent)
    , m_isOwn(isOwn)
    , m_onReply(std::move(onReply))
    , m_onLongPress(std::move(onLongPress))
    , m_child(child)
    , m_reducer(isOwn)
    , m_return(new ClockAnimation(this))
{
    // Qt keeps the factories for the process; this one answers only for this class.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(swipeToReplyAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setObjectName(QStringLiteral("swipe-to-reply"));
    setAttribute(Qt::WA_NoSystemBackground);
    m_child->setParent(this);
    m_child->installEventFilter(this);
    for (QWidget *inner : m_child->findChildren<QWidget *>())
        inner->installEventFilter(this);
    placeChild();
}

void SwipeToReply::reply()
{
    if (m_onReply)
        m_onReply();
}

bool SwipeToReply::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton)
            press(mouse->globalPosition().toPoint());
        break;
    }
    case QEvent::MouseMove:
        move(static_cast<QMouseEvent *>(event)->globalPosition().toPoint());
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            release();
        break;
    default:
        break;
    }
    return false;
}

void SwipeToReply::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        press(event->globalPosition().toPoint());
}

void SwipeToReply::mouseMoveEvent(QMouseEvent *event)
{
    move(event->globalPosition().toPoint());
}

void SwipeToReply::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        release();
}

void SwipeToReply::press(QPoint global)
{
    m_pressed = true;
    m_pressAt = global;
    m_lastAt = global;
    ++m_press;
    m_scope.start(waitForLongPress(m_press), QStringLiteral("long_press"));
}

QCoro::Task<void> SwipeToReply::waitForLongPress(quint64 press)
{
    co_await m_scope.delay(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    if (!m_pressed || m_press != press || m_reducer.dragging())
        co_return;
    m_pressed = false;
    ++m_press;
    if (m_onLongPress)
        m_onLongPress();
}

void SwipeToReply::move(QPoint global)
{
    if (!m_pressed)
        return;
    if (!m_reducer.dragging()) {
        const int dx = global.x() - m_pressAt.x();
        const int dy = global.y() - m_pressAt.y();
        if (std::abs(dx) < QApplication::startDragDistance() || std::abs(dx) < std::abs(dy)) {
            if (std::abs(dy) >= QApplication::startDragDistance())
                cancelGesture(); // a vertical move belongs to the list's scrolling
            return;
        }
        m_return->stop();
        m_reducer.start();
        ++m_press; // no long press once dragging
        m_lastAt = m_pressAt;
    }
    m_reducer.update(global.x() - m_lastAt.x());
    m_lastAt = global;
    m_shown = m_reducer.dragOffset() * m_reducer.direction();
    placeChild();
    update();
}

void SwipeToReply::release()
{
    if (!m_pressed)
        return;
    m_pressed = false;
    ++m_press;
    if (m_reducer.dragging())
        springBack(m_reducer.end());
}

void SwipeToReply::cancelGesture()
{
    m_pressed = false;
    ++m_press;
    if (m_reducer.dragging()) {
        m_reducer.cancel();
        springBack(false);
    }
}

void SwipeToReply::hideEvent(QHideEvent *event)
{
    cancelGesture();
    QWidget::hideEvent(event);
}

void SwipeToReply::springBack(bool reply)
{
    const double from = m_shown;
    QPointer<SwipeToReply> self(this);
    m_return->start(kReturnMs, Motion::easeOutCubic, [self, from](double t) {
        if (!self)
            return;
        self->m_shown = from * (1 - t);
        self->placeChild();
        self->update();
    });
    if (reply && m_onReply)
        m_onReply();
}

void SwipeToReply::placeChild()
{
    m_child->setGeometry(QRect(int(std::lround(m_shown)), 0, width(), height()));
}

void SwipeToReply::resizeEvent(QResizeEvent *)
{
    placeChild();
}

void SwipeToReply::paintEvent(QPaintEvent *)
{
    const double opacity = m_reducer.arrowOpacity();
    if (opacity <= 0)
        return;
    QPainter painter(this);
    painter.setOpacity(opacity);
    const int size = 24;
    const int x = m_isOwn ? width() - 8 - size : 8;
    OskelIcons::paint(painter, QStringLiteral("reply"), QRectF(x, (height() - size) / 2.0, size, size), settingsTheme(this).accent);
}

QSize SwipeToReply::sizeHint() const
{
    return m_child->sizeHint();
}

QSize SwipeToReply::minimumSizeHint() const
{
    return m_child->minimumSizeHint();
}

bool SwipeToReply::hasHeightForWidth() const
{
    return m_child->hasHeightForWidth();
}

int SwipeToReply::heightForWidth(int width) const
{
    return m_child->heightForWidth(width);
}
