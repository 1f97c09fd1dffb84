#pragma once

#include "core/relay/read_receipt_target.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <optional>

// Placeholder until deliveries are recorded: the journal holds no entry, so
// find() gives none for every envelope. Failed deliveries are counted in
// memory per envelope and mailbox, so an envelope that keeps failing is
// quarantined (and may be acknowledged unread).
class NotificationDeliveryJournal
{
public:
    // A failure count never exceeds this.
    static constexpr int kMaxFailures = 100;
    // Failures after which an envelope is quarantined: a permanent failure
    // quarantines at the second, any other at the fifth.
    static constexpr int kPermanentQuarantineAt = 2;
    static constexpr int kQuarantineAt = 5;

    explicit NotificationDeliveryJournal(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<std::optional<DeliveryJournalEntry>> find(QString envelopeId, QString mailboxId)
    {
        Q_UNUSED(envelopeId);
        Q_UNUSED(mailboxId);
        m_calls.record(QStringLiteral("NotificationDeliveryJournal.find"));
        co_return std::nullopt;
    }

    // Counts one failed delivery of the envelope (`code` is the reason) and
    // says whether the envelope is now quarantined; it stays quarantined.
    QCoro::Task<bool> recordFailure(QString envelopeId, QString mailboxId, bool permanent, QString code);

    // The failures counted for the envelope, and the last reason (reduced to
    // a short word); 0 and "" when none.
    int failureCount(const QString &envelopeId, const QString &mailboxId) const;
    QString lastFailureReason(const QString &envelopeId, const QString &mailboxId) const;

private:
    struct Failures
    {
        int count = 0;
        bool quarantined = false;
        QString reason;
    };
    static QString keyOf(const QString &envelopeId, const QString &mailboxId);

    StandInCalls &m_calls;
    QHash<QString, Failures> m_failures;
};
