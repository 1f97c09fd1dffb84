#pragma once

#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// What the read-receipt target reads from the notification delivery
// journal's entry of one envelope.
struct DeliveryJournalEntry
{
    bool stored = false;      // the envelope's message was stored
    QString chatId;
    QString senderId;
    QString messageId;        // the payload's message id, recorded when stored
    // The delivery steps after the store: the unread count, the notification
    // (shown or suppressed), and the acknowledgement to the relay.
    bool unreadCommitted = false;
    bool notificationSuppressed = false;
    bool notificationCommitted = false;
    bool readyToAcknowledge = false;
    bool acknowledged = false;
};

// The delivery journal's lookup by envelope id and mailbox id; none when the
// envelope has no entry. A failure to read the journal propagates.
using DeliveryJournalFind =
    std::function<QCoro::Task<std::optional<DeliveryJournalEntry>>(QString envelopeId, QString mailboxId)>;

// The message id a read receipt for `message` must name: its trimmed
// protocol id when it has one; else, with a mailbox id, the payload's id that
// the journal recorded when this message (stored under its envelope id) came
// from that mailbox, when the entry is marked stored and names the message's
// chat and sender; else the message's own id.
QCoro::Task<QString> resolveReadReceiptMessageId(ChatMessagePtr message, QString mailboxId, DeliveryJournalFind find);
