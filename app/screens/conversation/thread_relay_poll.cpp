/*
 * Polls the device mailbox on behalf of one conversation screen and queues delivered and read
 * receipts for its messages. schedule() sleeps for the current delay, then pollOnce() runs one
 * Pass over a fetched page, derives the next delay from its outcome and schedules again. A Pass
 * first admits envelopes and starts their decrypts, then takes them through in fetch order, saves
 * the store changes together, and only afterwards queues delivered receipts and acknowledges. Read
 * receipts start from a sweep over the visible rows and share sendReceipt() with the delivered
 * ones. State that outlives a pass sits in Private, where a timer generation and a chat generation
 * make outdated coroutines and callbacks drop out.
 */
#include "screens/conversation/thread_relay_poll.h"

#include "core/async/clock.h"
#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/messages/message_edit_service.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_direct_thread_routing.h"
#include "core/oskel/oskel_envelope_decoding.h"
#include "core/oskel/oskel_incoming_messages.h"
#include "core/oskel/oskel_mailbox_registration.h"
#include "core/oskel/oskel_mailbox_relay.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/outbox_service.h"
#include "core/relay/read_receipt_target.h"
#include "core/relay/relay_auth_errors.h"
#include "core/security/replay_protection_store.h"
#include "features/identity/identity_store.h"
#include "models/chat_message.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/incoming_attachment_ingest.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/read_receipts_store.h"
#include "state/profile_photo_sync_service.h"
#include "widgets/kit/after_frame.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <chrono>

namespace {

const QString kOskelTag = QStringLiteral("Oskel");
const QString kReceiptTag = QStringLiteral("Receipt");

// Matches exact lower-case words only, so sendReceipt() trims and lowers the kind first. Any other
// word gives nullopt, and no receipt is sent.
std::optional<ReceiptKind> receiptKindOf(const QString &kind)
{
    if (kind == QLatin1String("delivered"))
        return ReceiptKind::Delivered;
    if (kind == QLatin1String("read"))
        return ReceiptKind::Read;
    return std::nullopt;
}

// Turns a shared future into a Task, which is what guard() accepts. The future is taken by value,
// so the coroutine frame holds its own handle for as long as it waits; an error stored in the
// future is thrown out of the co_await.
template<typename T>
QCoro::Task<T> awaited(SharedFuture<T> future)
{
    co_return co_await future;
}

// Absent and blank text both come out as an empty string, so callers need a single isEmpty() test.
QString trimmedOr(const std::optional<QString> &text)
{
    return text.value_or(QString()).trimmed();
}

} // namespace

// State that lasts from one pass to the next. Each Pass works on it through a reference.
struct ThreadRelayPoll::Private
{
    Private(ThreadScreen &s, ThreadScreenServices svc, std::function<void()> tone)
        : screen(s), services(std::move(svc)), playTone(std::move(tone))
    {
    }

    ThreadScreen &screen;
    ThreadScreenServices services;
    // May be empty. A pass calls it at most once, however many messages it stored.
    std::function<void()> playTone;

    // The poll.
    qint64 delayMs = kInitialDelayMs;
    // Set while a pass runs. It keeps a second pollOnce() from fetching the same page alongside
    // the first.
    bool inFlight = false;
    // Raised by each stopTimer(). A sleeping poll that carries an older number returns without
    // polling.
    quint64 timerGeneration = 0;
    // Holds a value just while a poll is waiting for its delay, which is what isArmed() reports.
    std::optional<Completer<void>> timerStop;

    // Envelopes that carried the local user's own receipts, oldest first.
    QSet<QString> processed;
    // A QSet has no order, so this list tells which id to drop first. The two hold the same ids
    // and must change together.
    QStringList processedOrder;

    // Receipts queued from this screen for this chat, per kind, and the
    // targets of read receipts, resolved once per message.
    QSet<QString> sentDelivered;
    // Both sets hold ids made by receiptEnvelopeId(), not message ids.
    QSet<QString> sentRead;
    // Keyed by the trimmed message id. An entry whose resolving failed is taken out, so that a
    // later sweep starts it afresh.
    QHash<QString, SharedFuture<QString>> readTargets;
    // Folds repeated requests into one sweep until the callback after the next frame has run.
    bool sweepPending = false;
    // Raised with each switch of chat: a sweep scheduled before drops out.
    quint64 chatGeneration = 0;

    OskelMailboxSyncService &sync() const { return services.oskelMailboxSyncService(); }
    TaskScope &scope() const { return screen.taskScope(); }
    template<typename T>
    QCoro::Task<T> guard(QCoro::Task<T> task) const
    {
        // Ties an await to the screen's task scope. Its CancelledError means the screen is going,
        // so callers let it pass up rather than treat it as a failed poll or receipt.
        return scope().guard(std::move(task));
    }

    bool isSelf(const QString &senderId) const { return services.identityStore().isSelfSender(senderId); }
    QString chatId() const { return screen.params().chatId; }
    std::optional<QString> outgoingDirectPeerId() const
    {
        // A blank contact id counts as no peer at all, so the receipt then carries no direct peer.
        const QString contact = trimmedOr(screen.params().contactId);
        return contact.isEmpty() ? std::nullopt : std::optional<QString>(contact);
    }
    // Without a receipts store the setting counts as off.
    bool readReceiptsOn() const { return services.readReceipts && services.readReceipts->sendReadReceipts(); }

    void stopTimer()
    {
        // The generation goes up before complete() wakes the sleeper, so a coroutine resumed by
        // that call already finds itself outdated.
        ++timerGeneration;
        if (timerStop) {
            timerStop->complete();
            timerStop.reset();
        }
    }

    void rememberProcessed(const QString &envelopeId)
    {
        // A known id keeps its first place. Listed twice, its older entry would later evict it
        // from the set while the newer one still stood in the list.
        if (processed.contains(envelopeId))
            return;
        processed.insert(envelopeId);
        processedOrder.append(envelopeId);
        // Drops the oldest ids beyond the limit. With a limit of 3, adding d to a, b, c removes a.
        while (processedOrder.size() > kMaxProcessedEnvelopes)
            processed.remove(processedOrder.takeFirst());
    }

    // The parameters are taken by value because the coroutine may suspend and outlive the caller's
    // arguments. Routing gets the open chat and its contact next to what the message and the
    // envelope's source say.
    QCoro::Task<QString> resolveChat(RelayMessage message, OskelAddress source) const
    {
        const ThreadScreenParams &p = screen.params();
        std::optional<QString> contact = p.contactId ? std::optional<QString>(p.contactId->trimmed()) : std::nullopt;
        co_return co_await guard(services.mailbox->services().routing->resolveIncomingOskelChatId(
            trimmedOr(message.directPeerId), p.chatId, message.chatId, message.senderId, message.senderName, source,
            source.userId, contact, p.title));
    }
};

// One pass over one fetch of the device mailbox. What it changes in the
// stores is made in memory and saved once, before anything of it is
// answered or acknowledged.
struct ThreadRelayPoll::Pass
{
    // How long the pass holds the event loop before it gives the loop a
    // turn (well under a frame).
    static constexpr auto kSliceTime = std::chrono::milliseconds(8);

    // Borrowed, like d below: the pass lives on pollOnce()'s frame and must not be used once the
    // poll is gone.
    ThreadRelayPoll &poll;
    Private &d;
    OskelMailboxSyncService::Services s;
    std::shared_ptr<OskelMailboxRelay> relay;
    QString mailboxId;
    OskelAddress local;
    QString localUserId;
    // Cleared when the pass could not finish its work, for instance on dropped envelopes, a
    // request that must wait, a failed decode or a refused acknowledgement. The next delay then
    // grows instead of going back to the initial one.
    bool clean = true;
    QStringList acks;
    // The quarantined envelopes among acks. They are marked in the journal once the relay has
    // accepted the acknowledgement.
    QStringList journaled;
    // The envelopes this pass dealt with (whether the local user sent each)
    // and the signatures of what it took.
    QHash<QString, bool> passIds;
    // Catches the same content arriving under a second envelope id within one page.
    QSet<QString> signatures;
    // The pass's changes, saved together at its end.
    QList<ReplayProtectionStore::Processed> remembered;
    // Entries in remembered reach the replay store only with the save at the end, so repeats
    // inside the page are looked up here.
    QSet<QString> rememberedKeys;
    bool messagesTouched = false;
    bool unreadTouched = false;
    // Delivered receipts (message key, chat) queued once the pass is saved.
    QList<QPair<QString, QString>> delivered;
    // The decrypts started ahead, by envelope; repeats of an id earlier in
    // the fetch.
    QHash<qsizetype, SharedFuture<OskelDeliveryDecodeResult>> decoding;
    // Positions in the page rather than ids, since a repeat shares its id with the first copy.
    QSet<qsizetype> repeats;
    std::chrono::steady_clock::time_point lastYield = std::chrono::steady_clock::now();
    // A device's pin is confirmed with the engine once per pass, not once
    // per envelope.
    std::shared_ptr<OskelChatTrust::PinPass> pins;

    explicit Pass(ThreadRelayPoll &p) : poll(p), d(*p.d), s(p.d->sync().services()) { }

    // Gives sent when nothing was left over, which includes an empty page, failed when something
    // was, and unavailable when there is no local address or mailbox id. Exceptions other than the
    // expected fetch failures go up to pollOnce().
    QCoro::Task<Result> run()
    {
        OskelMailboxSyncService &sync = d.sync();
        relay = sync.relay();
        const std::shared_ptr<OskelMailboxRegistration> registration = sync.registration();
        // The mailbox id and the address are read after this wait, because registration may only
        // provide them once it is ready.
        co_await d.guard(registration->ensureReady());
        mailboxId = registration->mailboxId().trimmed();
        const std::optional<OskelAddress> address = registration->localAddress();
        if (!address || mailboxId.isEmpty()) {
            clean = false;
            co_return Result::unavailable;
        }
        local = *address;
        localUserId = d.services.identityStore().publicId().trimmed();
        pins = s.chatTrust ? s.chatTrust->openPinPass() : nullptr;

        std::optional<OskelMailboxFetch> fetched;
        // These three failures leave fetched empty and end as a failed pass without a log entry.
        // Anything else is left to pollOnce() to sort.
        try {
            fetched = co_await d.guard(relay->fetchPage(mailboxId, kFetchLimit));
        } catch (const OskelMailboxTransientFailure &) {
        } catch (const OskelMailboxPermanentFailure &) {
        } catch (const RelayEnrollmentRejected &) {
        }
        if (!fetched) {
            clean = false;
            co_return Result::failed;
        }
        // Envelopes dropped from the fetch do not stop the rest of the page, but they spoil the
        // pass: an empty page with a droppedCount of 2 returns failed, and the delay doubles.
        clean = fetched->droppedCount == 0;
        const QList<OskelInboundEnvelope> page = fetched->envelopes;
        if (page.isEmpty())
            co_return clean ? Result::sent : Result::failed;

        // First in fetch order the checks before the engine, each decrypt
        // started once its envelope passed them (several are in flight),
        // then the envelopes taken through in the same order.
        std::exception_ptr failure;
        // A failure is kept and handled after the try block, because co_await is not allowed
        // inside a catch handler.
        try {
            QSet<QString> ids;
            for (qsizetype index = 0; index < page.size(); ++index) {
                co_await yieldWhenDue();
                // For a page with ids A, B, A the repeats hold index 2. Only 0 and 1 are admitted,
                // so the engine gets each id once.
                if (ids.contains(page.at(index).envelopeId)) {
                    repeats.insert(index);
                    continue;
                }
                ids.insert(page.at(index).envelopeId);
                co_await admit(index, page.at(index));
            }
            // Results are taken in fetch order, whichever decrypt finishes first. An edit or
            // receipt fetched after its message thus finds that message already in the store.
            for (qsizetype index = 0; index < page.size(); ++index) {
                co_await yieldWhenDue();
                co_await take(index, page.at(index));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // On failure nothing collected in acks is sent to the relay. The remaining decrypts are
        // waited for first, since pollOnce() will go on to schedule another pass.
        if (failure) {
            co_await settleDecrypts();
            std::rethrow_exception(failure);
        }

        // A page that changed nothing, such as one of typing notices alone, writes nothing. If the
        // save throws, the lines below do not run: no receipt, no tone, no acknowledgement.
        if (messagesTouched || unreadTouched || !remembered.isEmpty())
            co_await d.guard(OskelIncomingMessages::saveTogether(s.messages, s.replay, s.unread, remembered,
                                                                 messagesTouched, unreadTouched));
        // Queued after the save, so that a sender is told of delivery only for messages that were
        // written.
        for (const auto &[key, chatId] : std::as_const(delivered))
            queueDelivered(key, chatId);
        if (!delivered.isEmpty() && d.playTone)
            d.playTone();
        if (!acks.isEmpty()) {
            // After a refused acknowledgement the same envelopes can be fetched again. admit()
            // then finds the stored messages by envelope id, and the saved replay entries let
            // take() recognise the others it remembered.
            if (!co_await d.guard(relay->acknowledge(mailboxId, acks)))
                clean = false;
            else if (!journaled.isEmpty())
                co_await d.guard(s.journal->markAcknowledged(journaled, mailboxId));
        }
        co_return clean ? Result::sent : Result::failed;
    }

    // Called before each envelope, so a single long step is not interrupted. After 5 ms it goes
    // straight on; after 9 ms a zero timer lets pending events run first. The slice is measured
    // anew from the moment the pass resumes, so time spent by others does not count against it.
    QCoro::Task<void> yieldWhenDue()
    {
        if (std::chrono::steady_clock::now() - lastYield <= kSliceTime)
            co_return;
        Completer<void> turn;
        QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
        co_await d.guard(awaited(turn.future()));
        lastYield = std::chrono::steady_clock::now();
    }

    // Decrypts still under way when the pass failed end before it does.
    QCoro::Task<void> settleDecrypts()
    {
        // Errors are swallowed here because run() rethrows the failure that came first. The wait
        // does without guard(), so it does not hang on the screen's scope.
        for (const SharedFuture<OskelDeliveryDecodeResult> &future : std::as_const(decoding)) {
            if (future.isDone())
                continue;
            try {
                co_await awaited(future);
            } catch (...) {
            }
        }
    }

    // The local user's own envelopes are left in the mailbox here. When they are fetched again,
    // admit() skips them as processed receipts or as stored messages before the engine is asked.
    void ackUnlessSelf(const QString &envelopeId, bool self)
    {
        if (!self)
            acks.append(envelopeId);
    }

    // The checks before the engine: envelopes of the local user's own
    // receipts seen before, stored ones, message requests.
    QCoro::Task<void> admit(qsizetype index, OskelInboundEnvelope envelope)
    {
        const QString envelopeId = envelope.envelopeId;
        // Own receipts are not acknowledged when first taken, so they can turn up in fetch after
        // fetch. Skipping them here saves the decrypt; with no entry in decoding, take() passes
        // over them too.
        if (d.processed.contains(envelopeId))
            co_return;
        // Stored before (by any pass): the sender decides whether it is
        // acknowledged here.
        if (const ChatMessagePtr stored = s.messages->getMessageById(envelopeId)) {
            ackUnlessSelf(envelopeId, d.isSelf(stored->senderId()));
            co_return;
        }
        // Decides what goes to the engine. A request that must wait stays in the mailbox and makes
        // the pass unclean, other requests are acknowledged without a decrypt here, and only a
        // normal envelope goes on.
        const RequestAdmission admission = co_await d.guard(d.sync().stageRequest(local, mailboxId, envelope));
        if (admission == RequestAdmission::wait) {
            clean = false;
            co_return;
        }
        if (admission != RequestAdmission::normal) {
            acks.append(envelopeId);
            co_return;
        }
        // Waits for the decrypt to be started, not for its result. The future runs on while the
        // next envelopes are admitted, and take() collects it by index.
        decoding.insert(index, co_await d.guard(d.sync().decoding()->begin(envelope, local, mailboxId)));
    }

    // Matches on the envelope id, or on sender and message id together, so a message resent in a
    // new envelope still counts as seen. A blank message id or sender skips the second test, as
    // messages without an id would otherwise all look alike.
    bool seen(const QString &scope, const QString &envelopeId, const std::optional<NormalizedId> &messageId,
              const QString &senderId) const
    {
        if (rememberedKeys.contains(ReplayProtectionStore::envelopeKey(scope, envelopeId)))
            return true;
        const QString message = messageId.value_or(NormalizedId());
        return !message.isEmpty() && !senderId.isEmpty()
            && rememberedKeys.contains(ReplayProtectionStore::messageKey(scope, senderId, message));
    }

    QCoro::Task<bool> hasSeen(QString scope, QString envelopeId, std::optional<NormalizedId> messageId, QString senderId)
    {
        const NormalizedId sender(senderId);
        // The pass's own entries are asked first, because the store does not know them before
        // saveTogether().
        if (seen(NormalizedId(scope), NormalizedId(envelopeId), messageId, sender))
            co_return true;
        co_return co_await d.guard(s.replay->hasSeen(NormalizedId(scope), NormalizedId(envelopeId), messageId,
                                                     std::optional<NormalizedId>(sender)));
    }

    // Files the entry twice: in the list to be saved and as keys for the rest of this pass. The
    // keys must be built just as seen() builds them, or a repeat in the same page goes unnoticed.
    void remember(const QString &scope, const QString &envelopeId, const std::optional<NormalizedId> &messageId,
                  const QString &senderId)
    {
        const NormalizedId sender(senderId);
        const NormalizedId scopeId(scope);
        const NormalizedId envelope(envelopeId);
        remembered.append(ReplayProtectionStore::Processed{scopeId, envelope, messageId, std::optional<NormalizedId>(sender)});
        rememberedKeys.insert(ReplayProtectionStore::envelopeKey(scopeId, envelope));
        const QString message = messageId.value_or(NormalizedId());
        if (!message.isEmpty() && !static_cast<const QString &>(sender).isEmpty())
            rememberedKeys.insert(ReplayProtectionStore::messageKey(scopeId, sender, message));
    }

    // Carries one decoded envelope into the stores. An envelope that leaves without an entry in
    // acks stays in the mailbox, so each early return is also a decision about acknowledging.
    // Kinds that need no chat are settled before the chat is resolved.
    QCoro::Task<void> take(qsizetype index, OskelInboundEnvelope envelope)
    {
        const QString envelopeId = envelope.envelopeId;
        // A repeat is answered by how its first copy fared. If that copy did not reach the end of
        // this method, passIds has no entry and the repeat adds nothing.
        if (repeats.contains(index)) {
            if (const auto taken = passIds.constFind(envelopeId); taken != passIds.cend())
                ackUnlessSelf(envelopeId, *taken);
            co_return;
        }
        const auto started = decoding.constFind(index);
        // No decrypt was started, so admit() has already settled this envelope.
        if (started == decoding.cend())
            co_return;
        const OskelDeliveryDecodeResult decoded = co_await d.guard(awaited(*started));
        if (!decoded.message) {
            // A quarantined envelope is finished with and leaves the mailbox. One that merely
            // failed to decode stays there for a later pass.
            if (decoded.quarantined) {
                acks.append(envelopeId);
                journaled.append(envelopeId);
            } else {
                clean = false;
            }
            co_return;
        }
        const RelayMessage message = *decoded.message;

        if (message.kind() == RelayKind::Typing) {
            acks.append(envelopeId);
            co_return;
        }
        // An edit counts only if the sender named in the message is the user the envelope came
        // from. Otherwise it is acknowledged and dropped without being applied.
        if (message.as<RelayEditPayload>() && message.senderId.trimmed() != envelope.source.userId.trimmed()) {
            acks.append(envelopeId);
            co_return;
        }
        // A profile photo or a request for one belongs to no chat: it goes
        // to the photo exchange, guarded per sender.
        if (message.isProfileControl()) {
            co_await takeProfileControl(envelope, message);
            co_return;
        }

        const bool self = d.isSelf(message.senderId);
        const QString chatId = co_await d.resolveChat(message, envelope.source);
        // The signature includes the resolved chat, so it cannot be computed before resolveChat()
        // has answered.
        const QString signature = OskelMailboxSyncService::signatureOf(message, chatId);
        if (signatures.contains(signature)) {
            ackUnlessSelf(envelopeId, self);
            co_return;
        }
        const QString messageKey = message.messageId.trimmed();
        // With a blank message id, replay is judged by the envelope id alone.
        const std::optional<NormalizedId> replayId =
            messageKey.isEmpty() ? std::nullopt : std::optional<NormalizedId>(NormalizedId(messageKey));
        const QString scope = OskelIncomingMessages::chatReplayScope(chatId);
        // Dealt with in an earlier pass or earlier in this one, so it is acknowledged whoever sent
        // it.
        if (co_await hasSeen(scope, envelopeId, replayId, message.senderId)) {
            acks.append(envelopeId);
            co_return;
        }

        ChatMessagePtr stored;
        switch (message.kind()) {
        // An edit ends here, since it creates no message and so needs neither an unread entry nor
        // a delivered receipt.
        case RelayKind::MessageEdit:
            co_await d.guard(s.edits->applyIncoming(message, NormalizedId(envelope.source.userId), NormalizedId(chatId)));
            remember(scope, envelopeId, replayId, message.senderId);
            acks.append(envelopeId);
            co_return;
        case RelayKind::Receipt:
            // A receipt the local user sent changes no message. It is noted in processed because
            // the envelope is not acknowledged below and may be fetched again.
            if (self)
                d.rememberProcessed(envelopeId);
            else
                applyReceipt(message, chatId);
            remember(scope, envelopeId, replayId, message.senderId);
            break;
        case RelayKind::Reaction:
            // Changes the store in memory only. Without messagesTouched the save at the end of the
            // pass could leave the reaction out.
            OskelIncomingMessages::applyReactionUnsaved(*s.messages, message, chatId);
            messagesTouched = true;
            remember(scope, envelopeId, replayId, message.senderId);
            break;
        case RelayKind::AttachmentChunk:
        case RelayKind::AttachmentManifest: {
            // The message joins the pass's changes and its save.
            const auto commit = IncomingAttachmentIngest::Commit::withPage;
            const IncomingAttachmentIngestResult result = message.kind() == RelayKind::AttachmentChunk
                ? co_await d.guard(s.attachmentIngest->ingestChunk(message, chatId.trimmed(), commit))
                : co_await d.guard(s.attachmentIngest->ingestManifest(message, chatId, commit));
            messagesTouched = true;
            // Comes again with the next pass.
            if (result.status == IncomingAttachmentIngestStatus::retryableFailure)
                co_return;
            // May be null when the ingest has no message to show. The envelope is then still
            // acknowledged below, but without an unread entry or a receipt.
            stored = result.message;
            break;
        }
        case RelayKind::Voice:
            stored = co_await storeVoiceNote(envelope, message, chatId);
            break;
        default:
            stored = store(envelope, message, chatId, message.body, OskelIncomingMessages::contentDraftOf(message));
            break;
        }

        // Receipts and reactions leave stored null, so they neither raise the unread count nor get
        // a delivered receipt of their own.
        if (stored) {
            remember(scope, envelopeId, replayId, message.senderId);
            if (!self) {
                // The receipt names the sender's message id. If that is blank the envelope id
                // stands in: a blank id in envelope e7 gives the key e7.
                const QString key = messageKey.isEmpty() ? envelopeId : messageKey;
                s.unread->recordIncomingMessageUnsaved(NormalizedId(chatId), NormalizedId(envelopeId),
                                                       NormalizedId(key), NormalizedId(message.senderId));
                unreadTouched = true;
                // Uses the chat the message was actually stored in, as queueDelivered() looks up
                // the contact there.
                delivered.append({key, stored->chatId()});
            }
        }
        // Recorded only at the end. An attachment that left early for a retry must not make a
        // later copy in the page look finished.
        signatures.insert(signature);
        passIds.insert(envelopeId, self);
        ackUnlessSelf(envelopeId, self);
    }

    // Adds the message in memory and marks the messages for the common save. The envelope id goes
    // along because admit() later looks for stored messages by it.
    ChatMessagePtr store(const OskelInboundEnvelope &envelope, const RelayMessage &message, const QString &chatId,
                         const QString &body, MessageDraft draft)
    {
        messagesTouched = true;
        return s.messages->addIncomingMessageUnsaved(chatId, message.senderId, body, message.createdAt,
                                                     envelope.envelopeId, message.messageId, std::move(draft));
    }

    // The replay scope is built from the local user and the envelope's source, so equal ids from
    // two senders do not hide each other. Remembering follows receive(): if that throws, the
    // control message is neither remembered nor acknowledged.
    QCoro::Task<void> takeProfileControl(OskelInboundEnvelope envelope, RelayMessage message)
    {
        const QString envelopeId = envelope.envelopeId;
        const QString sourceUser = envelope.source.userId;
        const QString scope = OskelIncomingMessages::profileReplayScope(localUserId, sourceUser);
        const std::optional<NormalizedId> messageId = NormalizedId(message.messageId);
        if (!co_await hasSeen(scope, envelopeId, messageId, sourceUser)) {
            co_await d.guard(s.profilePhotos->receive(message, localUserId, sourceUser, envelope.source.deviceId));
            remember(scope, envelopeId, messageId, sourceUser);
        }
        acks.append(envelopeId);
    }

    // A received receipt, applied in the chat resolved with the envelope's
    // source (a group's receipt belongs to the group).
    void applyReceipt(const RelayMessage &message, const QString &chatId)
    {
        const auto *receipt = message.as<RelayReceiptPayload>();
        // A receipt that names no message is ignored here; take() still remembers and acknowledges
        // it.
        if (!receipt || receipt->messageId.trimmed().isEmpty())
            return;
        const bool applied = OskelIncomingMessages::applyReceiptUnsaved(*s.messages, message, chatId);
        messagesTouched = true;
        OskelLog::debugLine(OskelLog::Area::State,
                            QStringLiteral("[Receipt] received kind=") + receiptKindText(receipt->kind)
                                + QStringLiteral(" applied=") + (applied ? QStringLiteral("true") : QStringLiteral("false")));
    }

    QCoro::Task<ChatMessagePtr> storeVoiceNote(OskelInboundEnvelope envelope, RelayMessage message, QString chatId)
    {
        // Call this for the Voice kind only, as the payload is used without a null test. The
        // pointer stays valid across the co_await because it points into this coroutine's own copy
        // of the message.
        const auto *voice = message.as<RelayVoicePayload>();
        if (voice->voiceB64.trimmed().isEmpty())
            co_return store(envelope, message, chatId, message.body, OskelIncomingMessages::contentDraftOf(message));
        const std::optional<IncomingVoiceNote> note = co_await d.guard(
            s.voiceIngest->ingest(voice->voiceMime.value_or(QString()), voice->voiceB64, envelope.envelopeId));
        if (note && !note->filePath.trimmed().isEmpty())
            co_return store(envelope, message, chatId, message.body, OskelIncomingMessages::voiceDraftOf(message, *note));
        // Audio that could not be ingested still yields a message, with a fixed text in place of
        // the body, so the chat shows that something came.
        co_return store(envelope, message, chatId, OskelIncomingMessages::rejectedVoiceNoteText(),
                        OskelIncomingMessages::contentDraftOf(message));
    }

    // The delivered receipt goes to the chat the message was stored in, with
    // that chat's contact as the peer when it is direct.
    void queueDelivered(const QString &messageKey, const QString &chatId)
    {
        // Stays empty for a chat without a contact or one the store does not find. The receipt is
        // started as its own task, so a slow outbox does not hold up the acknowledgement.
        std::optional<QString> peer;
        if (const ChatThreadPtr chat = s.chats->getChat(NormalizedId(chatId))) {
            const QString contact = trimmedOr(chat->contactId());
            if (!contact.isEmpty())
                peer = contact;
        }
        d.scope().start(poll.sendReceipt(QStringLiteral("delivered"), messageKey, chatId, peer),
                        QStringLiteral("delivered receipt"));
    }
};

// The screen is both the Qt parent and the object Private refers to, so the poll belongs to one
// screen for its whole life.
ThreadRelayPoll::ThreadRelayPoll(ThreadScreen &screen, ThreadScreenServices services, std::function<void()> playTone)
    : QObject(&screen), d(std::make_unique<Private>(screen, std::move(services), std::move(playTone)))
{
}

ThreadRelayPoll::~ThreadRelayPoll()
{
    // Wakes a poll still waiting for its delay, so that it ends instead of sleeping on.
    d->stopTimer();
}

// --- The poll -------------------------------------------------------------

void ThreadRelayPoll::schedule()
{
    // Any earlier timer goes first, so calling this twice leaves one poll armed, not two. Nothing
    // is armed while the screen is being removed or the background sync polls by itself.
    d->stopTimer();
    if (d->screen.isRemoving() || d->sync().isAutomaticPollingActive())
        return;
    Completer<void> stop;
    d->timerStop = stop;
    // Read after stopTimer() raised it. If that made it 5, this sleeper carries 5, and a later
    // cancel() makes it 6 and the sleeper returns.
    const quint64 generation = d->timerGeneration;
    Clock *clock = &d->services.clock();
    const qint64 delay = d->delayMs;
    QPointer<ThreadRelayPoll> self(this);
    // The lambda captures nothing and gets everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would vanish with the temporary lambda at the first
    // suspension.
    d->scope().start(
        [](QPointer<ThreadRelayPoll> self, Clock *clock, qint64 delay, SharedFuture<void> stop,
           quint64 generation) -> QCoro::Task<void> {
            // A false result means the timer was stopped before the delay had passed.
            if (!co_await clock->sleepUnless(delay, stop))
                co_return;
            if (!self || self->d->timerGeneration != generation)
                co_return;
            // The wait is over, so isArmed() is false during the pass. The schedule() at the end
            // of pollOnce() arms the next one.
            self->d->timerStop.reset();
            // The background sync took over meanwhile: the chain stops here.
            if (self->d->sync().isAutomaticPollingActive())
                co_return;
            co_await self->pollOnce();
        }(self, clock, delay, stop.future(), generation),
        QStringLiteral("relay poll"));
}

void ThreadRelayPoll::cancel()
{
    // Ends the wait only. A pass already running goes on, and its end calls schedule() again.
    d->stopTimer();
}

bool ThreadRelayPoll::isArmed() const
{
    return d->timerStop.has_value();
}

bool ThreadRelayPoll::isPassRunning() const
{
    return d->inFlight;
}

qint64 ThreadRelayPoll::delayMs() const
{
    return d->delayMs;
}

// Doubles the delay after an unclean pass, within the two limits, and resets it after a clean one.
// From an initial delay D, three unclean passes in a row give 2D, 4D and 8D, as long as the
// maximum is not reached.
qint64 ThreadRelayPoll::backedOff(qint64 delayMs, bool clean)
{
    if (clean)
        return kInitialDelayMs;
    return std::clamp(delayMs * 2, kInitialDelayMs, kMaxDelayMs);
}

QCoro::Task<ThreadRelayPoll::Result> ThreadRelayPoll::pollOnce()
{
    // The second caller gets its answer at once, and neither the delay nor the timer changes.
    if (d->inFlight)
        co_return Result::failed;
    d->inFlight = true;
    QPointer<ThreadRelayPoll> self(this);
    // Declared outside the try block, so that its clean flag can still be set and read after run()
    // has thrown.
    Pass pass(*this);
    Result result = Result::failed;
    try {
        result = co_await pass.run();
    } catch (const CancelledError &) {
        // The screen went: nothing of it is touched again.
        throw;
    } catch (const OskelBridgeError &error) {
        // An engine call that the platform does not implement makes the poll unavailable and is
        // not logged. Other bridge errors are logged and leave the result at failed.
        if (error.bridgeCode() == QLatin1String("UNIMPLEMENTED"))
            result = Result::unavailable;
        else
            OskelLog::debug(OskelLog::Area::Engine, kOskelTag, QStringLiteral("poll failed"), QStringLiteral("platform"));
        pass.clean = false;
    } catch (...) {
        OskelLog::debug(OskelLog::Area::Engine, kOskelTag, QStringLiteral("poll failed"), QStringLiteral("unexpected"));
        pass.clean = false;
        result = Result::failed;
    }
    // The poll may have been destroyed during the pass. Then d is gone too, and only locals may be
    // used.
    if (!self)
        co_return result;
    d->inFlight = false;
    // Only a clean pass that also returned sent resets the delay, so an unavailable mailbox is
    // asked less and less often as well.
    d->delayMs = backedOff(d->delayMs, pass.clean && result == Result::sent);
    schedule();
    co_return result;
}

// --- Receipts ---------------------------------------------------------------

void ThreadRelayPoll::clearForChatChange()
{
    // The receipt state belongs to the chat being left. A sweep still waiting returns without
    // lowering sweepPending, so the flag is lowered here, or the new chat could not schedule one.
    // The timer and its delay stay as they are.
    d->processed.clear();
    d->processedOrder.clear();
    d->sentDelivered.clear();
    d->sentRead.clear();
    d->readTargets.clear();
    d->sweepPending = false;
    ++d->chatGeneration;
}

// The id depends only on kind, chat, sender and message, so queuing the same receipt again gives
// the same id. A read receipt by u1 for m9 in c1 hashes "receipt|read|c1|u1|m9".
QString ThreadRelayPoll::receiptEnvelopeId(const QString &kind, const QString &chatId, const QString &messageId) const
{
    const QString text = QStringLiteral("receipt|") + kind + QLatin1Char('|') + chatId + QLatin1Char('|')
        + d->screen.currentSenderId() + QLatin1Char('|') + messageId;
    return QStringLiteral("rcpt_") + Bytes::sha256Hex(text.toUtf8());
}

QCoro::Task<void> ThreadRelayPoll::sendReceipt(QString kind, QString messageId, QString chatId,
                                               std::optional<QString> directPeerId)
{
    // Normalised before the id is computed, so " Read " and "read" lead to one id and one receipt.
    kind = kind.trimmed().toLower();
    messageId = messageId.trimmed();
    const std::optional<ReceiptKind> receiptKind = receiptKindOf(kind);
    OutboxService &outbox = d->services.outboxService();
    // Nothing has been recorded as sent yet, so a call made while the outbox is not running can be
    // repeated later.
    if (messageId.isEmpty() || !receiptKind || !outbox.isRunning())
        co_return;
    // Only read receipts depend on the setting and on the screen; delivered ones go out
    // regardless.
    if (*receiptKind == ReceiptKind::Read && !(d->readReceiptsOn() && d->screen.mayReportReads()))
        co_return;
    const QString id = receiptEnvelopeId(kind, chatId, messageId);
    QSet<QString> &sent = *receiptKind == ReceiptKind::Read ? d->sentRead : d->sentDelivered;
    if (sent.contains(id))
        co_return;
    // Entered before the await, so a second call for the same message returns early while the
    // first is still being queued.
    sent.insert(id);

    RelayMessage receipt;
    receipt.messageId = id;
    receipt.chatId = chatId;
    receipt.createdAt = d->services.clock().now().toLocal();
    receipt.senderId = d->screen.currentSenderId();
    // The name is optional: without an identity the receipt goes out with an empty sender name.
    try {
        receipt.senderName = d->services.identityStore().identity().displayName;
    } catch (const StateError &) {
    }
    receipt.directPeerId = directPeerId;
    receipt.payload = RelayReceiptPayload{*receiptKind, messageId};
    QPointer<ThreadRelayPoll> self(this);
    bool queued = false;
    try {
        co_await d->guard(outbox.enqueueRelayMessage(receipt));
        queued = true;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
    }
    if (queued) {
        OskelLog::debug(OskelLog::Area::State, kReceiptTag, QStringLiteral("sent kind=") + kind, QStringLiteral("queued"));
        co_return;
    }
    // Takes the id back so that a later call can try again. The set is reached through self
    // because the poll may have gone during the await.
    if (self)
        (*receiptKind == ReceiptKind::Read ? self->d->sentRead : self->d->sentDelivered).remove(id);
    OskelLog::debug(OskelLog::Area::State, kReceiptTag, QStringLiteral("queue failed"), QStringLiteral("storage"));
}

const QSet<QString> &ThreadRelayPoll::sentDeliveredIds() const
{
    return d->sentDelivered;
}

const QSet<QString> &ThreadRelayPoll::sentReadIds() const
{
    return d->sentRead;
}

bool ThreadRelayPoll::hasProcessedEnvelope(const QString &envelopeId) const
{
    return d->processed.contains(envelopeId);
}

int ThreadRelayPoll::processedEnvelopeCount() const
{
    return int(d->processed.size());
}

// --- Read receipts ----------------------------------------------------------

void ThreadRelayPoll::readReceiptsSettingChanged()
{
    // Turning the setting on reports the messages already in view, without waiting for a scroll.
    // Turning it off needs no action here, as sendReceipt() checks the setting itself.
    if (d->readReceiptsOn())
        scheduleReadSweep();
}

void ThreadRelayPoll::scheduleReadSweep()
{
    if (d->screen.isRemoving() || !d->readReceiptsOn() || d->sweepPending)
        return;
    d->sweepPending = true;
    const QString chatId = d->chatId();
    const quint64 generation = d->chatGeneration;
    QPointer<ThreadRelayPoll> self(this);
    // After the history's next frame: its rows are where the user sees them.
    AfterFrame::run(d->screen.historyView().viewport(), d->scope(), [self, chatId, generation] {
        // The chat was switched since. sweepPending is left alone, because by now it may stand for
        // a sweep of the new chat.
        if (!self || self->d->chatGeneration != generation)
            return;
        Private &p = *self->d;
        // Lowered before the checks, so that an early return does not block later sweeps.
        p.sweepPending = false;
        // Asked again because a frame has passed since the sweep was scheduled.
        if (!p.screen.mayReportReads() || !p.readReceiptsOn() || !p.screen.showsChat(chatId))
            return;
        const MessageHistoryModel &model = p.screen.historyModel();
        const QStringList shown = p.screen.historyView().visibleIds();
        for (const QString &id : shown) {
            // Negative when the id has no loaded row; messageAt() is then not called.
            const int row = model.loadedRowOf(id);
            const ChatMessagePtr message = row < 0 ? nullptr : model.messageAt(row);
            if (!message || p.screen.isOutgoingMessage(*message) || !self->rowIsVisible(id))
                continue;
            // The target resolved first (once per message), then queued.
            const QString key = message->id().trimmed();
            // Later sweeps find the shared future here, finished or not, so the journal lookup is
            // not repeated for a message still in view.
            if (!p.readTargets.contains(key)) {
                NotificationDeliveryJournal *journal = &p.services.notificationDeliveryJournal();
                p.readTargets.insert(key, Async::share(resolveReadReceiptMessageId(
                                              message, p.sync().registration()->mailboxId(),
                                              [journal](QString envelope, QString mailbox) {
                                                  return journal->find(envelope, mailbox);
                                              })));
            }
            SharedFuture<QString> target = p.readTargets.value(key);
            p.scope().start(
                [](QPointer<ThreadRelayPoll> self, SharedFuture<QString> target, QString key,
                   QString chatId) -> QCoro::Task<void> {
                    QString resolved;
                    try {
                        resolved = co_await self->d->guard(awaited(target));
                    } catch (const CancelledError &) {
                        throw;
                    } catch (...) {
                        // Tried again by the next sweep.
                        if (self)
                            self->d->readTargets.remove(key);
                        co_return;
                    }
                    // The user may have changed chat while the target was resolved. The peer below
                    // is read from the open chat, so going on would pair this receipt with another
                    // chat's contact.
                    if (!self || !self->d->screen.showsChat(chatId))
                        co_return;
                    co_await self->sendReceipt(QStringLiteral("read"), resolved, chatId,
                                               self->d->outgoingDirectPeerId());
                }(self, target, key, chatId),
                QStringLiteral("read receipt"));
        }
        // Runs after each sweep that got this far, even if no row qualified, and does not wait for
        // the receipts started above.
        p.screen.historyController().markThreadReadIfNearBottom(false);
    });
}

// Compares the visible area with the most that could be visible. A 400 by 100 row showing 60 px of
// its height gives 0.6. For a row 1000 px high in a 600 px viewport the height counts as 600, so a
// row filling the view reaches 1.0 and long messages can be read too.
bool ThreadRelayPoll::showsEnough(const QRect &row, const QRect &viewport)
{
    if (row.isEmpty() || viewport.isEmpty())
        return false;
    const QRect shown = row.intersected(viewport);
    if (shown.isEmpty())
        return false;
    const qreal denominator = qreal(row.width()) * qreal(std::min(row.height(), viewport.height()));
    if (denominator <= 0)
        return false;
    return qreal(shown.width()) * qreal(shown.height()) / denominator >= kReadShare;
}

// False for a hidden view or a message that is not loaded. visualRect() answers in viewport
// coordinates, so it can be compared directly with the viewport's own rectangle.
bool ThreadRelayPoll::rowIsVisible(const QString &messageId) const
{
    const MessageHistoryView &view = d->screen.historyView();
    if (!view.isVisible())
        return false;
    const int row = d->screen.historyModel().loadedRowOf(messageId.trimmed());
    if (row < 0)
        return false;
    return showsEnough(view.visualRect(view.model()->index(row, 0)), view.viewport()->rect());
}
