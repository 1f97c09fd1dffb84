#include "widgets/kit/focus_ring.h"

#include "widgets/kit/oskel_theme_scope.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

namespace {

const char *const kRadius = "oskelFocusRadius";
const char *const kOwnRing = "oskelOwnFocusRing";

bool takesFocus(const QWidget *control)
{
    return control && control->focusPolicy() != Qt::NoFocus && !control->property(kOwnRing).toBool();
}

} // namespace

FocusRing::FocusRing(QWidget *frame) : QWidget(frame), m_frame(frame)
{
    setObjectName(QStringLiteral("focus-ring"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    qApp->installEventFilter(this);
}

FocusRing::~FocusRing()
{
    qApp->removeEventFilter(this);
}

void FocusRing::setRadius(QWidget *control, double radius)
{
    control->setProperty(kRadius, radius);
}

void FocusRing::setDrawsOwnRing(QWidget *control)
{
    control->setProperty(kOwnRing, true);
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn: {
        auto *control = qobject_cast<QWidget *>(watched);
        if (!control || !m_frame || control == this || !m_frame->isAncestorOf(control))
            break;
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        // A click, a closing pop-up or the window coming back does not show it.
        const bool fromKeyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
            || reason == Qt::ShortcutFocusReason || reason == Qt::OtherFocusReason;
        follow(fromKeyboard && takesFocus(control) ? control : nullptr);
        break;
    }
    case QEvent::FocusOut:
        if (watched == m_target && static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
            follow(nullptr);
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        if (m_target && m_watched.contains(qobject_cast<QWidget *>(watched)))
            place();
        break;
    case QEvent::Destroy:
        if (watched == m_target)
            follow(nullptr);
        break;
    default:
        break;
    }
    return false;
}

void FocusRing::watch(bool on)
{
    if (!on) {
        m_watched.clear();
        return;
    }
    // The control and every parent up to the frame: scrolling moves a parent.
    for (QWidget *w = m_target; w && w != m_frame; w = w->parentWidget())
        m_watched.append(w);
}

void FocusRing::follow(QWidget *control)
{
    watch(false);
    m_target = control;
    if (!control) {
        hide();
        return;
    }
    const QVariant radius = control->property(kRadius);
    m_radius = radius.isValid() ? radius.toDouble() : std::min(12.0, control->height() / 2.0);
    watch(true);
    place();
}

void FocusRing::place()
{
    if (!m_target || !m_frame || !m_target->isVisible()) {
        hide();
        return;
    }
    // Only the part of the control that is on screen (a row scrolled half
    // out of its list is ringed where it shows).
    const QRect visible = m_target->visibleRegion().boundingRect();
    if (visible.isEmpty()) {
        hide();
        return;
    }
    QRect full = m_target->rect().adjusted(-kGap - kWidth, -kGap - kWidth, kGap + kWidth, kGap + kWidth);
    QRect clip = visible;
    if (clip.left() <= 0)
        clip.setLeft(full.left());
    if (clip.top() <= 0)
        clip.setTop(full.top());
    if (clip.right() >= m_target->width() - 1)
        clip.setRight(full.right());
    if (clip.bottom() >= m_target->height() - 1)
        clip.setBottom(full.bottom());
    const QPoint origin = m_target->mapTo(m_frame, QPoint(0, 0));
    m_ringInTarget = full;
    setGeometry(clip.translated(origin));
    raise();
    show();
    update();
}

void FocusRing::paintEvent(QPaintEvent *)
{
    if (!m_target)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const OskelThemeColors colors = OskelThemeScope::colorsFor(m_frame);
    QPen pen(colors.accent, kWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The ring in this widget's coordinates (it may be cut where the control is).
    const QPoint targetOrigin = m_target->mapTo(m_frame, QPoint(0, 0)) - pos();
    const QRectF ring = QRectF(m_ringInTarget.translated(targetOrigin)).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0);
    const double r = m_radius + kGap + kWidth / 2.0;
    painter.drawRoundedRect(ring, r, r);
}
