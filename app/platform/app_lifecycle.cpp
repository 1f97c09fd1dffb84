/*
 * Names the lifecycle states and passes on state changes, dropping a report that repeats the
 * current state.
 */
#include "platform/app_lifecycle.h"

QString appLifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::Resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::Inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::Hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::Paused:
        return QStringLiteral("paused");
    case AppLifecycleState::Detached:
        return QStringLiteral("detached");
    }
    return QString();
}

void AppLifecycle::report(AppLifecycleState state)
{
    if (state == m_state)
        return;
    // Stored before the signal goes out, so a slot that calls state() already reads the new value.
    m_state = state;
    Q_EMIT stateChanged(state);
}
