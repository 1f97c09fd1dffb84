#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the mailbox is polled: keeps only the initialised and
// active flags and the data-mutation suspension; no pass ever runs.
class OskelMailboxSyncService
{
public:
    explicit OskelMailboxSyncService(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.init"));
        m_initialized = true;
        m_active = true;
        co_return;
    }
    void pause()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.pause"));
        m_active = false;
    }
    void resume()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.resume"));
        if (m_initialized)
            m_active = true;
    }
    bool isInitialized() const { return m_initialized; }
    bool isActive() const { return m_active; }
    QCoro::Task<void> suspendAndDrain()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.suspendAndDrain"));
        m_suspended = true;
        co_return;
    }
    void releaseSyncSuspension(bool resumePolling)
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.releaseSyncSuspension"));
        m_suspended = false;
        if (resumePolling && m_initialized)
            m_active = true;
    }
    bool isSuspended() const { return m_suspended; }

private:
    StandInCalls &m_calls;
    bool m_initialized = false;
    bool m_active = false;
    bool m_suspended = false;
};
