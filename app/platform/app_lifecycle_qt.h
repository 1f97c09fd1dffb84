#pragma once

#include "platform/app_lifecycle.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

// The desktop source of lifecycle states: Qt's application state, the main
// window being minimised, restored, hidden or shown, and the application
// quitting. The window takes precedence: a minimised or hidden window is
// hidden whatever the application state says.
class QtAppLifecycleSource : public QObject
{
    Q_OBJECT

public:
    QtAppLifecycleSource(QWidget *window, AppLifecycle &target, QObject *parent = nullptr);

    // The application is quitting: detached, and nothing is reported after.
    void reportQuit();

    static AppLifecycleState stateFor(Qt::ApplicationState applicationState, Qt::WindowStates windowState,
                                      bool windowVisible);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    QPointer<QWidget> m_window;
    AppLifecycle &m_target;
    bool m_quitting = false;
};
