/*
 * Marks a message as failed when its attachment preparation stopped before queueing, after ruling
 * out a newer draft generation, an outbox entry holding it and any recorded delivery progress.
 */
#include "state/interrupted_attachment_preparation.h"

#include "core/normalized_id.h"
#include "models/chat_message.h"
#include "state/chat_draft_store.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"

QCoro::Task<void> markInterruptedAttachmentPreparation(ChatDraftStore &drafts, OutboxQueue &outbox, MessageStore &messages,
                                                       QString chatId, QString generation, QString messageId)
{
    const NormalizedId chat(chatId);
    if (drafts.generationFor(chat) != generation)
        co_return;
    try {
        const QList<OutboxEntry> entries = co_await outbox.loadAll();
        // The generation may have moved on while loadAll() was suspended, so the check before it
        // no longer counts.
        if (drafts.generationFor(chat) != generation)
            co_return;
        for (const OutboxEntry &entry : entries) {
            if (entry.chatId == chatId && entry.messageId == messageId)
                co_return;
        }
        const ChatMessagePtr message = messages.getMessage(chatId, messageId);
        // A message that already has an outcome keeps it; a missing one is left alone.
        if (!message || message->failedAt() || message->submittedAt() || message->deliveredAt() || message->readAt())
            co_return;
        co_await messages.markFailed(chatId, messageId, kAttachmentPreparationInterrupted, 0);
    } catch (...) {
        // Left as it is: a later retry or sweep finds it.
    }
}
