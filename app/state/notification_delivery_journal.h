#pragma once

#include "core/relay/read_receipt_target.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QStringList>
#include <optional>

// Placeholder until deliveries are journalled on disk: the entries of
// envelopes (keyed by envelope id and mailbox id) live in memory for the
// run. An entry follows an envelope from its fetch through the store, the
// unread count and the notification to its acknowledgement; failed
// deliveries are counted per envelope, so an envelope that keeps failing is
// quarantined (and then ready to acknowledge unread).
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

    QCoro::Task<std::optional<DeliveryJournalEntry>> find(QString envelopeId, QString mailboxId);
    // Creates or refreshes the entry as fetched.
    QCoro::Task<DeliveryJournalEntry> markFetched(QString envelopeId, QString mailboxId);
    // Records the stored message; `terminalWithoutNotification` also marks
    // the unread and notification steps done and the envelope ready to
    // acknowledge.
    QCoro::Task<void> markStored(QString chatId, QString envelopeId, QString mailboxId, QString messageId,
                                 QString senderId, bool terminalWithoutNotification = false);
    QCoro::Task<void> markUnreadCommitted(QString envelopeId, QString mailboxId, bool notify);
    // Also makes the envelope ready to acknowledge.
    QCoro::Task<void> markNotificationCommitted(QString envelopeId, QString mailboxId, bool suppressed);
    QCoro::Task<void> markAcknowledged(QStringList envelopeIds, QString mailboxId);
    // The envelopes of the mailbox that are finished and not acknowledged,
    // in the order they became ready.
    QCoro::Task<QStringList> pendingAckIds(QString mailboxId);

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
    struct Entry
    {
        QString envelopeId;
        QString mailboxId;
        DeliveryJournalEntry record;
        quint64 readySequence = 0;
    };
    static QString keyOf(const QString &envelopeId, const QString &mailboxId);
    Entry &entry(const QString &envelopeId, const QString &mailboxId);
    void makeReady(Entry &entry);

    StandInCalls &m_calls;
    QHash<QString, Failures> m_failures;
    QHash<QString, Entry> m_entries;
    quint64 m_readySequence = 0;
};
