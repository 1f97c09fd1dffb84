/*
 * Records its two calls in StandInCalls and hands back the last wake hook it was given and the
 * last navigator key that was not null.
 */
#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <functional>

class NavigatorKey;

// Placeholder until notifications exist: keeps the wake hook and the
// navigator key; resync() starts nothing.
class PushService
{
public:
    using WakeHook = std::function<QCoro::Task<void>()>;

    explicit PushService(StandInCalls &calls) : m_calls(calls) { }
    const WakeHook &notificationWakeHook() const { return m_wakeHook; }
    void setNotificationWakeHook(WakeHook hook)
    {
        m_calls.record(QStringLiteral("PushService.setNotificationWakeHook"));
        m_wakeHook = std::move(hook);
    }
    void resync(NavigatorKey *navigatorKey = nullptr)
    {
        m_calls.record(navigatorKey ? QStringLiteral("PushService.resync(navigatorKey)")
                                    : QStringLiteral("PushService.resync"));
        // A call without a key keeps the earlier one, so it can be repeated without losing the
        // navigator.
        if (navigatorKey)
            m_key = navigatorKey;
    }
    NavigatorKey *navigatorKey() const { return m_key; }

private:
    StandInCalls &m_calls;
    WakeHook m_wakeHook;
    // Not owned: whoever passes the key keeps it alive while it can still be read here.
    NavigatorKey *m_key = nullptr;
};
