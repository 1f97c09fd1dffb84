#include "screens/conversation/thread_relay_poll.h"

#include "core/async/clock.h"
#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/messages/message_edit_service.h"
#include "core/oskel/oskel_bridge_error.h"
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
#include "state/stand_ins/profile_photo_sync_service.h"
#include "widgets/kit/after_frame.h"

#include <QHash>
#include <QPointer>
#include <QStringList>

namespace {

const QString kOskelTag = QStringLiteral("Oskel");
const QString kReceiptTag = QStringLiteral("Receipt");

std::optional<ReceiptKind> receiptKindOf(const QString &kind)
{
    if (kind == QLatin1String("delivered"))
        return ReceiptKind::Delivered;
    if (kind == QLatin1String("read"))
        return ReceiptKind::Read;
    return std::nullopt;
}

template<typename T>
QCoro::Task<T> awaited(SharedFuture<T> future)
{
    co_return co_await future;
}

QString trimmedOr(const std::optional<QString> &text)
{
    return text.value_or(QString()).trimmed();
}

} // namespace

struct ThreadRelayPoll::Private
{
    Private(ThreadScreen &s, ThreadScreenServices svc, std::function<void()> tone)
        : screen(s), services(std::move(svc)), playTone(std::move(tone))
    {
    }

    ThreadScreen &screen;
    ThreadScreenServices services;
    std::function<void()> playTone;

    // The poll.
    qint64 delayMs = kInitialDelayMs;
    bool inFlight = false;
    quint64 timerGeneration = 0;
    std::optional<Completer<void>> timerStop;

    // Envelopes that carried the local user's own receipts, oldest first.
    QSet<QString> processed;
    QStringList processedOrder;

    // Receipts queued from this screen for this chat, per kind, and the
    // targets of read receipts, resolved once per message.
    QSet<QString> sentDelivered;
    QSet<QString> sentRead;
    QHash<QString, SharedFuture<QString>> readTargets;
    bool sweepPending = false;
    // Raised with each switch of chat: a sweep scheduled before drops out.
    quint64 chatGeneration = 0;

    OskelMailboxSyncService &sync() const { return services.oskelMailboxSyncService(); }
    TaskScope &scope() const { return screen.taskScope(); }
    template<typename T>
    QCoro::Task<T> guard(QCoro::Task<T> task) const
    {
        return scope().guard(std::move(task));
    }

    bool isSelf(const QString &senderId) const { return services.identityStore().isSelfSender(senderId); }
    QString chatId() const { return screen.params().chatId; }
    std::optional<QString> outgoingDirectPeerId() const
    {
        const QString contact = trimmedOr(screen.params().contactId);
        return contact.isEmpty() ? std::nullopt : std::optional<QString>(contact);
    }
    bool readReceiptsOn() const { return services.readReceipts && services.readReceipts->sendReadReceipts(); }

    void stopTimer()
    {
        ++timerGeneration;
        if (timerStop) {
            timerStop->complete();
            timerStop.reset();
        }
    }

    void rememberProcessed(const QString &envelopeId)
    {
        if (processed.contains(envelopeId))
            return;
        processed.insert(envelopeId);
        processedOrder.append(envelopeId);
        while (processedOrder.size() > kMaxProcessedEnvelopes)
            processed.remove(processedOrder.takeFirst());
    }

    QCoro::Task<QString> resolveChat(RelayMessage message, OskelAddress source) const
    {
        const ThreadScreenParams &p = screen.params();
        std::optional<QString> contact = p.contactId ? std::optional<QString>(p.contactId->trimmed()) : std::nullopt;
        co_return co_await guard(services.mailbox->services().routing->resolveIncomingOskelChatId(
            trimmedOr(message.directPeerId), p.chatId, message.chatId, message.senderId, message.senderName, source,
            source.userId, contact, p.title));
    }
};

// One pass over one fetch of the device mailbox.
struct ThreadRelayPoll::Pass
{
    ThreadRelayPoll &poll;
    Private &d;
    OskelMailboxSyncService::Services s;
    std::shared_ptr<OskelMailboxRelay> relay;
    QString mailboxId;
    OskelAddress local;
    QString localUserId;
    bool clean = true;
    QStringList acks;
    QStringList journaled;
    bool storedSomething = false;
    // The envelopes this pass dealt with (stored or not) and the signatures
    // of what it took.
    // (whether the local user sent it, by id).
    QHash<QString, bool> passIds;
    QSet<QString> signatures;

    explicit Pass(ThreadRelayPoll &p) : poll(p), d(*p.d), s(p.d->sync().services()) { }

    QCoro::Task<Result> run()
    {
        OskelMailboxSyncService &sync = d.sync();
        relay = sync.relay();
        const std::shared_ptr<OskelMailboxRegistration> registration = sync.registration();
        co_await d.guard(registration->ensureReady());
        mailboxId = registration->mailboxId().trimmed();
        const std::optional<OskelAddress> address = registration->localAddress();
        if (!address || mailboxId.isEmpty()) {
            clean = false;
            co_return Result::unavailable;
        }
        local = *address;
        localUserId = d.services.identityStore().publicId().trimmed();

        std::optional<OskelMailboxFetch> fetched;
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
        clean = fetched->droppedCount == 0;
        if (fetched->envelopes.isEmpty())
            co_return clean ? Result::sent : Result::failed;

        for (const OskelInboundEnvelope &envelope : std::as_const(fetched->envelopes))
            co_await take(envelope);

        if (storedSomething && d.playTone)
            d.playTone();
        if (!acks.isEmpty()) {
            if (!co_await d.guard(relay->acknowledge(mailboxId, acks)))
                clean = false;
            else if (!journaled.isEmpty())
                co_await d.guard(s.journal->markAcknowledged(journaled, mailboxId));
        }
        co_return clean ? Result::sent : Result::failed;
    }

    void ackUnlessSelf(const QString &envelopeId, bool self)
    {
        if (!self)
            acks.append(envelopeId);
    }

    QCoro::Task<void> take(OskelInboundEnvelope envelope)
    {
        const QString envelopeId = envelope.envelopeId;
        if (d.processed.contains(envelopeId))
            co_return;
        // Stored before (by any pass): the sender decides whether it is
        // acknowledged here.
        if (const ChatMessagePtr stored = s.messages->getMessageById(envelopeId)) {
            ackUnlessSelf(envelopeId, d.isSelf(stored->senderId()));
            co_return;
        }
        if (const auto taken = passIds.constFind(envelopeId); taken != passIds.cend()) {
            ackUnlessSelf(envelopeId, *taken);
            co_return;
        }

        const RequestAdmission admission = co_await d.guard(d.sync().stageRequest(local, mailboxId, envelope));
        if (admission == RequestAdmission::wait) {
            clean = false;
            co_return;
        }
        if (admission != RequestAdmission::normal) {
            acks.append(envelopeId);
            co_return;
        }

        SharedFuture<OskelDeliveryDecodeResult> decoding =
            co_await d.guard(d.sync().decoding()->begin(envelope, local, mailboxId));
        const OskelDeliveryDecodeResult decoded = co_await d.guard(awaited(decoding));
        if (!decoded.message) {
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
        const QString signature = OskelMailboxSyncService::signatureOf(message, chatId);
        if (signatures.contains(signature)) {
            ackUnlessSelf(envelopeId, self);
            co_return;
        }
        const QString messageKey = message.messageId.trimmed();
        const std::optional<NormalizedId> replayId =
            messageKey.isEmpty() ? std::nullopt : std::optional<NormalizedId>(NormalizedId(messageKey));
        const NormalizedId scope(OskelIncomingMessages::chatReplayScope(chatId));
        const std::optional<NormalizedId> sender = NormalizedId(message.senderId);
        if (co_await d.guard(s.replay->hasSeen(scope, NormalizedId(envelopeId), replayId, sender))) {
            acks.append(envelopeId);
            co_return;
        }

        ChatMessagePtr stored;
        switch (message.kind()) {
        case RelayKind::MessageEdit:
            co_await d.guard(s.edits->applyIncoming(message, NormalizedId(envelope.source.userId), NormalizedId(chatId)));
            co_await d.guard(s.replay->remember(scope, NormalizedId(envelopeId), replayId, sender));
            acks.append(envelopeId);
            co_return;
        case RelayKind::Receipt:
            if (self)
                d.rememberProcessed(envelopeId);
            else
                co_await applyReceipt(message, chatId);
            co_await d.guard(s.replay->remember(scope, NormalizedId(envelopeId), replayId, sender));
            break;
        case RelayKind::Reaction:
            OskelIncomingMessages::applyReactionUnsaved(*s.messages, message, chatId);
            co_await d.guard(s.messages->saveUnsaved());
            co_await d.guard(s.replay->remember(scope, NormalizedId(envelopeId), replayId, sender));
            break;
        case RelayKind::AttachmentChunk:
        case RelayKind::AttachmentManifest: {
            const IncomingAttachmentIngestResult result = message.kind() == RelayKind::AttachmentChunk
                ? co_await d.guard(s.attachmentIngest->ingestChunk(message, chatId.trimmed()))
                : co_await d.guard(s.attachmentIngest->ingestManifest(message, chatId));
            // Comes again with the next pass.
            if (result.status == IncomingAttachmentIngestStatus::retryableFailure)
                co_return;
            stored = result.message;
            break;
        }
        case RelayKind::Voice:
            stored = co_await storeVoiceNote(envelope, message, chatId);
            break;
        default:
            stored = co_await d.guard(s.messages->addIncomingMessage(chatId, message.senderId, message.body,
                                                                     message.createdAt, envelopeId, message.messageId,
                                                                     OskelIncomingMessages::contentDraftOf(message)));
            break;
        }

        if (stored) {
            co_await d.guard(s.replay->remember(scope, NormalizedId(envelopeId), replayId, sender));
            if (!self) {
                const QString key = messageKey.isEmpty() ? envelopeId : messageKey;
                co_await d.guard(s.unread->recordIncomingMessage(NormalizedId(chatId), NormalizedId(envelopeId),
                                                                 NormalizedId(key), NormalizedId(message.senderId)));
                queueDelivered(key, stored->chatId());
                storedSomething = true;
            }
        }
        signatures.insert(signature);
        passIds.insert(envelopeId, self);
        ackUnlessSelf(envelopeId, self);
    }

    QCoro::Task<void> takeProfileControl(OskelInboundEnvelope envelope, RelayMessage message)
    {
        const QString envelopeId = envelope.envelopeId;
        const QString sourceUser = envelope.source.userId;
        const NormalizedId scope(OskelIncomingMessages::profileReplayScope(localUserId, sourceUser));
        const std::optional<NormalizedId> messageId = NormalizedId(message.messageId);
        const std::optional<NormalizedId> sender = NormalizedId(sourceUser);
        if (!co_await d.guard(s.replay->hasSeen(scope, NormalizedId(envelopeId), messageId, sender))) {
            co_await d.guard(s.profilePhotos->receive(message, localUserId, sourceUser, envelope.source.deviceId));
            co_await d.guard(s.replay->remember(scope, NormalizedId(envelopeId), messageId, sender));
        }
        acks.append(envelopeId);
    }

    // A received receipt, applied in the chat resolved with the envelope's
    // source (a group's receipt belongs to the group).
    QCoro::Task<void> applyReceipt(RelayMessage message, QString chatId)
    {
        const auto *receipt = message.as<RelayReceiptPayload>();
        if (!receipt || receipt->messageId.trimmed().isEmpty())
            co_return;
        const bool applied = OskelIncomingMessages::applyReceiptUnsaved(*s.messages, message, chatId);
        co_await d.guard(s.messages->saveUnsaved());
        OskelLog::debugLine(OskelLog::Area::State,
                            QStringLiteral("[Receipt] received kind=") + receiptKindText(receipt->kind)
                                + QStringLiteral(" applied=") + (applied ? QStringLiteral("true") : QStringLiteral("false")));
    }

    QCoro::Task<ChatMessagePtr> storeVoiceNote(OskelInboundEnvelope envelope, RelayMessage message, QString chatId)
    {
        const auto *voice = message.as<RelayVoicePayload>();
        MessageDraft draft = OskelIncomingMessages::contentDraftOf(message);
        QString body = message.body;
        if (!voice->voiceB64.trimmed().isEmpty()) {
            const std::optional<IncomingVoiceNote> note = co_await d.guard(
                s.voiceIngest->ingest(voice->voiceMime.value_or(QString()), voice->voiceB64, envelope.envelopeId));
            if (note && !note->filePath.trimmed().isEmpty())
                draft = OskelIncomingMessages::voiceDraftOf(message, *note);
            else
                body = OskelIncomingMessages::rejectedVoiceNoteText();
        }
        co_return co_await d.guard(s.messages->addIncomingMessage(chatId, message.senderId, body, message.createdAt,
                                                                  envelope.envelopeId, message.messageId, draft));
    }

    // The delivered receipt goes to the chat the message was stored in, with
    // that chat's contact as the peer when it is direct.
    void queueDelivered(const QString &messageKey, const QString &chatId)
    {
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

ThreadRelayPoll::ThreadRelayPoll(ThreadScreen &screen, ThreadScreenServices services, std::function<void()> playTone)
    : QObject(&screen), d(std::make_unique<Private>(screen, std::move(services), std::move(playTone)))
{
}

ThreadRelayPoll::~ThreadRelayPoll()
{
    d->stopTimer();
}

// --- The poll -------------------------------------------------------------

void ThreadRelayPoll::schedule()
{
    d->stopTimer();
    if (d->screen.isRemoving() || d->sync().isAutomaticPollingActive())
        return;
    Completer<void> stop;
    d->timerStop = stop;
    const quint64 generation = d->timerGeneration;
    Clock *clock = &d->services.clock();
    const qint64 delay = d->delayMs;
    QPointer<ThreadRelayPoll> self(this);
    d->scope().start(
        [](QPointer<ThreadRelayPoll> self, Clock *clock, qint64 delay, SharedFuture<void> stop,
           quint64 generation) -> QCoro::Task<void> {
            if (!co_await clock->sleepUnless(delay, stop))
                co_return;
            if (!self || self->d->timerGeneration != generation)
                co_return;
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

qint64 ThreadRelayPoll::backedOff(qint64 delayMs, bool clean)
{
    if (clean)
        return kInitialDelayMs;
    return std::clamp(delayMs * 2, kInitialDelayMs, kMaxDelayMs);
}

QCoro::Task<ThreadRelayPoll::Result> ThreadRelayPoll::pollOnce()
{
    if (d->inFlight)
        co_return Result::failed;
    d->inFlight = true;
    QPointer<ThreadRelayPoll> self(this);
    Pass pass(*this);
    Result result = Result::failed;
    try {
        result = co_await pass.run();
    } catch (const CancelledError &) {
        // The screen went: nothing of it is touched again.
        throw;
    } catch (const OskelBridgeError &error) {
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
    if (!self)
        co_return result;
    d->inFlight = false;
    d->delayMs = backedOff(d->delayMs, pass.clean && result == Result::sent);
    schedule();
    co_return result;
}

// --- Receipts ---------------------------------------------------------------

void ThreadRelayPoll::clearForChatChange()
{
    d->processed.clear();
    d->processedOrder.clear();
    d->sentDelivered.clear();
    d->sentRead.clear();
    d->readTargets.clear();
    d->sweepPending = false;
    ++d->chatGeneration;
}

QString ThreadRelayPoll::receiptEnvelopeId(const QString &kind, const QString &chatId, const QString &messageId) const
{
    const QString text = QStringLiteral("receipt|") + kind + QLatin1Char('|') + chatId + QLatin1Char('|')
        + d->screen.currentSenderId() + QLatin1Char('|') + messageId;
    return QStringLiteral("rcpt_") + Bytes::sha256Hex(text.toUtf8());
}

QCoro::Task<void> ThreadRelayPoll::sendReceipt(QString kind, QString messageId, QString chatId,
                                               std::optional<QString> directPeerId)
{
    kind = kind.trimmed().toLower();
    messageId = messageId.trimmed();
    const std::optional<ReceiptKind> receiptKind = receiptKindOf(kind);
    OutboxService &outbox = d->services.outboxService();
    if (messageId.isEmpty() || !receiptKind || !outbox.isRunning())
        co_return;
    if (*receiptKind == ReceiptKind::Read && !(d->readReceiptsOn() && d->screen.mayReportReads()))
        co_return;
    const QString id = receiptEnvelopeId(kind, chatId, messageId);
    QSet<QString> &sent = *receiptKind == ReceiptKind::Read ? d->sentRead : d->sentDelivered;
    if (sent.contains(id))
        co_return;
    sent.insert(id);

    RelayMessage receipt;
    receipt.messageId = id;
    receipt.chatId = chatId;
    receipt.createdAt = d->services.clock().now().toLocal();
    receipt.senderId = d->screen.currentSenderId();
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
        if (!self || self->d->chatGeneration != generation)
            return;
        Private &p = *self->d;
        p.sweepPending = false;
        if (!p.screen.mayReportReads() || !p.readReceiptsOn() || !p.screen.showsChat(chatId))
            return;
        const MessageHistoryModel &model = p.screen.historyModel();
        const QStringList shown = p.screen.historyView().visibleIds();
        for (const QString &id : shown) {
            const int row = model.loadedRowOf(id);
            const ChatMessagePtr message = row < 0 ? nullptr : model.messageAt(row);
            if (!message || p.screen.isOutgoingMessage(*message) || !self->rowIsVisible(id))
                continue;
            // The target resolved first (once per message), then queued.
            const QString key = message->id().trimmed();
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
                    if (!self || !self->d->screen.showsChat(chatId))
                        co_return;
                    co_await self->sendReceipt(QStringLiteral("read"), resolved, chatId,
                                               self->d->outgoingDirectPeerId());
                }(self, target, key, chatId),
                QStringLiteral("read receipt"));
        }
        p.screen.historyController().markThreadReadIfNearBottom(false);
    });
}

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
