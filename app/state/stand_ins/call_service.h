#pragma once

#include "state/stand_ins/stand_in_calls.h"

class NavigatorKey;

// Placeholder until calls exist: keeps the navigator key it is given and
// records the calls asked for.
class CallService
{
public:
    explicit CallService(StandInCalls &calls) : m_calls(calls) { }
    void init(NavigatorKey *key)
    {
        m_calls.record(QStringLiteral("CallService.init"));
        m_key = key;
    }
    void detachForeground(NavigatorKey *key)
    {
        m_calls.record(QStringLiteral("CallService.detachForeground"));
        if (m_key == key)
            m_key = nullptr;
    }
    NavigatorKey *navigatorKey() const { return m_key; }
    // Calls do not exist yet: the request is only recorded
    // ("CallService.startOutgoingCall <contact id>").
    void startOutgoingCall(const QString &contactId, const QString &displayName)
    {
        Q_UNUSED(displayName);
        m_calls.record(QStringLiteral("CallService.startOutgoingCall ") + contactId);
    }

private:
    StandInCalls &m_calls;
    NavigatorKey *m_key = nullptr;
};
