#pragma once

#include "core/log.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <optional>

// The delivery and notification events that are counted.
enum class NotificationHealthEvent {
    relaySyncStarted,
    envelopeRetrieved,
    envelopeQuarantined,
    ackSucceeded,
    ackPending,
    messageStored,
    displayFailed,
    notificationSuppressed,
    displaySucceeded,
};

// Placeholder until the notification health counters are kept: init() loads
// nothing and always succeeds, so the start-up order stays whole; record()
// counts in memory only.
class NotificationHealth
{
public:
    explicit NotificationHealth(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("NotificationHealth.init"));
        co_return;
    }

    // Counts one event; the reason (a short code, reduced to a word) is kept
    // as the event's last.
    QCoro::Task<void> record(NotificationHealthEvent event, std::optional<QString> reason = std::nullopt)
    {
        ++m_counts[event];
        if (reason)
            m_lastReasons[event] = OskelLog::safe(*reason);
        co_return;
    }
    int count(NotificationHealthEvent event) const { return m_counts.value(event); }
    QString lastReason(NotificationHealthEvent event) const { return m_lastReasons.value(event); }

private:
    StandInCalls &m_calls;
    QHash<NotificationHealthEvent, int> m_counts;
    QHash<NotificationHealthEvent, QString> m_lastReasons;
};
