// One handler per kind of incoming message.

#include "core/oskel/oskel_incoming_handler.h"

#include "core/messages/message_edit_service.h"
#include "core/oskel/oskel_incoming_messages.h"
#include "core/oskel/oskel_mailbox_page_commit.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/message_store.h"
#include "state/incoming_attachment_ingest.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/profile_photo_sync_service.h"

namespace {

// Adds the message to the store in memory only; writing it is left to the page. The envelope id
// and the sender's message id both go along, and the chat id is the routed one, not
// message.chatId. The result may be null when the store does not take the message, which
// StoringHandler::commit() deals with.
ChatMessagePtr storeIncoming(MessageStore *messages, const OskelIncoming &incoming, const QString &chatId,
                             const QString &body, MessageDraft draft)
{
    const RelayMessage &message = incoming.message;
    return messages->addIncomingMessageUnsaved(chatId, message.senderId, body, message.createdAt,
                                               incoming.envelope.envelopeId, message.messageId, std::move(draft));
}

// Typing: finished at once, never stored.
class TypingHandler : public OskelIncomingHandler
{
public:
    // No flags, as a typing signal changes nothing the page would have to save.
    OskelPageStores stores() const override { return {}; }
    QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const override
    {
        // The ids go in as they arrived: typing is not routed to a local chat and does not pass
        // the replay guard, so a repeated signal is just finished again.
        page->finish(incoming.envelope.envelopeId, incoming.message.chatId, incoming.message.messageId,
                     incoming.envelope.source.userId);
        // Nothing is awaited here, so this statement is what makes the function a coroutine.
        co_return;
    }
};

// A profile photo or a request for one: guarded against replays per sender,
// outside any chat.
class ProfileControlHandler : public OskelIncomingHandler
{
public:
    // Names only the replay guard; what the photo service changes in receive() is not among the
    // page's stores.
    OskelPageStores stores() const override { return OskelPageStore::replay; }
    QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const override
    {
        const RelayMessage &message = incoming.message;
        const QString envelopeId = incoming.envelope.envelopeId;
        // Taken from the envelope's address, not from message.senderId, and used alike for the
        // scope, the replay guard, the photo service and the finish.
        const QString sourceUser = incoming.envelope.source.userId;
        const QString scope = OskelIncomingMessages::profileReplayScope(page->localUserId(), sourceUser);
        const std::optional<NormalizedId> messageId(NormalizedId(message.messageId));
        // The envelope is remembered only after receive() has returned. Should that throw, neither
        // remember() nor finish() is reached, so the envelope is not noted as handled.
        if (!co_await page->seen(scope, envelopeId, messageId, sourceUser)) {
            co_await page->services().profilePhotos->receive(message, page->localUserId(), sourceUser,
                                                             incoming.envelope.source.deviceId);
            page->remember(scope, envelopeId, messageId, sourceUser);
        }
        // Outside the condition on purpose: an envelope seen before is finished as well, only
        // without being applied a second time.
        page->finish(envelopeId, message.chatId, message.messageId, sourceUser);
    }
};

// An edit of the sender's own message.
class EditHandler : public OskelIncomingHandler
{
public:
    OskelPageStores stores() const override { return OskelPageStore::messages | OskelPageStore::replay; }
    QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const override
    {
        const RelayMessage &message = incoming.message;
        const QString envelopeId = incoming.envelope.envelopeId;
        const QString sourceUser = incoming.envelope.source.userId;
        // An edit counts only when the message names the same user as the envelope it came in.
        // Spaces around the ids are ignored but case is not: " ann" matches "ann", "Ann" does not.
        // A mismatch is finished before routing, so no message changes and nothing is remembered.
        if (message.senderId.trimmed() != sourceUser.trimmed()) {
            page->finish(envelopeId, message.chatId, message.messageId, sourceUser);
            co_return;
        }
        // Without a route the handler returns and calls no finish() itself; the other routed
        // handlers keep to the same rule, so what becomes of the envelope then rests with route().
        const std::optional<OskelMailboxPageCommit::Routed> routed = co_await page->route(incoming);
        if (!routed)
            co_return;
        // The editor is the envelope's user and the chat is the routed one. The edit is applied
        // before it is remembered, so a throw here leaves no replay entry for an edit that was not
        // made.
        co_await page->services().edits->applyIncoming(message, NormalizedId(sourceUser), NormalizedId(routed->chatId));
        page->remember(routed->scope, envelopeId, routed->replayKey, message.senderId);
        page->finish(envelopeId, routed->chatId, routed->messageKey, message.senderId);
    }
};

// A receipt or a reaction: applied to the message it names.
class MarkHandler : public OskelIncomingHandler
{
public:
    OskelPageStores stores() const override { return OskelPageStore::messages | OskelPageStore::replay; }
    QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const override
    {
        const std::optional<OskelMailboxPageCommit::Routed> routed = co_await page->route(incoming);
        if (!routed)
            co_return;
        // The one step in which receipts and reactions differ. Whether the store changed anything
        // is not asked, so a mark that changes nothing is still remembered and finished.
        apply(*page->services().messages, incoming.message, routed->chatId);
        page->remember(routed->scope, incoming.envelope.envelopeId, routed->replayKey, incoming.message.senderId);
        page->finish(incoming.envelope.envelopeId, routed->chatId, routed->messageKey, incoming.message.senderId);
        page->took(*routed);
    }

protected:
    // Runs between route() and remember(). It may change the store in memory only, and as it is no
    // coroutine it cannot wait for anything.
    virtual void apply(MessageStore &messages, const RelayMessage &message, const QString &chatId) const = 0;
};

// Passes on the routed chat id, because the store is searched under the local chat and not under
// the chat id the message carries.
class ReceiptHandler : public MarkHandler
{
    void apply(MessageStore &messages, const RelayMessage &message, const QString &chatId) const override
    {
        OskelIncomingMessages::applyReceiptUnsaved(messages, message, chatId);
    }
};

// Works as for receipts, but the reaction is also tied to message.senderId, which the store gets
// as the one reacting.
class ReactionHandler : public MarkHandler
{
    void apply(MessageStore &messages, const RelayMessage &message, const QString &chatId) const override
    {
        OskelIncomingMessages::applyReactionUnsaved(messages, message, chatId);
    }
};

// The kinds that store a message: the history, the replay guard and the
// unread counts. A message the store does not take ends its envelope here.
class StoringHandler : public OskelIncomingHandler
{
public:
    // Answered for the kind as a whole, before any message is looked at, so all three stores are
    // named even if the message is then not taken.
    OskelPageStores stores() const override
    {
        return OskelPageStore::messages | OskelPageStore::replay | OskelPageStore::unread;
    }

protected:
    // The shared last step of text and media. It takes its arguments by value, so they stay alive
    // in the coroutine however long the page's work is awaited.
    static QCoro::Task<void> commit(OskelMailboxPageCommit *page, OskelIncoming incoming,
                                    OskelMailboxPageCommit::Routed routed, ChatMessagePtr stored)
    {
        // With no stored message there is nothing to count as unread, so the envelope is finished
        // directly. For a stored one commitStored() takes over, and finish() must not be called
        // here as well.
        if (!stored) {
            page->finish(incoming.envelope.envelopeId, routed.chatId, routed.messageKey, incoming.message.senderId);
            page->took(routed);
            co_return;
        }
        co_await page->commitStored(std::move(incoming), routed, stored);
    }
};

// Text, stickers and kinds this version does not know (kept as text).
class ContentHandler : public StoringHandler
{
public:
    QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const override
    {
        const std::optional<OskelMailboxPageCommit::Routed> routed = co_await page->route(incoming);
        if (!routed)
            co_return;
        // The body is stored as it came. A kind without a handler of its own also gets here and
        // keeps the draft's default type.
        const ChatMessagePtr stored = storeIncoming(page->services().messages, incoming, routed->chatId,
                                                    incoming.message.body,
                                                    OskelIncomingMessages::contentDraftOf(incoming.message));
        // `incoming` is moved from only now, after storeIncoming() has read it.
        co_await commit(page, std::move(incoming), *routed, stored);
    }
};

// Voice notes and the chunks and manifests of attachments: the media is
// taken in first, then the message is stored like any other.
class MediaHandler : public StoringHandler
{
public:
    QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const override
    {
        // Routing comes before any media work, as both branches below need the local chat id.
        const std::optional<OskelMailboxPageCommit::Routed> routed = co_await page->route(incoming);
        if (!routed)
            co_return;
        const QString envelopeId = incoming.envelope.envelopeId;
        ChatMessagePtr stored;
        // of() sends only voice notes, chunks and manifests here, so whatever is not a voice note
        // is part of an attachment.
        if (incoming.message.as<RelayVoicePayload>()) {
            stored = co_await storeVoiceNote(page, incoming, routed->chatId);
        } else {
            const IncomingAttachmentIngestResult result = co_await ingestAttachment(page, incoming, routed->chatId);
            // Returns ahead of commit(), so the envelope is neither remembered nor finished and
            // can be tried again. Every other status goes on with result.message; if that is null,
            // commit() just finishes the envelope.
            if (result.status == IncomingAttachmentIngestStatus::retryableFailure) {
                co_await setAttachmentAside(page, envelopeId);
                co_return;
            }
            stored = result.message;
        }
        co_await commit(page, std::move(incoming), *routed, stored);
    }

private:
    // A voice note the ingest refuses is kept as a text saying so; one with
    // no audio at all as a text message.
    static QCoro::Task<ChatMessagePtr> storeVoiceNote(OskelMailboxPageCommit *page, OskelIncoming incoming,
                                                      QString chatId)
    {
        // Not null, since handle() has tested the payload's type. It points into this coroutine's
        // own copy of the message and so stays valid across the await below.
        const RelayVoicePayload *voice = incoming.message.as<RelayVoicePayload>();
        MessageStore *messages = page->services().messages;
        // Serves only the two text fallbacks; voiceDraftOf() builds its own draft, reply included.
        MessageDraft draft;
        draft.replyTo = OskelIncomingMessages::replyPreviewOf(incoming.message);
        if (voice->voiceB64.trimmed().isEmpty())
            co_return storeIncoming(messages, incoming, chatId, incoming.message.body, draft);
        const std::optional<IncomingVoiceNote> note = co_await page->services().voiceIngest->ingest(
            voice->voiceMime.value_or(QString()), voice->voiceB64, incoming.envelope.envelopeId);
        // A note without a file path counts as refused, because a voice message made from it would
        // have nothing to play.
        if (!note || note->filePath.trimmed().isEmpty())
            co_return storeIncoming(messages, incoming, chatId, OskelIncomingMessages::rejectedVoiceNoteText(), draft);
        co_return storeIncoming(messages, incoming, chatId, incoming.message.body,
                                OskelIncomingMessages::voiceDraftOf(incoming.message, *note));
    }

    static QCoro::Task<IncomingAttachmentIngestResult> ingestAttachment(OskelMailboxPageCommit *page,
                                                                        OskelIncoming incoming, QString chatId)
    {
        IncomingAttachmentIngest *ingest = page->services().attachmentIngest;
        // The message joins the page's changes; the page's save writes it.
        const auto commit = IncomingAttachmentIngest::Commit::withPage;
        // Tells just two kinds apart and takes everything but a chunk for a manifest, so it must
        // not be called for other messages.
        if (incoming.message.kind() == RelayKind::AttachmentChunk)
            co_return co_await ingest->ingestChunk(incoming.message, chatId, commit);
        co_return co_await ingest->ingestManifest(incoming.message, chatId, commit);
    }

    // An attachment that may come out right later is counted against its
    // envelope; once quarantined it is acknowledged, until then it stays.
    static QCoro::Task<void> setAttachmentAside(OskelMailboxPageCommit *page, QString envelopeId)
    {
        const QString reason = QStringLiteral("attachment_retryable");
        // The failure is recorded first, and the journal's answer picks the branch. Neither branch
        // calls remember(), so the replay guard does not learn of the envelope.
        if (co_await page->services().journal->recordFailure(envelopeId, page->mailboxId(), false, reason)) {
            co_await page->services().health->record(NotificationHealthEvent::envelopeQuarantined, reason);
            page->acknowledgeOnly(envelopeId);
        } else {
            page->leave();
        }
    }
};

// Joins the lambdas into one visitor by inheriting the call operator of each.
template<typename... Ts>
struct Overloaded : Ts...
{
    using Ts::operator()...;
};
// Lets Overloaded{...} work out its base types from the lambdas it is given.
template<typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

// A lambda naming the exact payload type wins over the generic one. A new payload type therefore
// compiles without a change here and is stored as content until it gets its own line.
const OskelIncomingHandler &OskelIncomingHandler::of(const RelayMessage &message)
{
    // The handlers have no fields, so one of each serves all pages, and the returned reference
    // stays valid while the program runs. Being static, they need no capture in the lambdas.
    static const TypingHandler typing;
    static const ProfileControlHandler profile;
    static const EditHandler edit;
    static const ReceiptHandler receipt;
    static const ReactionHandler reaction;
    static const ContentHandler content;
    static const MediaHandler media;
    // Call wakes will enter here with a handler of their own once the
    // payload carries them.
    return std::visit(
        Overloaded{
            [](const RelayTypingPayload &) -> const OskelIncomingHandler & { return typing; },
            [](const RelayProfilePhotoPayload &) -> const OskelIncomingHandler & { return profile; },
            [](const RelayProfilePhotoRequestPayload &) -> const OskelIncomingHandler & { return profile; },
            [](const RelayEditPayload &) -> const OskelIncomingHandler & { return edit; },
            [](const RelayReceiptPayload &) -> const OskelIncomingHandler & { return receipt; },
            [](const RelayReactionPayload &) -> const OskelIncomingHandler & { return reaction; },
            [](const RelayVoicePayload &) -> const OskelIncomingHandler & { return media; },
            [](const RelayAttachmentChunkPayload &) -> const OskelIncomingHandler & { return media; },
            [](const RelayAttachmentManifestPayload &) -> const OskelIncomingHandler & { return media; },
            [](const auto &) -> const OskelIncomingHandler & { return content; },
        },
        message.payload);
}
