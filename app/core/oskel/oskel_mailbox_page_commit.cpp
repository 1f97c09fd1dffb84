#include "core/oskel/oskel_mailbox_page_commit.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_direct_thread_routing.h"
#include "core/oskel/oskel_incoming_messages.h"
#include "core/oskel/oskel_held_envelopes.h"
#include "core/oskel/oskel_mailbox_registration.h"
#include "core/oskel/oskel_mailbox_relay.h"
#include "core/oskel/oskel_mailbox_sync_state.h"
#include "core/relay/read_receipt_target.h"
#include "core/relay/relay_auth_errors.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/store/preferences_write_group.h"
#include "features/identity/identity_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/push_service.h"

#include <QTimer>

namespace {

const QString kTag = QStringLiteral("OskelSync");

// How long the page holds the event loop before it gives the loop a turn
// (well under a frame).
constexpr auto kPageSliceTime = std::chrono::milliseconds(8);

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
    return code == QLatin1String("UNIMPLEMENTED") || code == QLatin1String("oskel_storage_unavailable");
}

QString peerKey(const OskelAddress &peer)
{
    return peer.userId + QLatin1Char(':') + QString::number(peer.deviceId);
}

} // namespace

OskelMailboxPageCommit::OskelMailboxPageCommit(OskelMailboxSyncService &sync, bool headless,
                                               std::optional<LocalPage> localPage)
    : m_sync(sync), m_state(sync.d), m_headless(headless), m_localPage(std::move(localPage))
{
}

const OskelMailboxSyncService::Services &OskelMailboxPageCommit::services() const
{
    return m_sync.m_services;
}

QCoro::Task<OskelMailboxPageResult> OskelMailboxPageCommit::run()
{
    if (!co_await prepare())
        co_return OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::transientTransport, std::nullopt};
    if (!m_localPage)
        co_await acknowledgePending();
    if (const std::optional<OskelMailboxPageResult> failed = co_await fetch())
        co_return *failed;
    const int onPage = int(m_page.size());
    if (m_page.isEmpty()) {
        m_state->suppressReceipts = false;
        co_return OskelMailboxPageResult{m_clean, 0, m_failureKind, std::nullopt};
    }

    const auto pageStarted = std::chrono::steady_clock::now();
    co_await openWorkingSets();
    co_await admitAll();
    co_await takeDecoded();
    co_await awaitUnfinishedDecrypts();
    if (m_decodeFailure)
        std::rethrow_exception(m_decodeFailure);

    m_lap = std::chrono::steady_clock::now();
    m_timings.envelopes = std::chrono::duration_cast<std::chrono::nanoseconds>(m_lap - pageStarted);
    co_await saveStores();
    m_timings.saves = lap();
    co_await commitSteps();
    m_timings.commits = lap();
    if (m_engineMissing) {
        if (m_state->timingObserver)
            m_state->timingObserver(m_timings);
        co_return OskelMailboxPageResult{false, onPage, OskelMailboxSyncFailureKind::none, std::nullopt};
    }
    co_await acknowledgeProcessed();
    m_timings.acknowledgement = lap();
    if (m_state->timingObserver)
        m_state->timingObserver(m_timings);
    // Only a fetched page ends the suppression: the accepted requests, taken
    // first, would otherwise let the start's first page send receipts.
    if (!m_localPage)
        m_state->suppressReceipts = false;
    co_return OskelMailboxPageResult{m_clean, onPage, m_failureKind, std::nullopt};
}

std::chrono::nanoseconds OskelMailboxPageCommit::lap()
{
    const auto at = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at - std::exchange(m_lap, at));
}

// This device registered, with its address and mailbox. Not registered: the
// relay was not reached (or refused the device for now), so the next try
// backs off like any transient failure instead of coming back every 2 s.
QCoro::Task<bool> OskelMailboxPageCommit::prepare()
{
    if (!m_headless)
        co_await m_sync.m_registration->ensureReady();
    const std::optional<OskelAddress> local = m_sync.localAddress();
    m_mailboxId = m_sync.deviceMailboxId();
    if (!local || m_mailboxId.isEmpty())
        co_return false;
    m_local = *local;
    co_return true;
}

QCoro::Task<void> OskelMailboxPageCommit::acknowledgePending()
{
    NotificationDeliveryJournal &journal = *services().journal;
    NotificationHealth &health = *services().health;
    const QStringList pending = co_await journal.pendingAckIds(m_mailboxId);
    if (pending.isEmpty())
        co_return;
    if (co_await m_sync.m_relay->acknowledge(m_mailboxId, pending)) {
        co_await journal.markAcknowledged(pending, m_mailboxId);
        co_await health.record(NotificationHealthEvent::ackSucceeded);
    } else {
        co_await health.record(NotificationHealthEvent::ackPending);
        m_clean = false;
    }
}

// The page's envelopes; a relay failure ends the page at once.
QCoro::Task<std::optional<OskelMailboxPageResult>> OskelMailboxPageCommit::fetch()
{
    if (m_localPage) {
        m_page = m_localPage->envelopes;
        co_return std::nullopt;
    }
    OskelMailboxFetch fetched;
    std::optional<OskelMailboxPageResult> failed;
    try {
        fetched = co_await m_sync.m_relay->fetchPage(m_mailboxId, OskelMailboxSyncService::kPageLimit);
    } catch (const RelayEnrollmentRejected &) {
        failed = OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::enrollmentRejected, std::nullopt};
    } catch (const OskelMailboxTransientFailure &error) {
        failed = OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::transientTransport, error.retryAfterMs};
    } catch (const OskelMailboxPermanentFailure &) {
        failed = OskelMailboxPageResult{false, 0, OskelMailboxSyncFailureKind::permanentTransport, std::nullopt};
    }
    if (failed)
        co_return failed;
    m_page = fetched.envelopes;
    if (fetched.droppedCount > 0) {
        m_clean = false;
        m_failureKind = OskelMailboxSyncFailureKind::partialPage;
    }
    co_return std::nullopt;
}

QCoro::Task<void> OskelMailboxPageCommit::openWorkingSets()
{
    const OskelMailboxSyncService::Services &s = services();
    m_pins = s.chatTrust ? s.chatTrust->openPinPass() : nullptr;
    m_lastYield = std::chrono::steady_clock::now();
    try {
        m_localUserId = s.identity->publicId().trimmed();
    } catch (const StateError &) {
        m_localUserId = m_local.userId;
    }
    if (!m_localPage && m_sync.m_held) {
        for (const OskelInboundEnvelope &envelope : co_await m_sync.m_held->entries(m_local, m_mailboxId))
            m_heldDevices.insert(peerKey(envelope.source));
    }
    m_slots.resize(m_page.size());
}

// The pass gives the event loop its turn whenever it has held it for a
// slice.
QCoro::Task<void> OskelMailboxPageCommit::yieldWhenDue()
{
    if (std::chrono::steady_clock::now() - m_lastYield > kPageSliceTime) {
        co_await yieldToEventLoop();
        m_lastYield = std::chrono::steady_clock::now();
    }
}

// The first round takes each envelope in page order through admission and
// starts the decrypt of each one to decrypt once its checks before the
// engine are done, so that the engine's requests are sent in page order
// (and so in order per sender device) while several are in flight. The
// second round takes the decrypted envelopes through, in page order. The
// steps of each envelope are kept in its own slot.
QCoro::Task<void> OskelMailboxPageCommit::admitAll()
{
    for (m_admitted = 0; m_admitted < m_page.size(); ++m_admitted) {
        co_await yieldWhenDue();
        m_into = &m_slots[m_admitted].steps;
        if (!co_await admit(m_admitted))
            break;
    }
    m_into = &m_steps;
}

// False when the page stops here (no engine, or a failure of the engine).
QCoro::Task<bool> OskelMailboxPageCommit::admit(qsizetype index)
{
    NotificationDeliveryJournal &journal = *services().journal;
    const OskelInboundEnvelope envelope = m_page.at(index);
    const std::optional<DeliveryJournalEntry> before = co_await journal.find(envelope.envelopeId, m_mailboxId);
    co_await journal.markFetched(envelope.envelopeId, m_mailboxId);
    co_await services().health->record(NotificationHealthEvent::envelopeRetrieved);

    if (co_await reconcileStored(envelope, before.has_value()))
        co_return true;
    if (!m_localPage && co_await admitRequest(envelope))
        co_return true;

    try {
        m_slots[index].decoding = co_await m_sync.m_decoding->begin(envelope, m_local, m_mailboxId);
    } catch (...) {
        if (!passesEngineFailure(std::current_exception()))
            co_return false;
    }
    co_return !m_engineMissing;
}

// Whether the envelope's failure leaves the page going: an engine missing
// stops it with what it did so far; any other failure is the pass's.
bool OskelMailboxPageCommit::passesEngineFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const OskelBridgeError &error) {
        if (!passesEngineAbsence(error.bridgeCode())) {
            m_decodeFailure = failure;
            return false;
        }
        m_engineMissing = true;
    } catch (const CancelledError &) {
        // The engine's request was cut off: the envelope stays for the next
        // pass, as when there is no engine.
        m_engineMissing = true;
    }
    return true;
}

// Stored by an earlier pass (or earlier on this page): found through the
// store's index and committed again from the journal's steps.
QCoro::Task<bool> OskelMailboxPageCommit::reconcileStored(OskelInboundEnvelope envelope, bool journaled)
{
    const ChatMessagePtr stored = services().messages->getMessageById(envelope.envelopeId);
    if (!stored)
        co_return false;
    if (!journaled) {
        finish(envelope.envelopeId, stored->chatId(), stored->id(), stored->senderId());
    } else {
        m_touched |= OskelPageStore::unread;
        m_into->append(co_await prepareReconcile(envelope.envelopeId, stored));
    }
    co_return true;
}

// Admission: envelopes of devices not approved wait as requests; those the
// requests cannot take are held here, so that nothing behind them on the
// relay waits. True when the envelope is settled without a decrypt.
QCoro::Task<bool> OskelMailboxPageCommit::admitRequest(OskelInboundEnvelope envelope)
{
    const QString device = peerKey(envelope.source);
    RequestAdmission admission = RequestAdmission::wait;
    if (m_heldDevices.contains(device))
        admission = co_await services().requests->admissionOf(m_local, m_mailboxId, envelope);
    else
        admission = co_await m_sync.stageRequest(m_local, m_mailboxId, envelope);
    if (admission == RequestAdmission::saved || admission == RequestAdmission::declined) {
        acknowledgeOnly(envelope.envelopeId);
        co_return true;
    }
    if (admission != RequestAdmission::wait)
        co_return false;
    OskelHeldEnvelopes::Outcome outcome = OskelHeldEnvelopes::Outcome::dropped;
    if (m_sync.m_held)
        outcome = co_await m_sync.m_held->hold(m_local, m_mailboxId, envelope);
    if (outcome == OskelHeldEnvelopes::Outcome::held) {
        m_heldDevices.insert(device);
        acknowledgeOnly(envelope.envelopeId);
        co_return true;
    }
    if (outcome == OskelHeldEnvelopes::Outcome::dropped) {
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("request envelope dropped"),
                        QStringLiteral("hold_full"));
        co_await services().health->record(NotificationHealthEvent::envelopeQuarantined,
                                           QStringLiteral("request_hold_full"));
        acknowledgeOnly(envelope.envelopeId);
        co_return true;
    }
    // Approved meanwhile: decrypted like any envelope of an approved device.
    co_return false;
}

QCoro::Task<void> OskelMailboxPageCommit::takeDecoded()
{
    for (qsizetype index = 0; index < m_admitted && !m_decodeFailure; ++index) {
        co_await yieldWhenDue();
        m_steps.append(m_slots.at(index).steps);
        if (!co_await take(index))
            break;
    }
}

// False when the page stops here.
QCoro::Task<bool> OskelMailboxPageCommit::take(qsizetype index)
{
    if (!m_slots.at(index).decoding)
        co_return true;
    const OskelInboundEnvelope &envelope = m_page.at(index);
    OskelDeliveryDecodeResult decoded;
    try {
        SharedFuture<OskelDeliveryDecodeResult> decoding = *m_slots.at(index).decoding;
        decoded = co_await decoding;
    } catch (...) {
        if (!passesEngineFailure(std::current_exception()))
            co_return false;
    }
    if (m_engineMissing)
        co_return false;
    if (!decoded.message) {
        if (decoded.quarantined)
            acknowledgeOnly(envelope.envelopeId);
        else
            m_clean = false;
        co_return true;
    }
    const OskelIncomingHandler &handler = OskelIncomingHandler::of(*decoded.message);
    m_touched |= handler.stores();
    co_await handler.handle(this, OskelIncoming{envelope, std::move(*decoded.message)});
    co_return true;
}

// Decrypts still under way when the page stopped early end before the page
// does; their envelopes stay for the next pass.
QCoro::Task<void> OskelMailboxPageCommit::awaitUnfinishedDecrypts()
{
    for (const Slot &slot : std::as_const(m_slots)) {
        if (slot.decoding && !slot.decoding->isDone()) {
            SharedFuture<OskelDeliveryDecodeResult> decoding = *slot.decoding;
            try {
                co_await decoding;
            } catch (...) {
            }
        }
    }
}

// The steps the handlers leave.

void OskelMailboxPageCommit::finish(const QString &envelopeId, const QString &chatId, const QString &messageId,
                                    const QString &senderId)
{
    Step step;
    step.kind = Step::Kind::terminal;
    step.envelopeId = envelopeId;
    step.chatId = chatId;
    step.messageId = messageId;
    step.senderId = senderId;
    m_into->append(step);
}

void OskelMailboxPageCommit::acknowledgeOnly(const QString &envelopeId)
{
    Step step;
    step.kind = Step::Kind::acknowledge;
    step.envelopeId = envelopeId;
    m_into->append(step);
}

QCoro::Task<bool> OskelMailboxPageCommit::seen(QString scope, QString envelopeId,
                                               std::optional<NormalizedId> messageId, QString senderId)
{
    const NormalizedId sender(senderId);
    if (m_rememberedKeys.contains(ReplayProtectionStore::envelopeKey(NormalizedId(scope), NormalizedId(envelopeId))))
        co_return true;
    const QString &message = messageId.value_or(NormalizedId());
    if (!message.isEmpty() && !static_cast<const QString &>(sender).isEmpty()
        && m_rememberedKeys.contains(ReplayProtectionStore::messageKey(NormalizedId(scope), sender, message)))
        co_return true;
    co_return co_await services().replay->hasSeen(NormalizedId(scope), NormalizedId(envelopeId), messageId,
                                                  std::optional<NormalizedId>(sender));
}

void OskelMailboxPageCommit::remember(const QString &scope, const QString &envelopeId,
                                      const std::optional<NormalizedId> &messageId, const QString &senderId)
{
    const NormalizedId sender(senderId);
    m_remembered.append(ReplayProtectionStore::Processed{NormalizedId(scope), NormalizedId(envelopeId), messageId,
                                                         std::optional<NormalizedId>(sender)});
    m_rememberedKeys.insert(ReplayProtectionStore::envelopeKey(NormalizedId(scope), NormalizedId(envelopeId)));
    const QString &message = messageId.value_or(NormalizedId());
    if (!message.isEmpty() && !static_cast<const QString &>(sender).isEmpty())
        m_rememberedKeys.insert(ReplayProtectionStore::messageKey(NormalizedId(scope), sender, message));
}

QCoro::Task<std::optional<OskelMailboxPageCommit::Routed>> OskelMailboxPageCommit::route(OskelIncoming incoming)
{
    const RelayMessage &message = incoming.message;
    const QString envelopeId = incoming.envelope.envelopeId;
    Routed routed;
    routed.chatId = co_await services().routing->resolveIncomingOskelChatId(
        message.directPeerId.value_or(QString()), message.chatId, message.chatId, message.senderId,
        message.senderName, incoming.envelope.source, incoming.envelope.source.userId);
    routed.signature = OskelMailboxSyncService::signatureOf(message, routed.chatId);
    if (m_signatures.contains(routed.signature)) {
        finish(envelopeId, routed.chatId, message.messageId, message.senderId);
        co_return std::nullopt;
    }
    routed.messageKey = message.messageId.trimmed();
    routed.scope = OskelIncomingMessages::chatReplayScope(routed.chatId);
    if (!routed.messageKey.isEmpty())
        routed.replayKey = NormalizedId(routed.messageKey);
    if (co_await seen(routed.scope, envelopeId, routed.replayKey, message.senderId)) {
        finish(envelopeId, routed.chatId, routed.messageKey, message.senderId);
        co_return std::nullopt;
    }
    co_return routed;
}

QCoro::Task<void> OskelMailboxPageCommit::commitStored(OskelIncoming incoming, Routed routed, ChatMessagePtr stored)
{
    const RelayMessage &message = incoming.message;
    const QString envelopeId = incoming.envelope.envelopeId;
    remember(routed.scope, envelopeId, routed.replayKey, message.senderId);
    const QString title = m_sync.notificationTitle(routed.chatId, message.senderName);
    const QString preview = stored->editedAt() ? OskelMailboxSyncService::previewForStoredMessage(*stored)
                                               : OskelMailboxSyncService::desktopPreviewForMessage(message);
    const QString commitKey = routed.messageKey.isEmpty() ? envelopeId : routed.messageKey;
    Step step = co_await prepareCommit(preview, envelopeId, stored, title, commitKey);
    step.observe = true;
    if (!m_sync.isSelfSender(message.senderId) && (m_localPage || !m_state->suppressReceipts)) {
        step.receiptTo = incoming.envelope.source;
        step.receiptChatId = routed.chatId;
    }
    m_steps.append(step);
    took(routed);
}

// One confirmed save of each store the page touched (and of any change an
// earlier failed save left in memory only). The stores share the
// preferences file: one write of it for all.
QCoro::Task<void> OskelMailboxPageCommit::saveStores()
{
    co_await OskelIncomingMessages::saveTogether(services().messages, services().replay, services().unread,
                                                 std::move(m_remembered), m_touched.testFlag(OskelPageStore::messages),
                                                 m_touched.testFlag(OskelPageStore::unread));
}

// The journal marks and the delivered receipts, in page order.
QCoro::Task<void> OskelMailboxPageCommit::commitSteps()
{
    for (const Step &step : std::as_const(m_steps)) {
        // Starting a page's delivered receipts is work of its own: the loop
        // gets its turn here too.
        co_await yieldWhenDue();
        switch (step.kind) {
        case Step::Kind::acknowledge:
            m_processed.append(step.envelopeId);
            break;
        case Step::Kind::terminal:
            co_await services().journal->markStored(step.chatId, step.envelopeId, m_mailboxId, step.messageId,
                                                    step.senderId, true);
            m_processed.append(step.envelopeId);
            break;
        case Step::Kind::commit:
            if (step.observe && m_state->storedObserver)
                m_state->storedObserver(step.message);
            if (!co_await finishCommit(step)) {
                m_clean = false;
                break;
            }
            if (step.receiptTo) {
                SharedFuture<void> receipt = Async::share(
                    m_sync.sendDeliveredReceipt(step.messageKey, step.receiptChatId, *step.receiptTo, m_pins));
                if (!receipt.isDone())
                    m_state->receipts.append(receipt);
            }
            m_processed.append(step.envelopeId);
            break;
        }
    }
}

// The envelopes done with, acknowledged: to the relay, or taken off the
// requests or the hold they came from.
QCoro::Task<bool> OskelMailboxPageCommit::acknowledgeProcessed()
{
    if (m_processed.isEmpty())
        co_return true;
    NotificationDeliveryJournal &journal = *services().journal;
    NotificationHealth &health = *services().health;
    if (m_localPage) {
        if (m_localPage->held)
            co_await m_sync.m_held->remove(m_local, m_mailboxId, m_processed);
        else
            co_await services().requests->remove(m_local, m_mailboxId, m_processed);
    } else if (!co_await m_sync.m_relay->acknowledge(m_mailboxId, m_processed)) {
        co_await health.record(NotificationHealthEvent::ackPending);
        m_clean = false;
        co_return false;
    }
    co_await journal.markAcknowledged(m_processed, m_mailboxId);
    co_await health.record(NotificationHealthEvent::ackSucceeded);
    co_return true;
}

// The commit of a stored message, in two halves around the page's saves:
// the unread count in memory first, then the journal's steps and the
// notification (false when the notification failed).

QCoro::Task<OskelMailboxPageCommit::Step> OskelMailboxPageCommit::prepareCommit(QString preview, QString envelopeId,
                                                                               ChatMessagePtr message, QString title,
                                                                               QString messageKey)
{
    ChatUnreadStore &unread = *services().unread;
    const NormalizedId chatId(message->chatId());
    const NormalizedId envelope(envelopeId);
    const NormalizedId key(messageKey);
    Step step;
    step.kind = Step::Kind::commit;
    step.envelopeId = envelopeId;
    step.message = message;
    step.preview = preview;
    step.title = title;
    step.messageKey = messageKey;

    const std::optional<DeliveryJournalEntry> before = co_await services().journal->find(envelopeId, m_mailboxId);
    if (!before || !before->unreadCommitted) {
        if (unread.hasRecordedIncomingMessage(chatId, envelope, key))
            step.notify = unread.unreadForChat(chatId) > 0;
        else
            step.notify = unread.recordIncomingMessageUnsaved(chatId, envelope, key, NormalizedId(message->senderId()));
        step.unreadCounted = true;
    } else {
        step.notify = !before->notificationSuppressed;
    }
    co_return step;
}

QCoro::Task<bool> OskelMailboxPageCommit::finishCommit(Step step)
{
    NotificationDeliveryJournal &journal = *services().journal;
    NotificationHealth &health = *services().health;
    const ChatMessagePtr message = step.message;
    const QString chatId = message->chatId();
    const QString envelopeId = step.envelopeId;

    co_await journal.markStored(chatId, envelopeId, m_mailboxId, step.messageKey, message->senderId());
    co_await health.record(NotificationHealthEvent::messageStored);
    if (step.unreadCounted)
        co_await journal.markUnreadCommitted(envelopeId, m_mailboxId, step.notify);

    const std::optional<DeliveryJournalEntry> now = co_await journal.find(envelopeId, m_mailboxId);
    if (now && now->notificationCommitted)
        co_return true;
    NotificationDisplayOutcome outcome = NotificationDisplayOutcome::suppressed;
    if (step.notify && services().unread->unreadForChat(NormalizedId(chatId)) >= 1)
        outcome = co_await services().push->showDesktopMessageNotification(step.preview, chatId, message->senderId(),
                                                                          chatId, step.title);
    if (outcome == NotificationDisplayOutcome::failed) {
        co_await health.record(NotificationHealthEvent::displayFailed);
        co_return false;
    }
    const bool suppressed = outcome == NotificationDisplayOutcome::suppressed;
    co_await journal.markNotificationCommitted(envelopeId, m_mailboxId, suppressed);
    co_await health.record(suppressed ? NotificationHealthEvent::notificationSuppressed
                                      : NotificationHealthEvent::displaySucceeded);
    co_return true;
}

QCoro::Task<OskelMailboxPageCommit::Step> OskelMailboxPageCommit::prepareReconcile(QString envelopeId,
                                                                                  ChatMessagePtr message)
{
    NotificationDeliveryJournal *journal = services().journal;
    const QString key = co_await resolveReadReceiptMessageId(
        message, m_mailboxId, [journal](QString envelope, QString mailbox) { return journal->find(envelope, mailbox); });
    const QString title = m_sync.notificationTitle(message->chatId(), QString());
    const QString preview = OskelMailboxSyncService::previewForStoredMessage(*message);
    co_return co_await prepareCommit(preview, envelopeId, message, title, key);
}
