#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the taskbar badge is fed: nothing is sent to the host.
class DesktopShellService
{
public:
    DesktopShellService() = delete;
    static QCoro::Task<void> init() { co_return; }
    static void dispose() { }
    static QCoro::Task<void> syncUnreadCount() { co_return; }
};
