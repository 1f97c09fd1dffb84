#pragma once

#include "core/relay/relay_message.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until profile photos are exchanged: there is nothing to sync,
// and no profile-photo message may leave.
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

    // Whether a relay message may still leave (the profile-photo gate):
    // every kind but "profile_photo" and "profile_photo_request", since no
    // photo is shared yet.
    bool permitsOutgoing(const RelayMessage &message) const { return !message.isProfileControl(); }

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
