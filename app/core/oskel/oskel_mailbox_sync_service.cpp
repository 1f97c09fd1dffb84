/*
 * Runs one sync pass over the device mailbox at a time and turns its outcome into the next
 * automatic poll. A timer, the start or a user action reaches pollNow(), which goes through
 * runAutomaticPoll() to syncOnce(). That shares a single runPass() among its callers, and its
 * result or exception returns to the scheduler. Service and scheduler work on the same State,
 * whose flags decide whether a poll may start and whether a running pass goes on. Those flags can
 * change during any await, so they are read again afterwards. The background catch-up opens the
 * stores itself and enters at syncOnce().
 */
#include "core/oskel/oskel_mailbox_sync_service.h"

#include "core/async/clock.h"
#include "core/chat/conversation_connection_state.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_mailbox_scheduler.h"
#include "core/oskel/oskel_mailbox_sync_state.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/relay/relay_auth_errors.h"
#include "core/security/secure_storage_service.h"
#include "features/identity/identity_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/conversation_refresh_service.h"
#include "state/media_cipher.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/notification_wake_store.h"
#include "state/stand_ins/push_service.h"
#include "state/stand_ins/push_store.h"
#include "state/security_store.h"

#include <sodium.h>


namespace {

const QString kTag = QStringLiteral("OskelSync");

double secureRandomUnit()
{
    // Thirty random bits scaled to [0, 1): 0 gives 0.0, and the largest draw, 2^30 - 1, stays just
    // below 1.0. A double holds each of these values exactly.
    return double(randombytes_uniform(1u << 30)) / double(1u << 30);
}

} // namespace

QString toString(OskelMailboxSyncFailureKind kind)
{
    switch (kind) {
    case OskelMailboxSyncFailureKind::none:
        return QStringLiteral("none");
    case OskelMailboxSyncFailureKind::enrollmentRejected:
        return QStringLiteral("enrollmentRejected");
    case OskelMailboxSyncFailureKind::permanentTransport:
        return QStringLiteral("permanentTransport");
    case OskelMailboxSyncFailureKind::transientTransport:
        return QStringLiteral("transientTransport");
    case OskelMailboxSyncFailureKind::partialPage:
        return QStringLiteral("partialPage");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return QStringLiteral("none");
}

OskelMailboxSyncService::OskelMailboxSyncService(StandInCalls &calls, Services services,
                                                 std::optional<OskelEnvelopeDecoder> decoder)
    : m_calls(calls), m_services(services), m_decoder(std::move(decoder)),
      m_relay(std::make_shared<OskelRelayClientMailbox>(services.relay)),
      m_registration(std::make_shared<OskelStoreMailboxRegistration>(services.registration, services.bridge)),
      m_decoding(std::make_shared<OskelDeliveryDecoding>(services.journal, services.health, m_decoder,
                                                         services.bridge)),
      d(std::make_shared<State>())
{
    // Built in the body, once the members it refers to exist. It refers to m_timing itself and not
    // to a copy, so a later setTiming(), which assigns in place, reaches it as well.
    m_scheduler = std::make_unique<OskelMailboxScheduler>(d, services.connection, m_scope, m_timing,
                                                          [this] { return pollNow(); });
    // Without both stores m_held stays null: admitHeldEnvelopes() then does nothing, and
    // heldEnvelopes(), which dereferences it, may not be called.
    if (services.secure && services.verification)
        m_held = std::make_unique<OskelHeldEnvelopes>(*services.secure, *services.verification);
}

// The braces fill Services by position, so journal and health must remain its first two members,
// in this order. All the others stay null.
OskelMailboxSyncService::OskelMailboxSyncService(StandInCalls &calls, NotificationDeliveryJournal &journal,
                                                 NotificationHealth &health,
                                                 std::optional<OskelEnvelopeDecoder> decoder)
    : OskelMailboxSyncService(calls, Services{&journal, &health}, std::move(decoder))
{
}

// Defined here because the header only forward-declares OskelMailboxScheduler, and the unique_ptr
// needs the complete type to delete it.
OskelMailboxSyncService::~OskelMailboxSyncService() = default;

OskelMailboxSyncService::Timing OskelMailboxSyncService::Timing::system()
{
    return Timing{[] { return Clock::instance().now(); }, [](qint64 ms) { return Clock::instance().sleep(ms); },
                  secureRandomUnit};
}

void OskelMailboxSyncService::setRelay(std::shared_ptr<OskelMailboxRelay> relay)
{
    m_relay = std::move(relay);
}

void OskelMailboxSyncService::setRegistration(std::shared_ptr<OskelMailboxRegistration> registration)
{
    m_registration = std::move(registration);
}

void OskelMailboxSyncService::setDecoding(std::shared_ptr<OskelEnvelopeDecoding> decoding)
{
    m_decoding = std::move(decoding);
}

void OskelMailboxSyncService::setTiming(Timing timing)
{
    m_timing = std::move(timing);
}

Timestamp OskelMailboxSyncService::now() const
{
    return m_timing.now();
}

std::optional<OskelAddress> OskelMailboxSyncService::localAddress() const
{
    return m_registration->localAddress();
}

QString OskelMailboxSyncService::deviceMailboxId() const
{
    // Trimmed so that an id of blanks alone counts as empty, which makes runPass() skip the work
    // on staged and held envelopes.
    return m_registration->mailboxId().trimmed();
}

bool OskelMailboxSyncService::isInitialized() const
{
    return d->initialized;
}
bool OskelMailboxSyncService::isActive() const
{
    return d->active;
}
bool OskelMailboxSyncService::isSuspended() const
{
    return d->suspended;
}
bool OskelMailboxSyncService::isHalted() const
{
    return d->halted;
}
bool OskelMailboxSyncService::isInterrupted() const
{
    return d->interrupted;
}
int OskelMailboxSyncService::transientRetryCount() const
{
    return d->retryCount;
}
bool OskelMailboxSyncService::hasPendingPollTimer() const
{
    return d->timerPending;
}
OskelMailboxSyncResult OskelMailboxSyncService::lastSyncResult() const
{
    return d->lastResult;
}
std::optional<qint64> OskelMailboxSyncService::lastScheduledDelayMs() const
{
    return d->lastScheduledDelayMs;
}

void OskelMailboxSyncService::setStoredMessageObserver(std::function<void(ChatMessagePtr)> observer)
{
    d->storedObserver = std::move(observer);
}

void OskelMailboxSyncService::setPageTimingObserver(std::function<void(const PageTimings &)> observer)
{
    d->timingObserver = std::move(observer);
}

QCoro::Task<void> OskelMailboxSyncService::drainReceipts()
{
    // The coroutine's own reference to State keeps it alive across the awaits below. The other
    // coroutines here take one for the same reason.
    const std::shared_ptr<State> state = d;
    while (!state->receipts.isEmpty()) {
        // Taken off the list before the await, so the loop can look at the list afresh each time
        // and also waits for receipts added in the meantime.
        SharedFuture<void> next = state->receipts.takeFirst();
        try {
            co_await next;
        } catch (...) {
            // Logged where the receipt failed.
        }
    }
}

QCoro::Task<OskelDeliveryDecodeResult> OskelMailboxSyncService::decodeForDelivery(OskelInboundEnvelope envelope,
                                                                                  OskelAddress localAddress,
                                                                                  QString mailboxId, OskelBridge *bridge)
{
    // Built anew for each call from the service's own journal, health and decoder, so a decoding
    // set with setDecoding() is not used here. It lives in the coroutine frame until the decoded
    // result has arrived.
    OskelDeliveryDecoding decoding(m_services.journal, m_services.health, m_decoder, bridge);
    SharedFuture<OskelDeliveryDecodeResult> decoded =
        co_await decoding.begin(std::move(envelope), std::move(localAddress), std::move(mailboxId));
    co_return co_await decoded;
}

// Lifecycle.

QCoro::Task<void> OskelMailboxSyncService::init()
{
    m_calls.record(QStringLiteral("OskelMailboxSyncService.init"));
    // A second call does nothing until stopAndDrain() has cleared the flag. It is set before the
    // first await, so a call made while the first poll still runs returns here too.
    if (d->initialized)
        co_return;
    d->initialized = true;
    d->active = true;
    d->suspended = false;
    d->halted = false;
    d->interrupted = false;
    d->retryCount = 0;
    d->suppressReceipts = true;
    m_scheduler->began();
    // Waits for the whole first pass. If the pass fails, runAutomaticPoll() hands the exception to
    // the scheduler and it does not come out of init().
    co_await pollNow();
}

// Stops automatic polling only. A pass under way goes on to its further pages, because runPass()
// looks at the suspended flag and not at the active one.
void OskelMailboxSyncService::pause()
{
    m_calls.record(QStringLiteral("OskelMailboxSyncService.pause"));
    d->active = false;
    m_scheduler->paused();
}

void OskelMailboxSyncService::resume()
{
    m_calls.record(QStringLiteral("OskelMailboxSyncService.resume"));
    // Forgetting the key makes the next non-headless pass reload the message requests even when
    // their revision is unchanged. This happens before the early return, so it holds for a service
    // not yet initialized too.
    d->requestRevisionKey.reset();
    if (!d->initialized || m_scope.isCancelled())
        return;
    d->active = true;
    d->suppressReceipts = true;
    // The poll is started in the scope and not awaited, so resume() returns at once. The suspended
    // flag is left as it is: while it is set, syncOnce() gives an empty result, which is why
    // releaseSyncSuspension() clears it first.
    if (m_scheduler->resumed())
        m_scope.start(pollNow(), QStringLiteral("automatic poll"));
}

QCoro::Task<void> OskelMailboxSyncService::pollNow()
{
    const std::shared_ptr<State> state = d;
    // Each of these conditions drops the poll silently instead of queueing it. The syncing flag
    // also covers a pass that someone else started through syncOnce().
    if (!state->initialized || !state->active || state->syncing || state->halted || state->interrupted)
        co_return;
    m_scheduler->began();
    co_await runAutomaticPoll();
}

QCoro::Task<void> OskelMailboxSyncService::runAutomaticPoll()
{
    OskelMailboxSyncResult result;
    std::exception_ptr failure;
    try {
        // Up to 4 pages of 50, so at most 200 envelopes from the relay. The 20 s are checked
        // between pages, so a page begun at 19 s is still finished.
        result = co_await syncOnce(now().addMillis(kPassDeadlineMs), kAutomaticPages);
    } catch (...) {
        failure = std::current_exception();
    }
    // The scheduler hears of each pass once, by one call or the other. It is told outside the try
    // block, so that an exception of its own would not be taken for a failed pass.
    if (failure)
        m_scheduler->passFailed(failure);
    else
        m_scheduler->passEnded(result);
}

qint64 OskelMailboxSyncService::transientDelayMs(int retryCount, std::optional<qint64> retryAfterMs, double unit)
{
    return OskelMailboxScheduler::transientDelayMs(retryCount, retryAfterMs, unit);
}

QCoro::Task<OskelMailboxSyncResult> OskelMailboxSyncService::syncOnce(Timestamp deadline, int maximumPages,
                                                                      bool headless)
{
    const std::shared_ptr<State> state = d;
    // A suspended service answers with an empty result, completed false and no failure kind, and
    // not with an exception.
    if (state->suspended)
        co_return OskelMailboxSyncResult{};
    // Brought into 1 to 8: a request for 0 pages polls one, a request for 20 polls eight.
    maximumPages = std::clamp(maximumPages, 1, kMaxPages);
    if (state->runningPass) {
        // A caller arriving during a pass shares its result or exception, and its own deadline,
        // page count and headless flag have no effect. The future is copied because the caller
        // that started the pass resets runningPass when it ends.
        SharedFuture<OskelMailboxSyncResult> running = *state->runningPass;
        co_return co_await running;
    }
    // Set before the pass starts, with no await in between, so a poll requested from within the
    // pass already finds it.
    state->syncing = true;
    SharedFuture<OskelMailboxSyncResult> pass = Async::share(runPass(deadline, maximumPages, headless));
    // The pass can finish before share() returns, and then there is nothing left for others to
    // join.
    if (!pass.isDone())
        state->runningPass = pass;
    std::exception_ptr failure;
    OskelMailboxSyncResult result;
    try {
        result = co_await pass;
        state->lastResult = result;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared after success and failure alike, before the rethrow. Otherwise one failed pass would
    // keep pollNow() from ever starting another. After a failure lastResult keeps the result of
    // the last pass that succeeded.
    state->syncing = false;
    state->runningPass.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<OskelMailboxSyncResult> OskelMailboxSyncService::runPass(Timestamp deadline, int maximumPages,
                                                                     bool headless)
{
    const std::shared_ptr<State> state = d;
    // Held in the coroutine frame until the pass has ended on whichever path, so that closed()
    // waits for it.
    const TaskScope::Operation operation = m_scope.track();
    // A peer device is pinned in the engine once per pass (while its trust
    // is unchanged), for its envelopes and the receipts alike.
    const std::shared_ptr<OskelChatTrust::PinPass> pins =
        m_services.chatTrust ? m_services.chatTrust->openPinPass() : nullptr;
    co_await m_services.health->record(NotificationHealthEvent::relaySyncStarted);

    // Envelopes staged as requests whose sender has since been approved.
    if (!headless && !state->suspended && !m_services.refresh->isSuspended()) {
        const std::optional<OskelAddress> local = localAddress();
        const QString mailboxId = deviceMailboxId();
        if (local && !mailboxId.isEmpty()) {
            // Staged requests go first, because admitHeldEnvelopes() keeps back the held envelopes
            // of a device that still has staged ones. These local pages do not count towards the
            // result or the page limit.
            co_await processAcceptedRequests(*local, mailboxId);
            if (!state->suspended)
                co_await admitHeldEnvelopes(*local, mailboxId);
        }
    }

    OskelMailboxSyncResult result;
    for (int page = 0; page < maximumPages; ++page) {
        // Checked before each page, the first included: a deadline already past gives a result
        // with no pages polled. A page under way is not cut short.
        if (now().isAfter(deadline)) {
            result.deadlineReached = true;
            result.completed = false;
            co_return result;
        }
        if (!headless)
            co_await m_services.refresh->refreshFromDisk();
        // Read after the refresh, since a suspension may have begun while it was awaited.
        if (state->suspended || m_services.refresh->isSuspended()) {
            result.completed = false;
            result.deadlineReached = false;
            co_return result;
        }
        const OskelMailboxPageResult pageResult = co_await pollMailboxPage(headless, std::nullopt);
        result.envelopesSeen += pageResult.envelopesOnPage;
        ++result.pagesPolled;
        // The result carries the failure of the page polled last. An unclean page ends the pass
        // just below, so this is the one the scheduler sees.
        result.failureKind = pageResult.failureKind;
        result.retryAfterMs = pageResult.retryAfterMs;
        if (!pageResult.clean) {
            result.completed = false;
            co_return result;
        }
        // A page that is not full means the relay had no more: 50 and then 13 envelopes end the
        // pass after two pages with 63 seen. Exactly 50 cause one more page to be asked for.
        if (pageResult.envelopesOnPage < kPageLimit) {
            result.completed = true;
            co_return result;
        }
    }
    // Every page allowed was clean and full. The pass counts as completed although more envelopes
    // may be waiting, and a later pass takes those.
    result.completed = true;
    result.deadlineReached = false;
    co_return result;
}

QCoro::Task<void> OskelMailboxSyncService::processAcceptedRequests(OskelAddress local, QString mailboxId)
{
    const std::shared_ptr<State> state = d;
    OskelMessageRequests &requests = *m_services.requests;
    const std::optional<QString> revision = co_await requests.revision(local, mailboxId);
    const QString key = local.userId + QLatin1Char(':') + QString::number(local.deviceId) + QLatin1Char(':')
        + mailboxId + QLatin1Char(':') + revision.value_or(QString());
    // The requests are reloaded only when the user, device, mailbox or revision differs from the
    // last load. The key is stored after the refresh, so a refresh that throws is tried again in
    // the next pass.
    if (state->requestRevisionKey != key) {
        co_await requests.refresh(local, mailboxId);
        state->requestRevisionKey = key;
    }
    // A copy of its own, so the list cannot change under the loop while forChat() is awaited.
    const QList<OskelMessageRequest> pending = requests.requests();
    if (pending.isEmpty())
        co_return;
    QSet<QString> accepted;
    for (const OskelMessageRequest &request : pending) {
        if (co_await m_services.verification->forChat(request.sender, true))
            accepted.insert(request.sender.userId + QLatin1Char(':') + QString::number(request.sender.deviceId));
    }
    if (accepted.isEmpty() || state->suspended)
        co_return;
    QList<OskelInboundEnvelope> envelopes;
    for (const OskelInboundEnvelope &envelope : co_await requests.entries(local, mailboxId)) {
        // The limit of 50 is for all approved senders together. With 40 envelopes from one and 30
        // from another, 50 are taken now and 20 are left staged.
        if (envelopes.size() >= kAcceptedRequestsPerPass)
            break;
        if (accepted.contains(envelope.source.userId + QLatin1Char(':') + QString::number(envelope.source.deviceId)))
            envelopes.append(envelope);
    }
    if (!envelopes.isEmpty())
        co_await pollMailboxPage(false, LocalPage{envelopes, false});
}

QCoro::Task<void> OskelMailboxSyncService::admitHeldEnvelopes(OskelAddress local, QString mailboxId)
{
    const std::shared_ptr<State> state = d;
    if (!m_held)
        co_return;
    const QList<OskelInboundEnvelope> held = co_await m_held->entries(local, mailboxId);
    if (held.isEmpty() || state->suspended)
        co_return;
    const auto deviceOf = [](const OskelAddress &address) {
        return address.userId + QLatin1Char(':') + QString::number(address.deviceId);
    };
    // A device with staged requests left: once approved, its held envelopes
    // follow after the accepted-requests passes have taken those.
    QSet<QString> staged;
    for (const OskelInboundEnvelope &envelope : co_await m_services.requests->entries(local, mailboxId))
        staged.insert(deviceOf(envelope.source));
    // Each device's envelopes in the order they were held: once one of them
    // waits, the later ones wait too.
    QSet<QString> waiting;
    QStringList settled;
    QList<OskelInboundEnvelope> approved;
    for (const OskelInboundEnvelope &envelope : held) {
        // The envelopes not reached stay in the hold. Those settled so far are still removed
        // below.
        if (state->suspended)
            break;
        const QString device = deviceOf(envelope.source);
        // Skipped without asking the requests. With A1, B1 and A2 held, if A1 has to wait and B1
        // is approved, A2 is passed over and only B1 goes on.
        if (waiting.contains(device))
            continue;
        const RequestAdmission admission = co_await stageRequest(local, mailboxId, envelope);
        switch (admission) {
        case RequestAdmission::saved:
            // Noted at once, so that a later envelope of the same device judged normal in this
            // loop waits behind the one just staged.
            staged.insert(device);
            settled.append(envelope.envelopeId);
            break;
        case RequestAdmission::declined:
            settled.append(envelope.envelopeId);
            break;
        case RequestAdmission::wait:
            waiting.insert(device);
            break;
        case RequestAdmission::normal:
            // A device with staged envelopes, or one met after the limit of 50 is reached, waits
            // for a later pass. An approved envelope is not added to settled, so it is still in
            // the hold when its page pass begins.
            if (staged.contains(device) || approved.size() >= kAcceptedRequestsPerPass)
                waiting.insert(device);
            else
                approved.append(envelope);
            break;
        }
    }
    // Staged (or declined) before it leaves the hold.
    if (!settled.isEmpty())
        co_await m_held->remove(local, mailboxId, settled);
    // On a suspension the approved envelopes simply stay in the hold, and a later pass offers them
    // again.
    if (!approved.isEmpty() && !state->suspended)
        co_await pollMailboxPage(false, LocalPage{approved, true});
}

QCoro::Task<void> OskelMailboxSyncService::refreshForUser()
{
    const std::shared_ptr<State> state = d;
    if (!state->initialized || !state->active || state->suspended)
        co_return;
    co_await state->userRefresh.run([this, state]() -> QCoro::Task<void> {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.refreshForUser"));
        co_await m_services.refresh->refreshFromDisk();
        // The refresh may have taken a while, and the service can have been paused, suspended or
        // stopped since the first check.
        if (!state->initialized || !state->active || state->suspended)
            co_return;
        // Waited for first, because pollNow() returns without doing anything while a pass runs,
        // and the user's refresh would then be lost.
        if (state->runningPass) {
            SharedFuture<OskelMailboxSyncResult> running = *state->runningPass;
            try {
                co_await running;
            } catch (...) {
                // The running pass's failure is its own caller's.
            }
        }
        if (state->initialized && state->active && !state->suspended)
            co_await retryAfterUserInitiatedRecovery();
    });
}

QCoro::Task<void> OskelMailboxSyncService::retryAfterUserInitiatedRecovery()
{
    if (!d->initialized)
        co_return;
    // pollNow() refuses to run while either flag is set, and the zeroed count gives the back-off a
    // fresh start. While paused, the flags are cleared all the same and only the poll is left out.
    d->halted = false;
    d->interrupted = false;
    d->retryCount = 0;
    if (d->active)
        co_await pollNow();
}

QCoro::Task<void> OskelMailboxSyncService::suspendAndDrain()
{
    m_calls.record(QStringLiteral("OskelMailboxSyncService.suspendAndDrain"));
    const std::shared_ptr<State> state = d;
    // Set before the wait, so the running pass stops at its next check and syncOnce() starts no
    // new one. The service stays initialized, and releaseSyncSuspension() can take it up again.
    state->suspended = true;
    state->active = false;
    m_scheduler->paused();
    if (state->runningPass) {
        SharedFuture<OskelMailboxSyncResult> running = *state->runningPass;
        try {
            co_await running;
        } catch (...) {
            // Drained; the failure was the pass's caller's.
        }
    }
}

void OskelMailboxSyncService::releaseSyncSuspension(bool resumePolling)
{
    m_calls.record(QStringLiteral("OskelMailboxSyncService.releaseSyncSuspension"));
    // After cancel() the suspension is final, so it is not lifted here.
    if (m_scope.isCancelled())
        return;
    d->suspended = false;
    // Without resumePolling the service stays inactive after suspendAndDrain(): automatic polls
    // remain off, but a direct syncOnce() works again.
    if (resumePolling)
        resume();
}

QCoro::Task<void> OskelMailboxSyncService::stopAndDrain()
{
    const std::shared_ptr<State> state = d;
    state->suspended = true;
    state->active = false;
    m_scheduler->paused();
    if (state->runningPass) {
        SharedFuture<OskelMailboxSyncResult> running = *state->runningPass;
        try {
            co_await running;
        } catch (...) {
        }
    }
    // Reset only after the running pass has ended, since it still uses this state. The suspended
    // flag stays set until init() or releaseSyncSuspension() clears it.
    state->initialized = false;
    state->syncing = false;
    state->halted = false;
    state->interrupted = false;
    state->retryCount = 0;
    state->suppressReceipts = false;
    state->sessionReady.clear();
    state->sentReceipts.clear();
    state->sentReceiptOrder.clear();
    state->requestRevisionKey.reset();
    m_services.requests->clearRequests();
    state->lastResult = OskelMailboxSyncResult{};
}

void OskelMailboxSyncService::cancel()
{
    // Returns without waiting. The flag goes up before the scope is cancelled, and closed() does
    // the waiting.
    d->suspended = true;
    d->active = false;
    m_scheduler->cancelTimer();
    m_scope.cancel();
}

QCoro::Task<void> OskelMailboxSyncService::closed()
{
    co_await m_scope.closed();
}

QCoro::Task<RequestAdmission> OskelMailboxSyncService::stageRequest(OskelAddress localAddress, QString mailboxId,
                                                                    OskelInboundEnvelope envelope)
{
    PushService *push = m_services.push;
    // One tag for each sending device: user "u1" with device 2 gives "request:u1:2". The callback
    // holds copies of the tag and mailbox id, so it does not depend on this coroutine's frame.
    const QString tag = QStringLiteral("request:") + envelope.source.userId + QLatin1Char(':')
        + QString::number(envelope.source.deviceId);
    co_return co_await m_services.requests->stage(localAddress, mailboxId, envelope,
                                                  [push, tag, mailboxId]() -> QCoro::Task<void> {
                                                      co_await push->showMessageRequestNotification(tag, mailboxId);
                                                  });
}

// Background catch-up.

QCoro::Task<OskelBackgroundCatchUpResult> OskelBackgroundCatchUp::run(Timestamp deadline, int maximumPages)
{
    // While this key is stored, the worker leaves before it opens a single store.
    if (co_await m_services.secure->containsKey(QLatin1String(kRestoreJournalKey)))
        co_return OskelBackgroundCatchUpResult{};
    // Read before the pass, so that recovered tells of wakes that were outstanding when the run
    // began, and only if the pass then completed.
    const bool wakes = !(co_await m_services.wakes->unrecovered()).isEmpty();
    co_await m_services.identity->init();
    co_await m_services.registration->init();
    // A device without an address or mailbox id has nothing to fetch, so the remaining stores are
    // not opened.
    if (!m_services.registration->localAddress() || m_services.registration->deviceMailboxId().trimmed().isEmpty())
        co_return OskelBackgroundCatchUpResult{};
    co_await m_services.chats->init();
    co_await m_services.unread->init();
    co_await m_services.contacts->init();
    co_await m_services.messages->init();
    co_await m_services.pushStore->init();
    co_await m_services.security->init();
    co_await m_services.mediaCipher->init();
    co_await m_services.push->prepareBackgroundLocalNotifications();
    // Works without init(), as syncOnce() asks only whether the service is suspended. Being
    // headless, the pass skips staged and held envelopes and the refresh from disk, so it relies
    // on the stores opened above. An exception from it goes to the caller.
    const OskelMailboxSyncResult result = co_await m_sync.syncOnce(deadline, maximumPages, true);
    co_return OskelBackgroundCatchUpResult{result.completed, result.completed && wakes, result.pagesPolled};
}
