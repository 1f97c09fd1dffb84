#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QString>

// Placeholder until push messaging is tracked: keeps the ready flag and the
// status text it is given.
class PushRuntimeStore
{
public:
    explicit PushRuntimeStore(StandInCalls &calls) : m_calls(calls) { }
    void setFirebaseReady(const QString &status)
    {
        m_calls.record(QStringLiteral("PushRuntimeStore.setFirebaseReady"));
        m_ready = false;
        m_status = status;
    }
    bool firebaseReady() const { return m_ready; }
    QString firebaseStatus() const { return m_status; }

private:
    StandInCalls &m_calls;
    bool m_ready = false;
    QString m_status;
};
