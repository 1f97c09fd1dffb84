#pragma once

#include "core/relay/read_receipt_target.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <optional>

// Placeholder until deliveries are recorded: the journal holds no entry, so
// find() gives none for every envelope.
class NotificationDeliveryJournal
{
public:
    explicit NotificationDeliveryJournal(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<std::optional<DeliveryJournalEntry>> find(QString envelopeId, QString mailboxId)
    {
        Q_UNUSED(envelopeId);
        Q_UNUSED(mailboxId);
        m_calls.record(QStringLiteral("NotificationDeliveryJournal.find"));
        co_return std::nullopt;
    }

private:
    StandInCalls &m_calls;
};
