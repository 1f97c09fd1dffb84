/*
 * Feeds an AppLifecycle from Qt. Application state changes and the window's own events both lead
 * to update(), which reads the current state afresh and reports one combined result. Repeats are
 * harmless because the target drops them. Quitting is final: reportQuit() sets a flag that
 * silences update() from then on.
 */
#include "platform/app_lifecycle_qt.h"

#include <QEvent>
#include <QGuiApplication>

QtAppLifecycleSource::QtAppLifecycleSource(QWidget *window, AppLifecycle &target, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_target(target)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &QtAppLifecycleSource::update);
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this, &QtAppLifecycleSource::reportQuit);
    if (m_window)
        m_window->installEventFilter(this);
}

AppLifecycleState QtAppLifecycleSource::stateFor(Qt::ApplicationState applicationState, Qt::WindowStates windowState,
                                                 bool windowVisible)
{
    // Tested first, so a minimised window is Hidden even while the application is still Active.
    if (!windowVisible || windowState.testFlag(Qt::WindowMinimized))
        return AppLifecycleState::Hidden;
    switch (applicationState) {
    case Qt::ApplicationActive:
        return AppLifecycleState::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::Inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::Hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::Paused;
    }
    return AppLifecycleState::Inactive;
}

void QtAppLifecycleSource::reportQuit()
{
    // Set before the report, so an update() triggered by it, or by the window hiding during
    // shutdown, cannot replace Detached.
    m_quitting = true;
    m_target.report(AppLifecycleState::Detached);
}

bool QtAppLifecycleSource::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            update();
            break;
        default:
            break;
        }
    }
    // The event is only observed; the base class result lets the window handle it as usual.
    return QObject::eventFilter(watched, event);
}

void QtAppLifecycleSource::update()
{
    // m_window turns null by itself once the window is destroyed.
    if (m_quitting || !m_window)
        return;
    m_target.report(stateFor(QGuiApplication::applicationState(), m_window->windowState(), m_window->isVisible()));
}
