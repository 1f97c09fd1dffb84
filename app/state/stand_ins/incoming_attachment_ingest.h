#pragma once

#include "core/relay/relay_message.h"
#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QString>

enum class IncomingAttachmentIngestStatus { storedPartial, completed, retryableFailure, invalidPermanent };

struct IncomingAttachmentIngestResult
{
    IncomingAttachmentIngestStatus status = IncomingAttachmentIngestStatus::invalidPermanent;
    ChatMessagePtr message;
};

// Placeholder until received attachments are assembled: every chunk and
// manifest is refused for good, so the envelope is finished without a
// message.
class IncomingAttachmentIngest
{
public:
    QCoro::Task<IncomingAttachmentIngestResult> ingestChunk(RelayMessage message, QString chatId)
    {
        Q_UNUSED(message);
        Q_UNUSED(chatId);
        co_return IncomingAttachmentIngestResult{};
    }
    QCoro::Task<IncomingAttachmentIngestResult> ingestManifest(RelayMessage message, QString chatId)
    {
        Q_UNUSED(message);
        Q_UNUSED(chatId);
        co_return IncomingAttachmentIngestResult{};
    }
};
