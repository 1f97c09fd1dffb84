/*
 * Picks the id a read receipt names by trying three sources in turn, asking the journal only when
 * the message has no protocol id.
 */
#include "core/relay/read_receipt_target.h"

QCoro::Task<QString> resolveReadReceiptMessageId(ChatMessagePtr message, QString mailboxId, DeliveryJournalFind find)
{
    const QString protocolId = message->protocolMessageId().value_or(QString()).trimmed();
    if (!protocolId.isEmpty())
        co_return protocolId;
    // An empty `find` is skipped, because calling an empty std::function throws.
    if (!mailboxId.trimmed().isEmpty() && find) {
        const std::optional<DeliveryJournalEntry> entry = co_await find(message->id(), mailboxId);
        if (entry && entry->stored && entry->chatId == message->chatId() && entry->senderId == message->senderId()
            && !entry->messageId.trimmed().isEmpty())
            co_return entry->messageId.trimmed();
    }
    co_return message->id();
}
