#pragma once

#include "core/relay/relay_message.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until profile photos are exchanged: there is nothing to sync,
// and every outgoing relay message is let through.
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

    // Whether a queued relay message may still leave (the profile-photo gate).
    bool permitsOutgoing(const RelayMessage &) const { return true; }

    // A received "profile_photo" or "profile_photo_request": nothing is
    // stored or answered yet; the count is kept. The source device is its
    // user id and device id.
    QCoro::Task<void> receive(RelayMessage message, QString localUserId, QString sourceUserId, qint64 sourceDeviceId)
    {
        Q_UNUSED(message);
        Q_UNUSED(localUserId);
        Q_UNUSED(sourceUserId);
        Q_UNUSED(sourceDeviceId);
        ++m_received;
        co_return;
    }
    int receivedCount() const { return m_received; }

private:
    StandInCalls &m_calls;
    int m_received = 0;
};
