// The page pass of the mailbox sync service, the commit of a stored
// incoming message and its delivered receipt.

#include "core/oskel/oskel_mailbox_sync_service.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/messages/message_edit_service.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_direct_thread_routing.h"
#include "core/oskel/oskel_mailbox_sync_state.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_session_recovery.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/oskel_verified_device.h"
#include "core/relay/relay_auth_errors.h"
#include "core/relay/relay_client.h"
#include "core/security/replay_protection_store.h"
#include "core/store/preferences_write_group.h"
#include "features/identity/identity_store.h"
#include "models/message_reply_preview.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/stand_ins/incoming_attachment_ingest.h"
#include "state/stand_ins/incoming_voice_note_ingest.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/profile_photo_sync_service.h"
#include "state/stand_ins/push_service.h"

#include <QRegularExpression>
#include <QTimer>
#include <chrono>

namespace {

const QString kTag = QStringLiteral("OskelSync");

// Floors toward minus infinity, where plain integer division would round negative values toward
// zero: 1500 micros give 1, and -1500 give -((1500 + 999) / 1000) = -2, not -1. Both signatureOf
// overloads build their time part from it, so times within the same millisecond compare equal
// there.
QString millisText(const Timestamp &at)
{
    const qint64 micros = at.micros();
    // Whole milliseconds, rounded down.
    const qint64 millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    return QString::number(millis);
}

// A blank type counts as "text", so a message that leaves its type out and one that names "text"
// get the same part in a signature.
QString typeOrText(const QString &type)
{
    const QString trimmed = type.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("text") : trimmed;
}

// Line breaks and tabs are whitespace too, so a body of several lines becomes one line of preview:
// "a\n\n b " turns into "a b". A body of whitespace alone ends up empty and gives the fixed text
// instead. The expression is static, so it is compiled once.
QString collapsedBody(const QString &body)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString text = body;
    text.replace(space, QStringLiteral(" "));
    text = text.trimmed();
    return text.isEmpty() ? QStringLiteral("New message") : text;
}

// The MIME type decides before the name does: "IMAGE/PNG" is lowered and gives "Photo" whatever
// the file is called. The file name shows just for other or absent types, and a blank name gives
// "Attachment".
QString attachmentPreview(const std::optional<QString> &mime, const std::optional<QString> &name)
{
    const QString type = mime.value_or(QString()).trimmed().toLower();
    if (type.startsWith(QLatin1String("image/")))
        return QStringLiteral("Photo");
    if (type.startsWith(QLatin1String("video/")))
        return QStringLiteral("Video");
    const QString trimmed = name.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Attachment") : trimmed;
}

// Device 2 of user "u1" gives "u1:2". The held devices of a page, the sent receipts, the ready
// sessions and the running session set-ups are all looked up by this text, so a change of its form
// has to reach them together.
QString peerKey(const OskelAddress &peer)
{
    return peer.userId + QLatin1Char(':') + QString::number(peer.deviceId);
}

// How long the page pass holds the event loop before it gives the loop a
// turn (well under a frame).
constexpr auto kPageSliceTime = std::chrono::milliseconds(8);

// A zero timer fires when control is back in the event loop, so whatever awaits this resumes after
// the loop has had a turn. Other code may run in between: state read before the call can have
// changed after it.
QCoro::Task<void> yieldToEventLoop()
{
    Completer<void> turn;
    QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
    co_await turn.future();
}

// No engine, or an engine that could not open its protected state: the
// envelope was never looked at, so the pass ends with nothing acknowledged.
bool passesEngineAbsence(const QString &code)
{
    // The codes are compared exactly. The page pass treats a bridge error with any other code as a
    // failure of the page and rethrows it, so a new code for an absent engine has to be added here
    // to get the milder ending.
    return code == QLatin1String("UNIMPLEMENTED") || code == QLatin1String("oskel_storage_unavailable");
}

// Absent and empty text become the same, which is what the signatures and previews built on this
// rely on.
QString opt(const std::optional<QString> &text)
{
    return text.value_or(QString());
}

// The caller picks the number that means "absent". The signatures use 0 for durations and sizes
// but -1 for the chunk index, where 0 is a real value: a missing index gives "-1" and the first
// chunk "0".
QString optNumber(const std::optional<qint64> &value, qint64 absent)
{
    return QString::number(value.value_or(absent));
}

// A reply needs both the id and the sender of the message it answers; with either one blank the
// message is taken as no reply at all. A missing type falls back to "text", and the preview may
// stay empty.
std::optional<MessageReplyPreview> replyPreviewOf(const RelayMessage &message)
{
    const QString id = opt(message.replyToMessageId).trimmed();
    const QString sender = opt(message.replyToSenderId).trimmed();
    if (id.isEmpty() || sender.isEmpty())
        return std::nullopt;
    return MessageReplyPreview(id, sender, typeOrText(opt(message.replyToType)), opt(message.replyToPreview).trimmed());
}

// Returns the fields that chunk and manifest payloads have in common, or null for any other
// payload. The callers here use the pointer while the message itself is still in scope and do not
// keep it.
const RelayAttachmentFields *attachmentOf(const RelayMessage &message)
{
    if (const auto *chunk = message.as<RelayAttachmentChunkPayload>())
        return chunk;
    return message.as<RelayAttachmentManifestPayload>();
}

} // namespace

// Texts.

QString OskelMailboxSyncService::desktopPreviewForMessage(const RelayMessage &message)
{
    // The kind is read from the trimmed, lowered text of the message. An attachment kind whose
    // payload is of another type has no fields to show, and the two empty values then give
    // "Attachment".
    switch (relayKindFromText(message.kindText().trimmed().toLower())) {
    case RelayKind::Voice:
        return QStringLiteral("Voice note");
    case RelayKind::Sticker:
        return QStringLiteral("Sticker");
    case RelayKind::AttachmentChunk:
    case RelayKind::AttachmentManifest:
        if (const RelayAttachmentFields *attachment = attachmentOf(message))
            return attachmentPreview(attachment->attachmentMime, attachment->attachmentName);
        return attachmentPreview(std::nullopt, std::nullopt);
    default:
        return collapsedBody(message.body);
    }
}

// The counterpart of desktopPreviewForMessage for a row already in the store. The page pass uses
// it when it has no decrypted message at hand, or when the row was edited and no longer shows what
// the message said.
QString OskelMailboxSyncService::previewForStoredMessage(const ChatMessage &message)
{
    if (message.isVoiceNote())
        return QStringLiteral("Voice note");
    if (message.isSticker())
        return QStringLiteral("Sticker");
    if (message.isAttachment())
        return attachmentPreview(message.attachmentMime(), message.attachmentName());
    return collapsedBody(message.body());
}

// The first title that is not blank wins: the one handed in, then the chat's own, then the fixed
// name. prepareReconcile passes an empty title on purpose of this order, so its notifications
// carry the chat's title.
QString OskelMailboxSyncService::notificationTitle(const QString &chatId, const QString &title) const
{
    if (!title.trimmed().isEmpty())
        return title.trimmed();
    if (const ChatThreadPtr chat = m_services.chats->getChat(NormalizedId(chatId))) {
        if (!chat->title().trimmed().isEmpty())
            return chat->title().trimmed();
    }
    return QStringLiteral("The Oskel");
}

// An empty sender and the word "local" count as this device's own user; sendDeliveredReceipt puts
// the same word in a receipt when there is no user id. The page pass sends no delivered receipt
// for messages of such senders.
bool OskelMailboxSyncService::isSelfSender(const QString &senderId) const
{
    const QString sender = senderId.trimmed();
    if (sender.isEmpty() || sender == QLatin1String("local"))
        return true;
    QString own;
    try {
        own = m_services.identity->publicId().trimmed();
    } catch (const StateError &) {
        // With no identity to compare with, a named sender counts as somebody else, so a receipt
        // can still go out for the message.
        return false;
    }
    return !own.isEmpty() && sender == own;
}

// The id depends on its inputs alone, with no clock or random part: a second attempt for the same
// chat, device and message carries the same id as the first. The result is "rcpt_" followed by the
// 64 hex digits of the hash.
QString OskelMailboxSyncService::receiptId(const QString &chatId, const QString &localUserId, const OskelAddress &peer,
                                           const QString &messageKey)
{
    const QString text = QStringLiteral("receipt|delivered|") + chatId + QLatin1Char('|') + localUserId.trimmed()
        + QLatin1Char('|') + peer.userId + QLatin1Char('|') + QString::number(peer.deviceId) + QLatin1Char('|')
        + messageKey;
    return QStringLiteral("rcpt_") + Bytes::sha256Hex(text.toUtf8());
}

// The parts and their number differ from those of the RelayMessage overload below, so a signature
// made here is comparable with others made here and not with the ones the page pass collects.
// Kinds that do not apply leave an empty part, which keeps the later parts in their places.
QString OskelMailboxSyncService::signatureOf(const ChatMessage &message)
{
    const QString sticker = message.isSticker()
        ? opt(message.stickerPackId()) + QLatin1Char('|') + opt(message.stickerId()) + QLatin1Char('|')
            + opt(message.stickerVariant())
        : QString();
    const QString attachment = message.isAttachment()
        ? opt(message.attachmentId()) + QLatin1Char('|') + opt(message.attachmentName()) + QLatin1Char('|')
            + optNumber(message.attachmentSize(), 0)
        : QString();
    return QStringList{message.chatId(),
                       message.senderId(),
                       millisText(message.createdAt()),
                       typeOrText(message.type()),
                       optNumber(message.voiceDurationMs(), 0),
                       sticker,
                       attachment,
                       message.body()}
        .join(QLatin1Char('|'));
}

// The message's own id and the envelope id are left out, so the same content arriving under two
// ids on one page gives one signature, provided its creation time falls in the same millisecond.
// Chunks of one attachment stay apart by their index: chunks 0 and 1 differ in that part even when
// the rest is equal. Voice data enters by its length, not its content.
QString OskelMailboxSyncService::signatureOf(const RelayMessage &message, const QString &chatId)
{
    const auto *voice = message.as<RelayVoicePayload>();
    const auto *sticker = message.as<RelayStickerPayload>();
    const RelayAttachmentFields *attachment = attachmentOf(message);
    const auto *chunk = message.as<RelayAttachmentChunkPayload>();
    const auto *manifest = message.as<RelayAttachmentManifestPayload>();
    const auto *receipt = message.as<RelayReceiptPayload>();
    const auto *reaction = message.as<RelayReactionPayload>();
    return QStringList{chatId.trimmed(),
                       message.senderId,
                       millisText(message.createdAt),
                       typeOrText(message.kindText()),
                       optNumber(voice ? voice->voiceDurationMs : std::nullopt, 0),
                       QString::number(voice ? voice->voiceB64.size() : 0),
                       sticker ? sticker->stickerPackId : QString(),
                       sticker ? sticker->stickerId : QString(),
                       sticker ? opt(sticker->stickerVariant) : QString(),
                       attachment ? attachment->attachmentId : QString(),
                       optNumber(chunk ? std::optional(chunk->attachmentChunkIndex) : std::nullopt, -1),
                       optNumber(attachment ? attachment->attachmentChunkCount : std::nullopt, -1),
                       manifest ? manifest->attachmentHash : QString(),
                       manifest ? opt(manifest->attachmentKeyB64) : QString(),
                       receipt ? QString(receiptKindText(receipt->kind)) : QString(),
                       receipt ? receipt->messageId : QString(),
                       opt(message.replyToMessageId),
                       opt(message.replyToSenderId),
                       opt(message.replyToPreview),
                       reaction ? reaction->targetMessageId : QString(),
                       reaction ? reaction->emoji : QString(),
                       reaction ? QString(reactionActionText(reaction->action)) : QString(),
                       message.body}
        .join(QLatin1Char('|'));
}

// The page pass.

QCoro::Task<OskelMailboxPageResult>
OskelMailboxSyncService::pollMailboxPage(bool headless, std::optional<LocalPage> localPage)
{
    // The pass goes through fixed stages: registration, acknowledgements left over, the fetch,
    // admission with the decrypts started, the taking of the decrypted messages, the saves, the
    // journal marks and last the acknowledgements. The copy of the shared pointer keeps the state
    // alive across every suspension in between.
    const std::shared_ptr<State> state = d;
    NotificationDeliveryJournal &journal = *m_services.journal;
    NotificationHealth &health = *m_services.health;
    MessageStore &messages = *m_services.messages;
    ReplayProtectionStore &replay = *m_services.replay;
    // A local page holds envelopes this device kept earlier. Such a pass skips the old
    // acknowledgements, the fetch and admission, and at its end removes the envelopes from the
    // local store they came from instead of acknowledging them to the relay.
    const bool acceptedPass = localPage.has_value();

    // A headless pass does not try to register. It goes by the address and mailbox that are
    // already there, and without them it ends just below as a transient failure.
    if (!headless) {
        if (m_collaborators.ensureReady)
            co_await m_collaborators.ensureReady();
        else
            co_await m_services.registration->ensureReady(m_services.bridge);
    }
    const std::optional<OskelAddress> localOrNone = localAddress();
    const QString mailboxId = deviceMailboxId();
    // Not registered: the relay was not reached (or refused the device for
    // now), so the next try backs off like any transient failure instead of
    // coming back every 2 s.
    if (!localOrNone || mailboxId.isEmpty())
        co_return OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::transientTransport, std::nullopt};
    const OskelAddress local = *localOrNone;

    // The lambda is itself a coroutine and reaches the service through its closure, so the closure
    // must outlive each task it returns. It does because every call is awaited right away while
    // this local still exists. The arguments are taken by value for the same reason.
    auto ack = [this](QString mailbox, QStringList ids) -> QCoro::Task<bool> {
        if (m_collaborators.ackMailbox)
            co_return co_await m_collaborators.ackMailbox(std::move(mailbox), std::move(ids));
        co_return (co_await m_services.relay->ackMailbox(std::move(mailbox), std::move(ids))).ok();
    };

    bool clean = true;
    if (!acceptedPass) {
        // Acknowledgements an earlier pass could not deliver go first, ahead of the fetch, so that
        // the relay can let go of those envelopes before it is asked for a page.
        const QStringList pending = co_await journal.pendingAckIds(mailboxId);
        if (!pending.isEmpty()) {
            // The journal is marked after the relay has confirmed, so a stop between the two
            // merely repeats the acknowledgement. A refusal does not end the pass: the fetch still
            // runs, and the result just comes back as not clean.
            if (co_await ack(mailboxId, pending)) {
                co_await journal.markAcknowledged(pending, mailboxId);
                co_await health.record(NotificationHealthEvent::ackSucceeded);
            } else {
                co_await health.record(NotificationHealthEvent::ackPending);
                clean = false;
            }
        }
    }

    QList<OskelInboundEnvelope> page;
    OskelMailboxSyncFailureKind kind = OskelMailboxSyncFailureKind::none;
    if (acceptedPass) {
        page = localPage->envelopes;
    } else {
        OskelMailboxFetch fetch;
        std::optional<OskelMailboxPageResult> failed;
        // Three known failures become results with no envelopes and a kind of their own, and the
        // transient one also carries the relay's wait time. Other exceptions leave the pass. No
        // envelope has been taken yet, so there is nothing to undo.
        try {
            if (m_collaborators.fetchMailbox)
                fetch = co_await m_collaborators.fetchMailbox(mailboxId, kPageLimit);
            else
                fetch = co_await m_services.relay->fetchMailbox(mailboxId, kPageLimit);
        } catch (const RelayEnrollmentRejected &) {
            failed = OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::enrollmentRejected, std::nullopt};
        } catch (const OskelMailboxTransientFailure &error) {
            failed = OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::transientTransport,
                                            error.retryAfterMs};
        } catch (const OskelMailboxPermanentFailure &) {
            failed = OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::permanentTransport, std::nullopt};
        }
        if (failed)
            co_return *failed;
        page = fetch.envelopes;
        // Envelopes counted as dropped are not in the list. What did arrive is taken as usual, but
        // the result says partialPage and not clean, so the caller can tell the page from a
        // complete one.
        if (fetch.droppedCount > 0) {
            clean = false;
            kind = OskelMailboxSyncFailureKind::partialPage;
        }
    }
    // Counted before any work, so the result reports the size of the page and not how many of its
    // envelopes were finished. It stays the same when the engine turns out to be missing halfway.
    const int onPage = int(page.size());
    if (page.isEmpty()) {
        state->suppressReceipts = false;
        co_return OskelMailboxPageResult{clean, 0, kind, std::nullopt};
    }

    // The working sets of this pass.
    const auto pageStarted = std::chrono::steady_clock::now();
    // One set of pins serves the whole page. The receipts started below share ownership of it, so
    // it can outlive this coroutine until the last of them ends. It is null when there is no trust
    // service.
    const std::shared_ptr<OskelChatTrust::PinPass> pins =
        m_services.chatTrust ? m_services.chatTrust->openPinPass() : nullptr;
    // The signatures of what this page took, so that a copy later on the
    // same page is not taken twice. Earlier passes are found through the
    // message store's index by id.
    QSet<QString> signatures;
    // The pass gives the event loop its turn whenever it has held it for a
    // slice, here and in the rounds below.
    auto lastYield = std::chrono::steady_clock::now();
    QString localUserId;
    // The id serves to build the scope of profile messages. When the identity cannot be read, the
    // user of the registered address takes its place.
    try {
        localUserId = m_services.identity->publicId().trimmed();
    } catch (const StateError &) {
        localUserId = local.userId;
    }

    // The page is committed as a group: every envelope is taken through
    // admission, decryption, the checks and the changes of the stores in
    // memory first; then each store touched is saved once; only then are the
    // journal marks made, the delivered receipts started and the envelopes
    // acknowledged. A failed save fails the whole page: nothing of it is
    // acknowledged and the next pass takes it again.
    QList<PageStep> steps;
    // Where the steps of the envelope at hand go (see the two rounds below).
    QList<PageStep> *into = &steps;
    QList<ReplayProtectionStore::Processed> remembered;
    // What the replay guard will remember once the page is saved, so that a
    // repeat on the same page is caught before then.
    QSet<QString> rememberedKeys;
    // Records an envelope twice over: in the list the replay guard saves with the page, and as
    // keys that rememberedOnPage can look up before that save. The message key is added just when
    // both message and sender are known, since a blank id would make unrelated messages look like
    // repeats.
    const auto remember = [&](const QString &scope, const QString &envelopeId,
                              const std::optional<NormalizedId> &messageId, const QString &senderId) {
        const NormalizedId sender(senderId);
        remembered.append(ReplayProtectionStore::Processed{NormalizedId(scope), NormalizedId(envelopeId), messageId,
                                                           std::optional<NormalizedId>(sender)});
        rememberedKeys.insert(ReplayProtectionStore::envelopeKey(NormalizedId(scope), NormalizedId(envelopeId)));
        const QString &message = messageId.value_or(NormalizedId());
        if (!message.isEmpty() && !static_cast<const QString &>(sender).isEmpty())
            rememberedKeys.insert(ReplayProtectionStore::messageKey(NormalizedId(scope), sender, message));
    };
    // Either key is enough. A message sent again in a new envelope is caught by its message key,
    // and an envelope without a message id by its envelope key. The test for blank ids has to
    // match the one in remember, or the two would disagree on what was recorded.
    const auto rememberedOnPage = [&](const QString &scope, const QString &envelopeId,
                                      const std::optional<NormalizedId> &messageId, const QString &senderId) {
        const NormalizedId sender(senderId);
        if (rememberedKeys.contains(ReplayProtectionStore::envelopeKey(NormalizedId(scope), NormalizedId(envelopeId))))
            return true;
        const QString &message = messageId.value_or(NormalizedId());
        return !message.isEmpty() && !static_cast<const QString &>(sender).isEmpty()
            && rememberedKeys.contains(ReplayProtectionStore::messageKey(NormalizedId(scope), sender, message));
    };
    // Queues the step and writes nothing. The journal mark is made in the loop after the saves, so
    // a failed save leaves no envelope marked as finished. The step goes wherever `into` points at
    // that moment.
    const auto terminal = [&](const QString &envelopeId, const QString &chatId, const QString &messageId,
                              const QString &senderId) {
        PageStep step;
        step.kind = PageStep::Kind::terminal;
        step.envelopeId = envelopeId;
        step.chatId = chatId;
        step.messageId = messageId;
        step.senderId = senderId;
        into->append(step);
    };
    // For envelopes that are kept elsewhere on this device or are given up on. No stored mark is
    // made for them in the journal, as no message came of them on this page.
    const auto acknowledgeOnly = [&](const QString &envelopeId) {
        PageStep step;
        step.kind = PageStep::Kind::acknowledge;
        step.envelopeId = envelopeId;
        into->append(step);
    };

    // The devices with envelopes held past the request limits: their later
    // envelopes are held behind those, never staged ahead of them.
    QSet<QString> heldDevices;
    // Loaded once before the first round; the round adds a device to the set when it holds one of
    // its envelopes. Local pages leave it empty because they skip admission.
    if (!acceptedPass && m_held) {
        for (const OskelInboundEnvelope &envelope : co_await m_held->entries(local, mailboxId))
            heldDevices.insert(peerKey(envelope.source));
    }

    // No engine, or an engine that could not open its state: what the page
    // did so far is still saved and committed, but nothing of it is
    // acknowledged.
    bool engineMissing = false;
    // Kept here instead of being thrown on the spot, because decrypts of other envelopes may still
    // be under way and are waited for first. C++ does not allow an await inside a catch block.
    std::exception_ptr decodeFailure;
    // Two rounds. The first takes each envelope in page order through
    // admission and starts the decrypt of each one to decrypt once its
    // checks before the engine are done, so that the engine's requests are
    // sent in page order (and so in order per sender device) while several
    // are in flight. The second takes the decrypted envelopes through, in
    // page order. The steps of each envelope are kept in its own slot.
    struct Slot
    {
        QList<PageStep> steps;
        std::optional<SharedFuture<OskelDeliveryDecodeResult>> decoding;
    };
    // Sized for the whole page up front and not resized later. `into` points at the steps inside
    // an element, and a list that grew could move its elements and leave that pointer hanging.
    QList<Slot> pageSlots(page.size());
    // Counts the envelopes that got through the first round completely. If the engine is missing
    // at index 2 of five envelopes, the loop stops with the count at 2, and the second round looks
    // at indexes 0 and 1 at most.
    qsizetype admitted = 0;
    for (; admitted < page.size(); ++admitted) {
        if (std::chrono::steady_clock::now() - lastYield > kPageSliceTime) {
            co_await yieldToEventLoop();
            lastYield = std::chrono::steady_clock::now();
        }
        const OskelInboundEnvelope &envelope = page.at(admitted);
        // Steps queued during admission land in the envelope's own slot, because envelopes ahead
        // of it may still be waiting for their decrypt. The second round joins the slots in page
        // order.
        into = &pageSlots[admitted].steps;
        const QString envelopeId = envelope.envelopeId;
        // Read ahead of markFetched, so that it shows what earlier work left in the journal and
        // not the mark this pass is about to make.
        const std::optional<DeliveryJournalEntry> before = co_await journal.find(envelopeId, mailboxId);
        co_await journal.markFetched(envelopeId, mailboxId);
        co_await health.record(NotificationHealthEvent::envelopeRetrieved);

        // Stored by an earlier pass (or earlier on this page).
        if (const ChatMessagePtr stored = messages.getMessageById(envelopeId)) {
            // Rows are looked up by envelope id. With no earlier journal entry there is no
            // half-done commit to resume, so the envelope is simply finished. With one, an earlier
            // pass may have stopped between storing the row and notifying, and prepareReconcile
            // picks up what is left.
            if (!before) {
                terminal(envelopeId, stored->chatId(), stored->id(), stored->senderId());
            } else {
                PageStep step = co_await prepareReconcile(envelopeId, mailboxId, stored);
                into->append(step);
            }
            continue;
        }

        // Admission: envelopes of devices not approved wait as requests;
        // those the requests cannot take are held here, so that nothing
        // behind them on the relay waits.
        if (!acceptedPass) {
            const QString device = peerKey(envelope.source);
            RequestAdmission admission = RequestAdmission::wait;
            // For a device with held envelopes the request store is merely asked, and nothing is
            // staged. Staging this one would put it ahead of the older ones still in the hold.
            if (heldDevices.contains(device))
                admission = co_await m_services.requests->admissionOf(local, mailboxId, envelope);
            else
                admission = co_await stageRequest(local, mailboxId, envelope);
            // Both answers settle the envelope for the relay: it is in the request store or it was
            // declined. The acknowledgement still waits for the page's saves like the others.
            if (admission == RequestAdmission::saved || admission == RequestAdmission::declined) {
                acknowledgeOnly(envelopeId);
                continue;
            }
            if (admission == RequestAdmission::wait) {
                // The starting value covers the case without a hold store, where the envelope is
                // acknowledged and counted as quarantined. Of the outcomes, held and dropped both
                // end with an acknowledgement and go on to the next envelope; the remaining one
                // falls through to the decrypt.
                OskelHeldEnvelopes::Outcome outcome = OskelHeldEnvelopes::Outcome::dropped;
                if (m_held)
                    outcome = co_await m_held->hold(local, mailboxId, envelope);
                if (outcome == OskelHeldEnvelopes::Outcome::held) {
                    heldDevices.insert(device);
                    acknowledgeOnly(envelopeId);
                    continue;
                }
                if (outcome == OskelHeldEnvelopes::Outcome::dropped) {
                    OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("request envelope dropped"),
                                    QStringLiteral("hold_full"));
                    co_await health.record(NotificationHealthEvent::envelopeQuarantined,
                                           QStringLiteral("request_hold_full"));
                    acknowledgeOnly(envelopeId);
                    continue;
                }
                // Approved meanwhile: decrypted like any envelope of an
                // approved device.
            }
        }

        // Decryption, started.
        try {
            // Awaits the checks and the start of the decrypt, not its result. The future stays in
            // the slot for the second round, so this loop can start the next envelope's decrypt
            // while this one still runs.
            pageSlots[admitted].decoding = co_await beginDecode(envelope, local, mailboxId);
        } catch (const OskelBridgeError &error) {
            if (!passesEngineAbsence(error.bridgeCode())) {
                decodeFailure = std::current_exception();
                break;
            }
            engineMissing = true;
        } catch (const CancelledError &) {
            engineMissing = true;
        }
        // This envelope and those behind it get no steps, so they are not acknowledged and the
        // next pass meets them again.
        if (engineMissing)
            break;
    }

    // A failure kept in the first round skips this one altogether, since it will be rethrown
    // before anything is saved.
    for (qsizetype index = 0; index < admitted && !decodeFailure; ++index) {
        if (std::chrono::steady_clock::now() - lastYield > kPageSliceTime) {
            co_await yieldToEventLoop();
            lastYield = std::chrono::steady_clock::now();
        }
        const OskelInboundEnvelope &envelope = page.at(index);
        const QString envelopeId = envelope.envelopeId;
        into = &steps;
        // Steps made at admission join the list here, at the envelope's place on the page. If
        // envelope 0 needs a decrypt and envelope 1 was just acknowledged, the list still holds
        // the step of 0 first.
        steps.append(pageSlots.at(index).steps);
        if (!pageSlots.at(index).decoding)
            continue;
        OskelDeliveryDecodeResult decoded;
        try {
            SharedFuture<OskelDeliveryDecodeResult> decoding = *pageSlots.at(index).decoding;
            decoded = co_await decoding;
        } catch (const OskelBridgeError &error) {
            if (!passesEngineAbsence(error.bridgeCode())) {
                decodeFailure = std::current_exception();
                break;
            }
            engineMissing = true;
        } catch (const CancelledError &) {
            // The engine's request was cut off: the envelope stays for the
            // next pass, as when there is no engine.
            engineMissing = true;
        }
        if (engineMissing)
            break;
        // A quarantined envelope is acknowledged so that it does not come back on each fetch. One
        // that gave no message without being quarantined stays where it is for another try, and
        // the pass reports itself as not clean.
        if (!decoded.message) {
            if (decoded.quarantined)
                acknowledgeOnly(envelopeId);
            else
                clean = false;
            continue;
        }
        const RelayMessage message = *decoded.message;
        const RelayKind kind = message.kind();
        // The user in the envelope's address, as opposed to message.senderId, which is part of the
        // decrypted content. The checks on edits and profile messages go by this one.
        const QString sourceUser = envelope.source.userId;

        // A typing message changes no store here and gets no replay entry; its envelope is just
        // finished.
        if (kind == RelayKind::Typing) {
            terminal(envelopeId, message.chatId, message.messageId, sourceUser);
            continue;
        }
        // Profile messages have a scope of their own, such as "profile:u1:u2" for local user u1
        // and sender u2, because they belong to a pair of users and not to a chat. They are
        // remembered after receive has returned, so one that throws is not taken for a repeat next
        // time.
        if (message.isProfileControl()) {
            const QString scope = QStringLiteral("profile:") + localUserId + QLatin1Char(':') + sourceUser;
            const std::optional<NormalizedId> messageId(message.messageId);
            if (!rememberedOnPage(scope, envelopeId, messageId, sourceUser)
                && !co_await replay.hasSeen(NormalizedId(scope), NormalizedId(envelopeId), NormalizedId(message.messageId), NormalizedId(sourceUser))) {
                co_await m_services.profilePhotos->receive(message, localUserId, sourceUser, envelope.source.deviceId);
                remember(scope, envelopeId, messageId, sourceUser);
            }
            terminal(envelopeId, message.chatId, message.messageId, sourceUser);
            continue;
        }
        // An edit that names another user than the envelope's is not applied. Its envelope is
        // finished all the same, so that it does not return with the next page.
        if (kind == RelayKind::MessageEdit && message.senderId.trimmed() != sourceUser.trimmed()) {
            terminal(envelopeId, message.chatId, message.messageId, sourceUser);
            continue;
        }

        // Resolved before the checks below, as both the signature and the replay scope are built
        // on the chat it names. Going by message.chatId there could file copies of one message
        // under different chats.
        const QString chatId = co_await m_services.routing->resolveIncomingOskelChatId(
            message.directPeerId.value_or(QString()), message.chatId, message.chatId, message.senderId,
            message.senderName, envelope.source, sourceUser);
        const QString signature = signatureOf(message, chatId);
        // Catches the same content arriving twice on one page under different ids, which the
        // replay keys would miss.
        if (signatures.contains(signature)) {
            terminal(envelopeId, chatId, message.messageId, message.senderId);
            continue;
        }
        const QString messageKey = message.messageId.trimmed();
        const QString scope = QStringLiteral("oskel:") + chatId;
        // A blank message id becomes none, so the replay check goes by the envelope id alone
        // instead of matching on an empty key.
        const std::optional<NormalizedId> replayKey =
            messageKey.isEmpty() ? std::nullopt : std::optional<NormalizedId>(messageKey);
        // The page's own keys are asked first because the replay guard does not know them until
        // the saves. A hit there also spares the lookup in the store.
        if (rememberedOnPage(scope, envelopeId, replayKey, message.senderId)
            || co_await replay.hasSeen(NormalizedId(scope), NormalizedId(envelopeId), replayKey, NormalizedId(message.senderId))) {
            terminal(envelopeId, chatId, messageKey, message.senderId);
            continue;
        }

        // An edit changes an existing message, so it brings no unread count, notification or
        // delivered receipt. Whatever applyIncoming decided, the envelope is remembered and
        // finished once the call returns.
        if (kind == RelayKind::MessageEdit) {
            co_await m_services.edits->applyIncoming(message, NormalizedId(sourceUser), NormalizedId(chatId));
            remember(scope, envelopeId, replayKey, message.senderId);
            terminal(envelopeId, chatId, messageKey, message.senderId);
            continue;
        }
        // Receipts and reactions change the message store in memory, and the group save below
        // writes the changes. Their envelopes are acknowledged after that save, so a failed one
        // brings them back.
        if (kind == RelayKind::Receipt || kind == RelayKind::Reaction) {
            if (const auto *receipt = message.as<RelayReceiptPayload>())
                messages.applyReceiptUnsaved(chatId, receipt->kind, receipt->messageId.trimmed(), message.createdAt);
            else if (const auto *reaction = message.as<RelayReactionPayload>())
                messages.applyReactionUnsaved(reaction->action, chatId, reaction->emoji.trimmed(),
                                              reaction->targetMessageId.trimmed(), message.createdAt,
                                              message.senderId);
            remember(scope, envelopeId, replayKey, message.senderId);
            terminal(envelopeId, chatId, messageKey, message.senderId);
            signatures.insert(signature);
            continue;
        }

        // Content.
        MessageDraft draft;
        // Set ahead of the branches so that voice, sticker and text rows all carry the reply. The
        // attachment branch does not use the draft: the ingest gets the message itself.
        draft.replyTo = replyPreviewOf(message);
        ChatMessagePtr stored;
        std::optional<IncomingAttachmentIngestStatus> attachmentStatus;
        // A voice payload without any audio does not enter this branch. It falls through to the
        // last one and is stored with its body like a text message.
        if (const auto *voice = message.as<RelayVoicePayload>(); voice && !voice->voiceB64.trimmed().isEmpty()) {
            const std::optional<IncomingVoiceNote> note = co_await m_services.voiceIngest->ingest(
                opt(voice->voiceMime), voice->voiceB64, envelopeId);
            if (note && !note->filePath.trimmed().isEmpty()) {
                draft.type = QStringLiteral("voice");
                draft.voicePath = note->filePath;
                draft.voiceMime = note->mimeType;
                draft.voiceDurationMs = voice->voiceDurationMs;
                draft.voiceWaveform = voice->voiceWaveform();
                stored = messages.addIncomingMessageUnsaved(chatId, message.senderId, message.body, message.createdAt,
                                                            envelopeId, message.messageId, draft);
            } else {
                // A note the ingest turned down still gets a row, with a fixed text in place of
                // the audio and no voice fields in the draft. The chat then shows that something
                // came, and the envelope takes the normal way to its commit.
                stored = messages.addIncomingMessageUnsaved(
                    chatId, message.senderId, QStringLiteral("Voice note unavailable: rejected for safety."),
                    message.createdAt, envelopeId, message.messageId, draft);
            }
        } else if (const auto *sticker = message.as<RelayStickerPayload>()) {
            draft.type = QStringLiteral("sticker");
            draft.stickerPackId = sticker->stickerPackId;
            draft.stickerId = sticker->stickerId;
            draft.stickerVariant = sticker->stickerVariant;
            stored = messages.addIncomingMessageUnsaved(chatId, message.senderId, message.body, message.createdAt,
                                                        envelopeId, message.messageId, draft);
        } else if (kind == RelayKind::AttachmentChunk || kind == RelayKind::AttachmentManifest) {
            // The ingest makes the row itself, if it makes one. The status is kept apart because a
            // missing row has two meanings below: try again later, or done with nothing to show.
            const IncomingAttachmentIngestResult result = kind == RelayKind::AttachmentChunk
                ? co_await m_services.attachmentIngest->ingestChunk(message, chatId)
                : co_await m_services.attachmentIngest->ingestManifest(message, chatId);
            attachmentStatus = result.status;
            stored = result.message;
        } else {
            stored = messages.addIncomingMessageUnsaved(chatId, message.senderId, message.body, message.createdAt,
                                                        envelopeId, message.messageId, draft);
        }

        // recordFailure answers whether the envelope is now to be given up on. If so it is
        // acknowledged and counted as quarantined; if not it stays for the next pass. It enters
        // neither the replay list nor the signatures, as that would make the next try look like a
        // repeat.
        if (attachmentStatus == IncomingAttachmentIngestStatus::retryableFailure) {
            if (co_await journal.recordFailure(envelopeId, mailboxId, false, QStringLiteral("attachment_retryable"))) {
                co_await health.record(NotificationHealthEvent::envelopeQuarantined,
                                       QStringLiteral("attachment_retryable"));
                acknowledgeOnly(envelopeId);
            } else {
                clean = false;
            }
            continue;
        }
        // Nothing to count, announce or answer, so the envelope is finished as it stands. The
        // signature keeps a copy later on this page from being taken again.
        if (!stored) {
            terminal(envelopeId, chatId, messageKey, message.senderId);
            signatures.insert(signature);
            continue;
        }
        remember(scope, envelopeId, replayKey, message.senderId);
        const QString title = notificationTitle(chatId, message.senderName);
        // A row that has been edited may show a newer text than this message carries, so the
        // preview then comes from the row.
        const QString preview =
            stored->editedAt() ? previewForStoredMessage(*stored) : desktopPreviewForMessage(message);
        // The unread store, the journal and the receipt need a key that is not blank, so the
        // envelope id fills in for a missing message id.
        const QString commitKey = messageKey.isEmpty() ? envelopeId : messageKey;
        PageStep step = co_await prepareCommit(preview, envelopeId, mailboxId, stored, title, commitKey);
        // Set here and not in prepareCommit, which prepareReconcile shares: a row left by an
        // earlier pass is not announced to the observer again.
        step.observe = true;
        // No receipt goes to one's own messages. While receipts are suppressed, messages of a
        // fetched page get none either, but those of a local page still do.
        if (!isSelfSender(message.senderId) && (acceptedPass || !state->suppressReceipts)) {
            step.receiptTo = envelope.source;
            step.receiptChatId = chatId;
        }
        steps.append(step);
        signatures.insert(signature);
    }

    // Decrypts still under way when the page stopped early end before the
    // page does; their envelopes stay for the next pass.
    for (const Slot &slot : std::as_const(pageSlots)) {
        // Covers envelopes the second round never reached. The empty catch drops the outcome on
        // purpose: these envelopes have no commit step, so neither a result nor an error changes
        // what the page does with them.
        if (slot.decoding && !slot.decoding->isDone()) {
            SharedFuture<OskelDeliveryDecodeResult> decoding = *slot.decoding;
            try {
                co_await decoding;
            } catch (...) {
            }
        }
    }
    // Thrown ahead of the saves, so no journal mark of a finished envelope and no acknowledgement
    // is made for this page. Changes already made in memory stay there until a later save writes
    // them.
    if (decodeFailure)
        std::rethrow_exception(decodeFailure);

    // One confirmed save of each store the page touched (and of any change
    // an earlier failed save left in memory only).
    PageTimings timings;
    auto lap = std::chrono::steady_clock::now();
    // Returns the time since the previous call and starts the next lap at the same instant, so the
    // laps leave no gap. Calls 10, 25 and 40 ms after the start give 10, 15 and 15 ms.
    const auto takeLap = [&lap]() {
        const auto at = std::chrono::steady_clock::now();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at - std::exchange(lap, at));
    };
    timings.envelopes = std::chrono::duration_cast<std::chrono::nanoseconds>(lap - pageStarted);
    // The three stores share the preferences file: one write of it for all.
    const QStringList pageKeys = MessageStore::preferenceKeys()
                                 << ReplayProtectionStore::preferenceKey() << ChatUnreadStore::preferenceKey();
    // The lambda takes its locals by reference, which holds because the group is awaited here.
    // pageKeys has to name the entries of the stores saved inside, so the two change together. An
    // exception from it leaves the pass before the first step below runs.
    co_await PreferencesWriteGroup::run(messages.preferences(), pageKeys, [&]() -> QCoro::Task<void> {
        co_await messages.saveUnsaved();
        co_await replay.rememberAll(remembered);
        co_await m_services.unread->saveUnsaved();
    });
    timings.saves = takeLap();

    // The journal marks and the delivered receipts, in page order.
    QStringList processed;
    // An envelope reaches `processed` through its step alone. One that was left for the next pass
    // has none, so it cannot be acknowledged by accident.
    for (const PageStep &step : std::as_const(steps)) {
        switch (step.kind) {
        case PageStep::Kind::acknowledge:
            processed.append(step.envelopeId);
            break;
        case PageStep::Kind::terminal:
            co_await journal.markStored(step.chatId, step.envelopeId, mailboxId, step.messageId, step.senderId, true);
            processed.append(step.envelopeId);
            break;
        case PageStep::Kind::commit:
            // Called once the row is saved but before the notification, so the observer hears of
            // the message even when showing the notification fails.
            if (step.observe && state->storedObserver)
                state->storedObserver(step.message);
            // False means the notification could not be shown. The envelope is then not
            // acknowledged; the next pass finds its row by envelope id and its entry in the
            // journal, and tries the rest again through prepareReconcile.
            if (co_await finishCommit(step, mailboxId)) {
                if (step.receiptTo) {
                    // Started and not awaited, so a slow peer does not hold up the page. A receipt
                    // still running is put in the shared state, which keeps track of it after this
                    // coroutine has ended.
                    SharedFuture<void> receipt = Async::share(
                        sendDeliveredReceipt(step.messageKey, step.receiptChatId, *step.receiptTo, pins));
                    if (!receipt.isDone())
                        state->receipts.append(receipt);
                }
                processed.append(step.envelopeId);
            } else {
                clean = false;
            }
            break;
        }
    }
    timings.commits = takeLap();
    // The steps above are saved and marked, but their envelopes are not acknowledged and arrive
    // again. They are then recognised by their stored row or the replay guard. The early return
    // also leaves the suppression of receipts as it was.
    if (engineMissing) {
        if (state->timingObserver)
            state->timingObserver(timings);
        co_return OskelMailboxPageResult{false, onPage, OskelMailboxSyncFailureKind::none, std::nullopt};
    }

    if (!processed.isEmpty()) {
        // These envelopes left the relay when they were staged or held, so finishing them means
        // removing them from that local store. The held flag tells which of the two stores the
        // page came from.
        if (acceptedPass) {
            if (localPage->held)
                co_await m_held->remove(local, mailboxId, processed);
            else
                co_await m_services.requests->remove(local, mailboxId, processed);
            co_await journal.markAcknowledged(processed, mailboxId);
            co_await health.record(NotificationHealthEvent::ackSucceeded);
        } else if (co_await ack(mailboxId, processed)) {
            co_await journal.markAcknowledged(processed, mailboxId);
            co_await health.record(NotificationHealthEvent::ackSucceeded);
        } else {
            // The work is done and saved; just the relay has not confirmed it. The ids stay
            // without an acknowledged mark, and the next fetched pass begins by asking the journal
            // for what is still pending.
            co_await health.record(NotificationHealthEvent::ackPending);
            clean = false;
        }
    }
    timings.acknowledgement = takeLap();
    if (state->timingObserver)
        state->timingObserver(timings);
    // Only a fetched page ends the suppression: the accepted requests, taken
    // first, would otherwise let the start's first page send receipts.
    if (!acceptedPass)
        state->suppressReceipts = false;
    co_return OskelMailboxPageResult{clean, onPage, kind, std::nullopt};
}

// The commit of a stored message, in two halves around the page's saves:
// the unread count in memory first, then the journal's steps and the
// notification.

QCoro::Task<OskelMailboxSyncService::PageStep>
OskelMailboxSyncService::prepareCommit(QString preview, QString envelopeId, QString mailboxId, ChatMessagePtr message,
                                       QString title, QString messageKey)
{
    // Runs before the page's saves, so it changes the unread count in memory and merely reads the
    // journal. What it decides travels in the step to finishCommit, which makes the marks once the
    // count is on disk.
    ChatUnreadStore &unread = *m_services.unread;
    const QString chatId = message->chatId();
    PageStep step;
    step.kind = PageStep::Kind::commit;
    step.envelopeId = envelopeId;
    step.message = message;
    step.preview = preview;
    step.title = title;
    step.messageKey = messageKey;

    const std::optional<DeliveryJournalEntry> before = co_await m_services.journal->find(envelopeId, mailboxId);
    if (!before || !before->unreadCommitted) {
        // The count may have been saved by a pass that stopped before its journal mark. It is then
        // not raised again, so a chat with one unread message stays at 1, and a notification is
        // still due if the chat has unread messages. Otherwise the store counts the message now
        // and its answer decides on the notification.
        if (unread.hasRecordedIncomingMessage(NormalizedId(chatId), NormalizedId(envelopeId), NormalizedId(messageKey)))
            step.notify = unread.unreadForChat(NormalizedId(chatId)) > 0;
        else
            step.notify = unread.recordIncomingMessageUnsaved(NormalizedId(chatId), NormalizedId(envelopeId), NormalizedId(messageKey), NormalizedId(message->senderId()));
        // Tells finishCommit to write the unread mark. The mark has to wait for the save: made
        // now, it could outlast a count that was lost.
        step.unreadCounted = true;
    } else {
        // The count was committed earlier, so it is left alone and the choice recorded then holds:
        // a notification the journal shows as suppressed is not brought back.
        step.notify = !before->notificationSuppressed;
    }
    co_return step;
}

QCoro::Task<bool> OskelMailboxSyncService::finishCommit(PageStep step, QString mailboxId)
{
    // Goes through the stored, unread and notification marks in that order. Each one is written
    // when its part is done, so a commit that was cut off resumes after its last mark instead of
    // counting or notifying twice.
    NotificationDeliveryJournal &journal = *m_services.journal;
    NotificationHealth &health = *m_services.health;
    ChatUnreadStore &unread = *m_services.unread;
    const ChatMessagePtr message = step.message;
    const QString chatId = message->chatId();
    const QString envelopeId = step.envelopeId;

    co_await journal.markStored(chatId, envelopeId, mailboxId, step.messageKey, message->senderId());
    co_await health.record(NotificationHealthEvent::messageStored);
    // Written just when the unread step ran with this page. The notify choice goes in with it, so
    // that a later pass can follow the same decision.
    if (step.unreadCounted)
        co_await journal.markUnreadCommitted(envelopeId, mailboxId, step.notify);

    // Read afresh after the marks above. If an earlier pass already settled the notification, the
    // display is skipped and the commit counts as complete.
    const std::optional<DeliveryJournalEntry> now = co_await journal.find(envelopeId, mailboxId);
    if (!now || !now->notificationCommitted) {
        NotificationDisplayOutcome outcome = NotificationDisplayOutcome::suppressed;
        // The unread count is looked at again because the chat may have been read since
        // prepareCommit ran. With nothing unread the outcome stays suppressed.
        if (step.notify && unread.unreadForChat(NormalizedId(chatId)) >= 1)
            outcome = co_await m_services.push->showDesktopMessageNotification(step.preview, chatId,
                                                                             message->senderId(), chatId, step.title);
        // Returns without the notification mark, which is what makes the next pass try the display
        // again. The stored and unread marks stay, so the retry does not count the message a
        // second time.
        if (outcome == NotificationDisplayOutcome::failed) {
            co_await health.record(NotificationHealthEvent::displayFailed);
            co_return false;
        }
        const bool suppressed = outcome == NotificationDisplayOutcome::suppressed;
        // A suppressed notification is settled just like a shown one, so it does not pop up on a
        // later pass.
        co_await journal.markNotificationCommitted(envelopeId, mailboxId, suppressed);
        co_await health.record(suppressed ? NotificationHealthEvent::notificationSuppressed
                                          : NotificationHealthEvent::displaySucceeded);
    }
    co_return true;
}

QCoro::Task<OskelMailboxSyncService::PageStep>
OskelMailboxSyncService::prepareReconcile(QString envelopeId, QString mailboxId, ChatMessagePtr message)
{
    NotificationDeliveryJournal *journal = m_services.journal;
    // The row was found by its envelope id, while the unread store and the journal also go by the
    // message key, so that key is worked out first from the row and the journal. The lambda holds
    // the journal pointer by value and does not depend on this frame.
    const QString key = co_await resolveReadReceiptMessageId(
        message, mailboxId, [journal](QString envelope, QString mailbox) { return journal->find(envelope, mailbox); });
    const QString title = notificationTitle(message->chatId(), QString());
    // The envelope is not decrypted again on this way, so the preview has to come from the row.
    // The step keeps its defaults for the observer and the receipt, and neither is triggered.
    const QString preview = previewForStoredMessage(*message);
    co_return co_await prepareCommit(preview, envelopeId, mailboxId, message, title, key);
}

// Delivered receipts.

QCoro::Task<void> OskelMailboxSyncService::sendDeliveredReceipt(QString messageKey, QString chatId, OskelAddress peer,
                                                               std::shared_ptr<OskelChatTrust::PinPass> pins)
{
    // The receipt belongs to the pass that stored the message: it uses the
    // pins of that pass until it ends.
    Q_UNUSED(pins);
    // The page does not wait for this coroutine, so it works on arguments taken by value and on
    // its own share of the state.
    const std::shared_ptr<State> state = d;
    const std::optional<OskelAddress> local = localAddress();
    const QString key = messageKey.trimmed();
    if (!local || key.isEmpty())
        co_return;
    // For example "u2:1|m7" for message m7 and device 1 of user u2. The device is part of it, so a
    // receipt sent to one device of a user does not stand for another.
    const QString dedupe = peerKey(peer) + QLatin1Char('|') + key;
    if (state->sentReceipts.contains(dedupe))
        co_return;
    const QString localUserId = local->userId.trimmed();
    const QString id = receiptId(chatId, localUserId, peer, key);
    const ChatThreadPtr chat = m_services.chats->getChat(NormalizedId(chatId));
    // The chat has to exist and still allow this peer at the moment of sending; otherwise the
    // receipt is dropped without a log line.
    if (!chat || !co_await m_services.chatTrust->allowsPeer(chat, localUserId, peer.userId))
        co_return;
    const bool direct = chat->contactId().has_value();

    RelayMessage receipt;
    receipt.body = QString();
    receipt.chatId = chatId;
    receipt.createdAt = now().toLocal();
    if (direct)
        receipt.directPeerId = peer.userId.trimmed();
    receipt.messageId = id;
    // The same word isSelfSender accepts as this device's own user.
    receipt.senderId = localUserId.isEmpty() ? QStringLiteral("local") : localUserId;
    try {
        // The name is optional: without an identity the receipt goes out with the field left as it
        // is.
        receipt.senderName = m_services.identity->identity().displayName;
    } catch (const StateError &) {
    }
    receipt.payload = RelayReceiptPayload{ReceiptKind::Delivered, key};

    // From the encoding on, an error ends in a debug line and does not leave the coroutine, since
    // the message itself is already stored. The kind is noted first and logged once after the try
    // block.
    enum class Failure { none, platform, unexpected } failure = Failure::none;
    try {
        const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(receipt);
        const std::optional<OskelCiphertext> ciphertext = co_await encryptForPeer(direct, *local, peer, payload);
        if (!ciphertext)
            co_return;
        const QList<OskelOutboundEnvelope> envelopes{OskelOutboundEnvelope{peer, *ciphertext}};
        std::optional<OskelSendResult> result;
        if (m_collaborators.sendMessages)
            result = co_await m_collaborators.sendMessages(id, envelopes, *local);
        else
            result = (co_await m_services.relay->sendMessages(id, envelopes, *local)).toOptional();
        // Recorded just when the relay accepted something, so a failed receipt can be sent again.
        // The set is checked a second time because another receipt for the same message may have
        // finished during the awaits. A second entry in the order list would outlive its partner
        // in the set.
        if (result && result->ok && !result->accepted.isEmpty() && !state->sentReceipts.contains(dedupe)) {
            state->sentReceipts.insert(dedupe);
            state->sentReceiptOrder.append(dedupe);
            // The oldest entry leaves both the list and the set, which keeps the two the same
            // size. A message whose entry has gone could be answered again, under the same receipt
            // id.
            while (state->sentReceiptOrder.size() > kMaxSentReceipts)
                state->sentReceipts.remove(state->sentReceiptOrder.takeFirst());
        }
    } catch (const OskelBridgeError &error) {
        // A bridge without this function is an expected state and is passed over without a log
        // line.
        if (error.bridgeCode() != QLatin1String("UNIMPLEMENTED"))
            failure = Failure::platform;
    } catch (...) {
        failure = Failure::unexpected;
    }
    if (failure != Failure::none)
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("delivered receipt failed"),
                        failure == Failure::platform ? QStringLiteral("platform") : QStringLiteral("unexpected"));
}

// Answers whether a message can be encrypted for the peer: it needs a pinned device first, then a
// session that is ready, being set up by another caller, or set up here.
QCoro::Task<bool> OskelMailboxSyncService::ensureSession(bool direct, OskelAddress local, OskelAddress peer)
{
    const std::shared_ptr<State> state = d;
    // Asked ahead of the ready sessions, so a peer whose pin is gone gets false even if its
    // session was set up before.
    const std::optional<OskelVerifiedDevice> record = co_await m_services.chatTrust->pin(local, peer, direct);
    if (!record)
        co_return false;
    const QString key = peerKey(peer);
    if (state->sessionReady.contains(key))
        co_return true;
    // The receipts of one page run side by side: they share one set-up of
    // the peer's session. Each set-up from a bundle starts a new session
    // and pushes the earlier ones back; dozens at once pushed out the one
    // the peer's messages arrive under, and its later messages no longer
    // decrypted.
    if (const auto running = state->sessionBuilds.constFind(key); running != state->sessionBuilds.cend()) {
        // The future is copied out before the await, because the set-up's owner removes the entry
        // while others wait and the iterator would no longer be valid.
        SharedFuture<bool> build = *running;
        co_return co_await build;
    }
    SharedFuture<bool> build = Async::share(buildSession(local, peer, *record));
    // There is no await between the lookup above and this insert, so no second caller can start a
    // set-up of its own in the gap.
    state->sessionBuilds.insert(key, build);
    bool ready = false;
    try {
        ready = co_await build;
    } catch (...) {
        // Removed on failure as well as on success. An entry left behind would hand the old error
        // to each later caller instead of letting it try again.
        state->sessionBuilds.remove(key);
        throw;
    }
    state->sessionBuilds.remove(key);
    co_return ready;
}

// Fetches the peer's bundle, compares it with the pinned device and has the engine start a session
// from it. False means no session could be set up; engine errors other than a missing function are
// passed on.
QCoro::Task<bool> OskelMailboxSyncService::buildSession(OskelAddress local, OskelAddress peer, OskelVerifiedDevice record)
{
    const std::shared_ptr<State> state = d;
    std::optional<OskelPreKeyBundle> bundle;
    if (m_collaborators.fetchPreKeyBundle)
        bundle = co_await m_collaborators.fetchPreKeyBundle(peer);
    else
        bundle = (co_await m_services.relay->fetchPreKeyBundle(peer)).toOptional();
    // The comparison comes before the engine sees the bundle, so a bundle that does not fit the
    // pinned device starts no session.
    if (!bundle || !OskelChatTrust::matchesBundle(record, *bundle))
        co_return false;
    bool unimplemented = false;
    try {
        co_await m_services.bridge->processPreKeyBundle(local, *bundle);
    } catch (const OskelBridgeError &error) {
        if (error.bridgeCode() != QLatin1String("UNIMPLEMENTED"))
            throw;
        unimplemented = true;
    }
    if (unimplemented)
        co_return false;
    // Marked after the engine has taken the bundle, so a failed set-up does not leave the peer
    // looking ready.
    state->sessionReady.insert(peerKey(peer));
    co_return true;
}

// No value means that there is no session to encrypt with, and the caller then sends nothing.
// Engine errors come out as exceptions.
QCoro::Task<std::optional<OskelCiphertext>> OskelMailboxSyncService::encryptForPeer(bool direct, OskelAddress local,
                                                                                    OskelAddress peer,
                                                                                    QByteArray payload)
{
    if (!co_await ensureSession(direct, local, peer))
        co_return std::nullopt;
    OskelBridge *bridge = m_services.bridge;
    OskelChatTrust *trust = m_services.chatTrust;
    const std::shared_ptr<State> state = d;
    std::optional<OskelCiphertext> ciphertext;
    try {
        // The first function encrypts; the second renews the session, for the recovery to use when
        // the present one no longer serves. They capture by value what they need across their
        // awaits.
        ciphertext = co_await OskelSessionRecovery::encrypt(
            [bridge, local, peer, payload]() { return bridge->encrypt(local, peer, payload); },
            [this, bridge, state, direct, local, peer]() -> QCoro::Task<bool> {
                // The ready mark has to go first. With it in place ensureSession would return true
                // at once and no new session would be set up after the old one is archived.
                state->sessionReady.remove(peerKey(peer));
                co_await bridge->archiveSession(local, peer);
                co_return co_await ensureSession(direct, local, peer);
            });
    } catch (const OskelBridgeError &error) {
        // The engine refused the peer's identity, so the pin is given up too and later attempts
        // have to establish it anew. The error still goes on to the caller, and this receipt is
        // not sent.
        if (error.bridgeCode() == QLatin1String("oskel_untrusted_identity"))
            trust->dropPin(local, peer);
        throw;
    }
    co_return ciphertext;
}
