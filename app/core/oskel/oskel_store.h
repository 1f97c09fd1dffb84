#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QString>

class IdentityStore;
class Preferences;

// Placeholder until device registration exists: init() loads no registration,
// bootstrap() registers nothing and there is no device mailbox id. The local
// device id is the least that relay authentication needs: one per user,
// drawn on first request and kept in the preferences across runs.
class OskelStore
{
public:
    static constexpr const char *kDeviceIdsKey = "oskel_stand_in_local_device_ids_v1";
    // Device ids are drawn from 1 to 2,147,483,646 (the engine maps every
    // id in that range onto its own addresses).
    static constexpr qint64 kMaxDeviceId = 2147483646;

    OskelStore(StandInCalls &calls, Preferences &preferences, IdentityStore &identity)
        : m_calls(calls), m_preferences(preferences), m_identity(identity)
    {
    }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("OskelStore.init"));
        co_return;
    }
    QCoro::Task<void> bootstrap()
    {
        m_calls.record(QStringLiteral("OskelStore.bootstrap"));
        co_return;
    }
    QString deviceMailboxId() const { return QString(); }

    // The local user's device id, drawn (1 to kMaxDeviceId) and kept when
    // there is none. StateError without a local user.
    QCoro::Task<qint64> ensureLocalDeviceId();

private:
    StandInCalls &m_calls;
    Preferences &m_preferences;
    IdentityStore &m_identity;
};
