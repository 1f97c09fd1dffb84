#include "state/notification_delivery_journal.h"

#include "core/log.h"

QString NotificationDeliveryJournal::keyOf(const QString &envelopeId, const QString &mailboxId)
{
    // The mailbox id's length first keeps any two pairs of ids apart.
    const QString mailbox = mailboxId.trimmed();
    return QString::number(mailbox.size()) + QLatin1Char(':') + mailbox + envelopeId.trimmed();
}

QCoro::Task<bool> NotificationDeliveryJournal::recordFailure(QString envelopeId, QString mailboxId, bool permanent,
                                                             QString code)
{
    m_calls.record(QStringLiteral("NotificationDeliveryJournal.recordFailure"));
    Failures &entry = m_failures[keyOf(envelopeId, mailboxId)];
    entry.count = std::min(entry.count + 1, kMaxFailures);
    entry.reason = OskelLog::safe(code);
    if (entry.count >= (permanent ? kPermanentQuarantineAt : kQuarantineAt))
        entry.quarantined = true;
    co_return entry.quarantined;
}

int NotificationDeliveryJournal::failureCount(const QString &envelopeId, const QString &mailboxId) const
{
    return m_failures.value(keyOf(envelopeId, mailboxId)).count;
}

QString NotificationDeliveryJournal::lastFailureReason(const QString &envelopeId, const QString &mailboxId) const
{
    return m_failures.value(keyOf(envelopeId, mailboxId)).reason;
}
