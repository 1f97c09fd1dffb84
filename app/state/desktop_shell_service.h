#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the taskbar badge is fed: nothing is sent to the host.
class DesktopShellService
{
public:
    explicit DesktopShellService(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("DesktopShellService.init"));
        co_return;
    }
    void dispose()
    {
        m_calls.record(QStringLiteral("DesktopShellService.dispose"));
    }
    QCoro::Task<void> syncUnreadCount()
    {
        m_calls.record(QStringLiteral("DesktopShellService.syncUnreadCount"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
