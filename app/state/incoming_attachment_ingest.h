#pragma once

#include "core/relay/relay_message.h"
#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class AttachmentAssembler;
class AttachmentTransferCoordinator;
class MediaCipher;
class MediaStorage;
class MessageStore;

// What became of one incoming manifest or chunk:
// - storedPartial: the piece is kept, the attachment is not complete yet;
// - completed: the attachment is (or already was) a chat message, carried;
// - retryableFailure: nothing final happened; deliver the envelope again;
// - invalidPermanent: refused for good, possibly with the placeholder or an
//   existing message.
// Every status but retryableFailure finishes the envelope.
enum class IncomingAttachmentIngestStatus { storedPartial, completed, retryableFailure, invalidPermanent };

struct IncomingAttachmentIngestResult
{
    IncomingAttachmentIngestStatus status = IncomingAttachmentIngestStatus::invalidPermanent;
    ChatMessagePtr message;

    static IncomingAttachmentIngestResult completed(ChatMessagePtr message)
    {
        return {IncomingAttachmentIngestStatus::completed, std::move(message)};
    }
    static IncomingAttachmentIngestResult invalidWithMessage(ChatMessagePtr message)
    {
        return {IncomingAttachmentIngestStatus::invalidPermanent, std::move(message)};
    }
    static IncomingAttachmentIngestResult of(IncomingAttachmentIngestStatus status) { return {status, nullptr}; }
};

// The receiving side of attachments sent as a manifest and chunks. Each
// payload is checked field by field and its piece handed to the assembler;
// once the manifest and every chunk are there, whichever came last, the
// envelope is assembled, checked against the manifest's size and digest,
// opened with the manifest's key, checked for what its type claims and kept
// as it came in the media store, and the chat message is stored. An
// attachment refused for good becomes the text "Attachment unavailable:
// rejected for safety."; media the user removed is not taken again.
//
// Work runs on the inbound transfer limiter. The message goes to the store
// with a save of its own, unless the caller commits a mailbox page: then it
// joins the page's changes in memory and the page's save writes it.
//
// One object per application context, on the event loop.
class IncomingAttachmentIngest
{
public:
    // How a stored message reaches storage.
    enum class Commit { saved, withPage };

    static constexpr int kFailuresTolerated = 2;
    static constexpr qint64 kEnvelopeOverhead = 33;

    IncomingAttachmentIngest(AttachmentAssembler &assembler, AttachmentTransferCoordinator &transfers,
                             MediaCipher &cipher, MediaStorage &media, MessageStore &messages);
    ~IncomingAttachmentIngest();
    IncomingAttachmentIngest(const IncomingAttachmentIngest &) = delete;
    IncomingAttachmentIngest &operator=(const IncomingAttachmentIngest &) = delete;

    // A message of kind attachment_manifest for the chat `chatId`.
    QCoro::Task<IncomingAttachmentIngestResult> ingestManifest(RelayMessage message, QString chatId,
                                                               Commit commit = Commit::saved);
    // A message of kind attachment_chunk for the chat `chatId`.
    QCoro::Task<IncomingAttachmentIngestResult> ingestChunk(RelayMessage message, QString chatId,
                                                            Commit commit = Commit::saved);

    static QString placeholderText();

    struct State;

private:
    std::shared_ptr<State> d;
};
