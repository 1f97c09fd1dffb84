#pragma once

#include "core/oskel/oskel_models.h"
#include "core/value_notifier.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QList>

// The pending requests of one sending device: its address and how many of
// its envelopes wait, still encrypted.
struct OskelMessageRequest
{
    OskelAddress sender;
    int envelopeCount = 1;

    bool operator==(const OskelMessageRequest &other) const
    {
        return sender.userId == other.sender.userId && sender.deviceId == other.sender.deviceId
            && envelopeCount == other.envelopeCount;
    }
};

// Placeholder until envelopes from unapproved devices are staged: nothing is
// ever staged, so the list of requests stays empty, and a decline only
// announces itself (there is nothing of the device's to remove).
class OskelMessageRequests
{
public:
    explicit OskelMessageRequests(StandInCalls &calls) : m_calls(calls) { }

    ValueNotifier<QList<OskelMessageRequest>> &requestsNotifier() { return m_requests; }
    QList<OskelMessageRequest> requests() const { return m_requests.value(); }

    QCoro::Task<void> decline(OskelAddress localAddress, QString mailboxId, OskelAddress sender)
    {
        Q_UNUSED(localAddress);
        Q_UNUSED(mailboxId);
        Q_UNUSED(sender);
        m_calls.record(QStringLiteral("OskelMessageRequests.decline"));
        co_return;
    }

private:
    StandInCalls &m_calls;
    ValueNotifier<QList<OskelMessageRequest>> m_requests;
};
