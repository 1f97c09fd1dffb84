#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class ChatDraftStore;
class MessageStore;
class OutboxQueue;

// The text an own attachment message fails with when its preparation
// stopped after it was recorded but before it was queued.
inline const QString kAttachmentPreparationInterrupted =
    QStringLiteral("Attachment preparation was interrupted. Retry from the chat.");

// Marks the own attachment message `messageId` failed (retry count 0) when
// its preparation was cut off before the outbox took it: only while the
// chat's draft generation still equals `generation`, no outbox entry holds
// the message, and the message is neither failed, submitted, delivered nor
// read. Never fails.
QCoro::Task<void> markInterruptedAttachmentPreparation(ChatDraftStore &drafts, OutboxQueue &outbox, MessageStore &messages,
                                                       QString chatId, QString generation, QString messageId);
