#pragma once

#include "core/async/async.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the mailbox is polled: keeps only the initialised and
// active flags and the data-mutation suspension; no pass ever runs, and a
// user's refresh only announces itself.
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

    // The user's "Refresh messages": one at a time (a second caller waits
    // for the running one); nothing to do while not initialised, not active
    // or suspended.
    QCoro::Task<void> refreshForUser()
    {
        if (!m_initialized || !m_active || m_suspended)
            co_return;
        co_await m_userRefresh.run([this]() -> QCoro::Task<void> {
            m_calls.record(QStringLiteral("OskelMailboxSyncService.refreshForUser"));
            co_return;
        });
    }

private:
    StandInCalls &m_calls;
    bool m_initialized = false;
    bool m_active = false;
    bool m_suspended = false;
    SingleFlight<void> m_userRefresh;
};
