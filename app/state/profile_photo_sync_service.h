#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until profile photos are exchanged: there is nothing to sync.
class ProfilePhotoSyncService
{
public:
    explicit ProfilePhotoSyncService(StandInCalls &calls) : m_calls(calls) { }
    void init()
    {
        m_calls.record(QStringLiteral("ProfilePhotoSyncService.init"));
    }
    void refresh()
    {
        m_calls.record(QStringLiteral("ProfilePhotoSyncService.refresh"));
    }
    QCoro::Task<void> suspendAndDrain()
    {
        m_calls.record(QStringLiteral("ProfilePhotoSyncService.suspendAndDrain"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
