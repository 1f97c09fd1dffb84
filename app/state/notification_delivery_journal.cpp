/*
 * Tracks how far an envelope has come in one mailbox and how often its delivery has failed. The
 * marking methods set flags on an entry that is found or created by key, and makeReady() numbers
 * the entry once it is finished. pendingAckIds() turns flags and numbers into an ordered list, and
 * markAcknowledged() takes ids off it. Failures sit in a separate table under the same key;
 * quarantine links the two by making the entry ready as well.
 */
#include "state/notification_delivery_journal.h"

#include "core/log.h"

#include <algorithm>

QString NotificationDeliveryJournal::keyOf(const QString &envelopeId, const QString &mailboxId)
{
    // The mailbox id's length first keeps any two pairs of ids apart.
    const QString mailbox = mailboxId.trimmed();
    // Mailbox "ab" with envelope "c" gives "2:abc", while mailbox "a" with envelope "bc" gives
    // "1:abc".
    return QString::number(mailbox.size()) + QLatin1Char(':') + mailbox + envelopeId.trimmed();
}

NotificationDeliveryJournal::Entry &NotificationDeliveryJournal::entry(const QString &envelopeId,
                                                                       const QString &mailboxId)
{
    // Inserts a default entry when the key is new, so callers need no check first. The reference
    // points into the hash and must not be held across a later insertion, which may move the
    // entries.
    Entry &found = m_entries[keyOf(envelopeId, mailboxId)];
    found.envelopeId = envelopeId.trimmed();
    found.mailboxId = mailboxId.trimmed();
    return found;
}

void NotificationDeliveryJournal::makeReady(Entry &entry)
{
    // Only the first call gives a number, so finishing again keeps the envelope's place in the
    // queue. The first number is 1; 0 means not ready yet.
    if (!entry.record.readyToAcknowledge) {
        entry.record.readyToAcknowledge = true;
        entry.readySequence = ++m_readySequence;
    }
}

QCoro::Task<std::optional<DeliveryJournalEntry>> NotificationDeliveryJournal::find(QString envelopeId, QString mailboxId)
{
    m_calls.record(QStringLiteral("NotificationDeliveryJournal.find"));
    const auto found = m_entries.constFind(keyOf(envelopeId, mailboxId));
    if (found == m_entries.constEnd())
        co_return std::nullopt;
    co_return found->record;
}

QCoro::Task<DeliveryJournalEntry> NotificationDeliveryJournal::markFetched(QString envelopeId, QString mailboxId)
{
    // Progress already recorded for the envelope is kept; fetching it again resets no flag.
    DeliveryJournalEntry record = entry(envelopeId, mailboxId).record;
    co_return record;
}

QCoro::Task<void> NotificationDeliveryJournal::markStored(QString chatId, QString envelopeId, QString mailboxId,
                                                          QString messageId, QString senderId,
                                                          bool terminalWithoutNotification)
{
    Entry &found = entry(envelopeId, mailboxId);
    found.record.stored = true;
    found.record.chatId = chatId.trimmed();
    found.record.messageId = messageId.trimmed();
    found.record.senderId = senderId.trimmed();
    if (terminalWithoutNotification) {
        found.record.unreadCommitted = true;
        found.record.notificationCommitted = true;
        found.record.notificationSuppressed = true;
        makeReady(found);
    }
    co_return;
}

QCoro::Task<void> NotificationDeliveryJournal::markUnreadCommitted(QString envelopeId, QString mailboxId, bool notify)
{
    Entry &found = entry(envelopeId, mailboxId);
    found.record.unreadCommitted = true;
    // Declining the notification does not finish the envelope: it becomes ready only through
    // markNotificationCommitted(), which also overwrites this flag.
    found.record.notificationSuppressed = !notify;
    co_return;
}

QCoro::Task<void> NotificationDeliveryJournal::markNotificationCommitted(QString envelopeId, QString mailboxId,
                                                                         bool suppressed)
{
    Entry &found = entry(envelopeId, mailboxId);
    found.record.notificationCommitted = true;
    found.record.notificationSuppressed = suppressed;
    makeReady(found);
    co_return;
}

QCoro::Task<void> NotificationDeliveryJournal::markAcknowledged(QStringList envelopeIds, QString mailboxId)
{
    for (const QString &id : envelopeIds) {
        Entry &found = entry(id, mailboxId);
        found.record.acknowledged = true;
    }
    co_return;
}

QCoro::Task<QStringList> NotificationDeliveryJournal::pendingAckIds(QString mailboxId)
{
    const QString mailbox = mailboxId.trimmed();
    QList<const Entry *> ready;
    for (const Entry &found : std::as_const(m_entries)) {
        if (found.mailboxId == mailbox && found.record.readyToAcknowledge && !found.record.acknowledged)
            ready.append(&found);
    }
    // A hash iterates in no useful order, so the ready numbers restore the order of finishing. The
    // pointers stay valid because nothing is inserted into m_entries before the ids are copied
    // out.
    std::sort(ready.begin(), ready.end(), [](const Entry *a, const Entry *b) { return a->readySequence < b->readySequence; });
    QStringList ids;
    for (const Entry *found : ready)
        ids.append(found->envelopeId);
    co_return ids;
}

QCoro::Task<bool> NotificationDeliveryJournal::recordFailure(QString envelopeId, QString mailboxId, bool permanent,
                                                             QString code)
{
    m_calls.record(QStringLiteral("NotificationDeliveryJournal.recordFailure"));
    Failures &failures = m_failures[keyOf(envelopeId, mailboxId)];
    failures.count = std::min(failures.count + 1, kMaxFailures);
    failures.reason = OskelLog::safe(code);
    // Permanent and other failures share one count, and the limit follows the current failure: one
    // ordinary failure and then a permanent one makes 2 and quarantines. A later ordinary failure,
    // count 3, is below 5 but leaves the flag set.
    if (failures.count >= (permanent ? kPermanentQuarantineAt : kQuarantineAt))
        failures.quarantined = true;
    // Creates the entry if the envelope was never marked, so that pendingAckIds() can list it.
    if (failures.quarantined)
        makeReady(entry(envelopeId, mailboxId));
    co_return failures.quarantined;
}

int NotificationDeliveryJournal::failureCount(const QString &envelopeId, const QString &mailboxId) const
{
    // value() gives a default record for an unknown key and, unlike operator[], adds nothing to
    // the table.
    return m_failures.value(keyOf(envelopeId, mailboxId)).count;
}

QString NotificationDeliveryJournal::lastFailureReason(const QString &envelopeId, const QString &mailboxId) const
{
    return m_failures.value(keyOf(envelopeId, mailboxId)).reason;
}
