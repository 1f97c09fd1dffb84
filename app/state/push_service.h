#pragma once

#include <QCoro/QCoroTask>
#include <functional>

class NavigatorKey;

// Placeholder until notifications exist: keeps the wake hook and the
// navigator key; resync() starts nothing.
class PushService
{
public:
    PushService() = delete;
    using WakeHook = std::function<QCoro::Task<void>()>;
    static WakeHook &notificationWakeHook()
    {
        static WakeHook hook;
        return hook;
    }
    static void resync(NavigatorKey *navigatorKey = nullptr)
    {
        if (navigatorKey)
            keptKey() = navigatorKey;
    }

private:
    static NavigatorKey *&keptKey()
    {
        static NavigatorKey *key = nullptr;
        return key;
    }
};
