#pragma once

#include <QObject>
#include <QString>

enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

QString appLifecycleStateName(AppLifecycleState state);

// The application's lifecycle as the screens see it. A platform source (or a
// test) reports each state; observers get stateChanged once per change.
class AppLifecycle : public QObject
{
    Q_OBJECT

public:
    explicit AppLifecycle(QObject *parent = nullptr) : QObject(parent) { }

    AppLifecycleState state() const { return m_state; }
    void report(AppLifecycleState state);

Q_SIGNALS:
    void stateChanged(AppLifecycleState state);

private:
    AppLifecycleState m_state = AppLifecycleState::Resumed;
};
