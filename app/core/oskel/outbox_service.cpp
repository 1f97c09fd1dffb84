/*
 * Sends queued chat messages and relay actions, retries failed ones after growing waits, and holds
 * new ones back while the user may undo them. Enqueue and retry store a queue entry and start a
 * dispatch; start() and two timers start drains, which dispatch the due entries. A dispatch claims
 * the entry's key in m_inFlight, loads the entry anew and then drops it, leaves it waiting or
 * sends it. An undo claims the same key, so the two never work on one entry together. m_running is
 * checked again after many waits because stop() may have come meanwhile.
 */
#include "core/oskel/outbox_service.h"

#include "core/async/clock.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/profile_photo_sync_service.h"
#include "state/undo_send_store.h"
#include "state/voice_note_storage.h"

#include <array>

#include <QFileInfo>
#include <algorithm>
#include <vector>

namespace {

const QString kTag = QStringLiteral("Outbox");

Timestamp now()
{
    return Clock::instance().now();
}

// The types that pass through m_mediaAdmission, count against the media budget and are given up
// after a bounded retry window.
bool isMedia(const ChatMessage &message)
{
    return message.type() == QLatin1String("attachment") || message.type() == QLatin1String("voice");
}

// One of the three times is enough. Such a message is neither queued nor sent again and can no
// longer be undone, while a text edit requires it.
bool leftTheDevice(const ChatMessage &message)
{
    return message.submittedAt() || message.deliveredAt() || message.readAt();
}

MessageKey keyOf(const ChatMessage &message)
{
    return OutboxEntry{message.chatId(), message.id()}.key();
}

// The pointer leads into `entries`, so it holds only while that list lives unchanged. Callers copy
// the entry before they go on to wait.
const OutboxEntry *findByKey(const QList<OutboxEntry> &entries, const MessageKey &key)
{
    const auto it = std::find_if(entries.begin(), entries.end(), [&key](const OutboxEntry &e) { return e.key() == key; });
    return it == entries.end() ? nullptr : &*it;
}

const QString kQueueFull = QStringLiteral("Attachment was not queued because the local media queue is full.");
const QString kWindowExceeded = QStringLiteral("Attachment delivery stopped after the bounded retry window.");
const QString kNotSupported = QStringLiteral("Queued message type is not supported yet.");

struct ResultErrorText
{
    OskelMessageTransportResult result;
    const char *text;
};

// The last send error stored for each failed result; "failed" last.
constexpr std::array<ResultErrorText, 11> kResultErrorTexts{{
    {OskelMessageTransportResult::unavailable, "Waiting for Oskel transport to come online."},
    {OskelMessageTransportResult::verificationRequired,
     "Open the contact profile and confirm the device safety number. For a group, also allow the contact under "
     "Group access."},
    {OskelMessageTransportResult::unauthorized, "Message not sent: Oskel relay authorization failed."},
    {OskelMessageTransportResult::recipientNotFound, "Message not sent: recipient device is unavailable."},
    {OskelMessageTransportResult::invalidRecipient, "Message not sent: recipient address is invalid."},
    {OskelMessageTransportResult::invalidEnvelope, "Message not sent: encrypted envelope was rejected."},
    {OskelMessageTransportResult::rateLimited, "Message not sent yet: rate limited. The Oskel will retry."},
    {OskelMessageTransportResult::networkError, "Message not sent yet: network unavailable. The Oskel will retry."},
    {OskelMessageTransportResult::timeout, "Message not sent yet: relay timeout. The Oskel will retry."},
    {OskelMessageTransportResult::backendError, "Message not sent yet: Oskel relay error. The Oskel will retry."},
    {OskelMessageTransportResult::failed, "Message not sent yet. The Oskel will keep trying. (unknown)"},
}};

} // namespace

// Marks an undo of one key as asked for while it lives: no dispatch of that
// key starts a send meanwhile.
class OutboxService::UndoAsked
{
public:
    UndoAsked(OutboxService &service, MessageKey key) : m_service(service), m_key(std::move(key))
    {
        // A count rather than a flag, because two undos of one key may overlap: the first to end
        // takes it from 2 to 1 and the key stays marked. At zero the key must leave the map, since
        // dispatches test only whether it is contained.
        ++m_service.m_undoAsked[m_key];
    }
    ~UndoAsked()
    {
        const auto it = m_service.m_undoAsked.find(m_key);
        if (it != m_service.m_undoAsked.end() && --it.value() <= 0)
            m_service.m_undoAsked.erase(it);
    }
    UndoAsked(const UndoAsked &) = delete;
    UndoAsked &operator=(const UndoAsked &) = delete;

private:
    OutboxService &m_service;
    const MessageKey m_key;
};

OutboxService::OutboxService(MessageStore &messages, OutboxQueue &queue, UndoSendStore &undoSend,
                             IdentityStore &identity, OskelMessageTransport &transport, HelperRestarts helper,
                             MediaStorage &media, VoiceNoteStorage &voiceNotes, ProfilePhotoSyncService &profilePhotos)
    : m_messages(messages), m_queue(queue), m_undoSend(undoSend), m_identity(identity), m_transport(transport),
      m_helper(std::move(helper)), m_media(media), m_voiceNotes(voiceNotes), m_profilePhotos(profilePhotos)
{
}

OutboxService::~OutboxService() = default;

// `sent` gives an empty text. A result missing from the table gets the text of the last row, which
// is why "failed" has to stay last.
QString OutboxService::errorTextFor(OskelMessageTransportResult result)
{
    if (result == OskelMessageTransportResult::sent)
        return QString();
    for (const ResultErrorText &entry : kResultErrorTexts) {
        if (entry.result == result)
            return QString::fromUtf8(entry.text);
    }
    return QString::fromUtf8(kResultErrorTexts.back().text);
}

// Matches the whole text exactly, so a message that was stored with a wording no longer in the
// table gives none. The queue-full, retry-window and unsupported-type texts are not in the table
// and give none too.
std::optional<OskelMessageTransportResult> OutboxService::resultForErrorText(const QString &text)
{
    for (const ResultErrorText &entry : kResultErrorTexts) {
        if (text == QString::fromUtf8(entry.text))
            return entry.result;
    }
    return std::nullopt;
}

// The wait after the given number of failed attempts: 5 s after the first, 15 s after the second,
// 60 s after the fourth and 120 s from the fifth on. The check against 5 also keeps the index
// inside kSteps.
qint64 OutboxService::backoffMillis(int retryCount)
{
    static constexpr qint64 kSteps[] = {0, 5000, 15000, 30000, 60000};
    if (retryCount <= 0)
        return 0;
    return retryCount < 5 ? kSteps[retryCount] : 120000;
}

bool OutboxService::isRetryDue(const OutboxEntry &entry, const Timestamp &at)
{
    if (entry.isHeldAt(at))
        return false;
    if (!entry.lastRetryAt)
        return true;
    // Timestamps are in microseconds and the backoff in milliseconds, hence the factor. With
    // retryCount 2 the entry is due once 15,000,000 microseconds have passed since lastRetryAt.
    return at.micros() - entry.lastRetryAt->micros() >= backoffMillis(entry.retryCount) * 1000;
}

bool OutboxService::mediaRetryLimitExceeded(const OutboxEntry &entry, const Timestamp &at)
{
    // The window is counted from queuedAt; an entry without it falls back to its last retry.
    const std::optional<Timestamp> start = entry.queuedAt ? entry.queuedAt : entry.lastRetryAt;
    return !AttachmentLimits::mediaRetryAllowed(at, start, entry.retryCount);
}

// Lifecycle.

QCoro::Task<void> OutboxService::start()
{
    // Closing for good: nothing starts again.
    if (m_scope.isCancelled())
        co_return;
    // Set before the timer test, and the recovery and refresh below depend on it, since both give
    // up while m_running is false.
    m_running = true;
    if (m_drainTimer)
        co_return;
    // The shared pointer is a token: the timer coroutine holds it weakly and ends when it wakes to
    // find it expired. After a stop and a new start the old loop therefore ends by itself and does
    // not drain alongside the new one.
    m_drainTimer = std::make_shared<Timer>();
    m_timers.start(runDrainTimer(m_drainTimer), QStringLiteral("drain_timer"));
    {
        // Tracked so that stopAndDrain() waits for these steps too. The recovery runs before the
        // first drain is started.
        const TaskScope::Operation operation = m_scope.track();
        co_await recoverUnrecordedQueueEntries();
        co_await refreshHeldMessages();
    }
    // Forced, so entries left from an earlier run are tried at once without their backoff. Entries
    // still on hold stay held, since dispatchLoaded() checks that regardless of force.
    m_scope.start(drainDueEntries(true), QStringLiteral("start_drain"));
}

void OutboxService::stop()
{
    m_running = false;
    m_drainTimer.reset();
    m_holdTimer.reset();
    // Advancing the generation makes a refresh that is still loading the queue discard its result,
    // so it cannot fill the list again after it is emptied here.
    m_heldGeneration.advance();
    m_held.setValue({});
}

QCoro::Task<void> OutboxService::stopAndDrain()
{
    stop();
    // Every operation and dispatch runs in the scope (the timers only start
    // drains, which end at once now).
    bool drained = true;
    try {
        co_await Async::withDeadline(m_scope.closed(), kStopTimeoutMs);
    } catch (const TimeoutError &) {
        // The wait is over but work may still be running, so the transport is not cleared on this
        // path and the caller learns by StateError that it must not count on a quiet outbox.
        drained = false;
    }
    if (!drained) {
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("stop_and_drain"), QStringLiteral("timeout"));
        throw StateError(QStringLiteral("Oskel outbox did not stop safely."));
    }
    m_transport.clearForDataMutation();
}

void OutboxService::cancel()
{
    // Unlike stop() alone this is final: start() returns at once when the scope is cancelled.
    stop();
    m_timers.cancel();
    m_scope.cancel();
}

QCoro::Task<void> OutboxService::closed()
{
    // Timers first, because they are what starts drains in m_scope; in the other order a timer
    // could add a drain after the scope had been waited for.
    co_await m_timers.closed();
    co_await m_scope.closed();
}

QCoro::Task<void> OutboxService::settled()
{
    co_await m_scope.closed();
}

QCoro::Task<void> OutboxService::runDrainTimer(std::weak_ptr<Timer> timer)
{
    for (;;) {
        co_await m_timers.delay(kDrainPeriodMs);
        if (timer.expired())
            co_return;
        m_scope.start(drainDueEntries(false), QStringLiteral("periodic_drain"));
    }
}

// Runs once. The drain it starts refreshes the held list, and that sets the next hold timer if
// entries remain on hold.
QCoro::Task<void> OutboxService::runHoldTimer(std::weak_ptr<Timer> timer, qint64 milliseconds)
{
    co_await m_timers.delay(milliseconds);
    if (timer.expired())
        co_return;
    m_scope.start(drainDueEntries(false), QStringLiteral("hold_drain"));
}

// Enqueue and retry.

QCoro::Task<void> OutboxService::enqueueChatMessage(ChatMessagePtr message, bool allowUndo)
{
    if (!m_running || !message)
        co_return;
    const TaskScope::Operation operation = m_scope.track();
    if (!m_transport.supportsMessage(*message))
        co_return;
    if (isMedia(*message)) {
        // Weighing the queue and adding the entry form one admission step. Two media messages
        // weighed side by side could each fit the remaining budget and together exceed it.
        co_await m_mediaAdmission.run<void>(
            [this, message, allowUndo]() { return enqueueSupportedMessage(message, allowUndo); });
    } else {
        co_await enqueueSupportedMessage(message, allowUndo);
    }
}

QCoro::Task<void> OutboxService::enqueueSupportedMessage(ChatMessagePtr message, bool allowUndo)
{
    // Checked again because the wait for admission may have outlasted a stop().
    if (!m_running)
        co_return;
    const QString chatId = message->chatId();
    const QString messageId = message->id();
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    for (const OutboxEntry &entry : entries) {
        // An entry already in the queue is left as it is, so a repeated enqueue resets neither its
        // retry count nor its hold.
        if (entry.chatId == chatId && entry.messageId == messageId)
            co_return;
    }
    // The stored message decides, not the copy passed in, which may be out of date after the
    // waits. One that has been deleted or has already left the device is not queued.
    const ChatMessagePtr current = m_messages.getMessage(chatId, messageId);
    if (!current || leftTheDevice(*current))
        co_return;
    if (!co_await canQueueMediaMessage(current)) {
        co_await m_messages.markFailed(chatId, messageId, kQueueFull, 0, now());
        co_return;
    }
    const Timestamp queuedAt = now();
    OutboxEntry entry{chatId, messageId};
    entry.queuedAt = queuedAt;
    // The hold starts at the same instant as queuedAt, so the undo time is not shortened by the
    // storage steps that follow.
    if (allowUndo && m_undoSend.enabled())
        entry.sendAfter = queuedAt.addMillis(kUndoHoldMs);
    // The entry is stored before the message is marked, because a message marked queued without an
    // entry would have nothing to send it. If the mark is refused, the entry is taken out again.
    co_await m_queue.upsert(entry);
    if (!current->queuedAt() && !co_await m_messages.markQueued(chatId, messageId, queuedAt)) {
        co_await m_queue.remove(chatId, messageId);
        co_return;
    }
    if (entry.sendAfter)
        co_await refreshHeldMessages();
    // Started for a held entry too: that dispatch ends at the hold check, and the hold timer
    // brings the entry back when the time is up.
    startDispatch(entry);
}

QCoro::Task<bool> OutboxService::retryChatMessage(ChatMessagePtr message)
{
    if (!m_running || !message)
        co_return false;
    const TaskScope::Operation operation = m_scope.track();
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    const Timestamp at = now();
    for (const OutboxEntry &entry : entries) {
        // A cancelled entry is on its way out and a held one will go by itself, so a manual retry
        // must not replace either with a fresh entry.
        if (entry.chatId == message->chatId() && entry.messageId == message->id() && (entry.cancelled || entry.isHeldAt(at)))
            co_return false;
    }
    if (m_inFlight.contains(keyOf(*message)))
        co_return false;
    if (!m_transport.supportsMessage(*message))
        co_return false;
    if (isMedia(*message))
        co_return co_await m_mediaAdmission.run<bool>([this, message]() { return retrySupportedMessage(message); });
    co_return co_await retrySupportedMessage(message);
}

QCoro::Task<bool> OutboxService::retrySupportedMessage(ChatMessagePtr message)
{
    if (!co_await canQueueMediaMessage(message))
        co_return false;
    const QString chatId = message->chatId();
    const QString messageId = message->id();
    const Timestamp queuedAt = now();
    OutboxEntry entry{chatId, messageId};
    // The new queuedAt starts the media retry window afresh, so media given up earlier gets a full
    // window again after a manual retry.
    entry.queuedAt = queuedAt;
    co_await m_queue.upsert(entry);
    if (!co_await m_messages.markQueued(chatId, messageId, queuedAt)) {
        co_await m_queue.remove(chatId, messageId);
        co_return false;
    }
    startDispatch(entry);
    co_return true;
}

QCoro::Task<bool> OutboxService::enqueueRelayMessage(RelayMessage message)
{
    if (!m_running)
        co_return false;
    const TaskScope::Operation operation = m_scope.track();
    OutboxEntry entry{message.chatId, message.messageId};
    entry.queuedAt = now();
    // The payload travels in the entry itself, and the dispatch rebuilds the message from it
    // without looking in the message store.
    entry.relayPayload = RelayClient::payloadMapForMessage(message);
    co_await m_queue.upsert(entry);
    // An edit is applied to the local message only once its entry is stored. If it cannot be
    // applied, the entry is removed so that peers are not sent an edit this device does not show.
    if (message.kind() == RelayKind::MessageEdit && !co_await applyQueuedTextEdit(message)) {
        co_await m_queue.remove(entry.chatId, entry.messageId);
        co_return false;
    }
    startDispatch(entry);
    co_return true;
}

// Applies the user's own edit to the local message; it runs at enqueue and again before each send
// attempt. False means the edit must not be sent, which includes an identity that is not loaded,
// since `self` is then empty.
QCoro::Task<bool> OutboxService::applyQueuedTextEdit(RelayMessage message)
{
    const QString self = m_identity.isLoaded() ? m_identity.identity().userId.trimmed() : QString();
    const auto *edit = message.as<RelayEditPayload>();
    if (self.isEmpty() || message.senderId != self || !edit)
        co_return false;
    const QString target = edit->targetMessageId;
    ChatMessagePtr match;
    int matches = 0;
    for (const ChatMessagePtr &stored : m_messages.messages()) {
        if (stored->chatId() != message.chatId || stored->senderId() != self)
            continue;
        // The target may be given as the local id or as the protocol id. Matches are counted
        // because two messages could answer to one target, and an ambiguous edit is refused rather
        // than applied to one of them.
        if (stored->id() == target || stored->protocolMessageId() == target) {
            match = stored;
            ++matches;
        }
    }
    if (matches != 1 || match->type() != QLatin1String("text") || !leftTheDevice(*match))
        co_return false;
    co_return co_await m_messages.applyTextEdit(message.chatId, target, self, edit->body,
                                                message.messageId, message.createdAt, false, true);
}

// Undo.

QCoro::Task<ChatMessagePtr> OutboxService::undoMessage(OutboxEntry entry)
{
    if (!m_running)
        co_return ChatMessagePtr();
    // The undo covers what was held when the user asked, however long the
    // steps below take and whatever time has passed by then.
    const Timestamp askedAt = now();
    if (!entry.isHeldAt(askedAt))
        co_return ChatMessagePtr();
    const MessageKey key = entry.key();
    // Counted until the held list is refreshed, so that a stop and drain
    // waits for all of it.
    const TaskScope::Operation operation = m_scope.track();
    // Exceptions are kept rather than passed on at once: the claim must be released and the held
    // list refreshed first, and co_await is not allowed inside a catch handler.
    std::exception_ptr failure;
    ChatMessagePtr result;
    {
        UndoAsked asked(*this, key);
        // A dispatch of this entry that runs now (the one its enqueue
        // started, or the hold timer's) ends without sending it.
        while (m_inFlight.contains(key)) {
            // The future is taken out before waiting because release() erases the map entry. The
            // loop then tests again, since another dispatch may have claimed the key by the time
            // this coroutine resumes.
            SharedFuture<void> ended = m_inFlight.value(key).future();
            co_await ended;
            if (!m_running)
                co_return ChatMessagePtr();
        }
        // Nothing is awaited between the loop's last test and this call, so the claim succeeds and
        // its result need not be checked.
        claim(key);
        try {
            result = co_await undoLoaded(key, askedAt);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    release(key);
    try {
        co_await refreshHeldMessages();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<ChatMessagePtr> OutboxService::undoLoaded(MessageKey key, Timestamp askedAt)
{
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    const OutboxEntry *found = findByKey(entries, key);
    if (!found)
        co_return ChatMessagePtr();
    const OutboxEntry entry = *found;
    const ChatMessagePtr message = m_messages.getMessage(entry.chatId, entry.messageId);
    // The entry is loaded anew, so it may have changed since the caller's copy was made. A message
    // with retryingAt has had a send attempt begun and is no longer undone.
    if (!entry.isHeldAt(askedAt) || !message || leftTheDevice(*message) || message->retryingAt())
        co_return ChatMessagePtr();
    // The cancelled mark is stored before anything is removed. If the work breaks off after that,
    // a later drain picks the entry up whatever its backoff, and the dispatch finishes the
    // cancellation instead of sending.
    const OutboxEntry cancelled = entry.copyWith(std::nullopt, std::nullopt, true);
    co_await m_queue.upsert(cancelled);
    co_await completeCancellation(cancelled);
    co_return message;
}

QCoro::Task<void> OutboxService::completeCancellation(OutboxEntry entry)
{
    // The message comes first and the entry last: if this call throws, the cancelled entry is
    // still in the queue for another try. A failed removal is only logged for the same reason, as
    // a later drain repeats both steps.
    co_await m_messages.cancelUnsubmittedMessage(entry.chatId, entry.messageId);
    m_failedAtGeneration.remove(entry.key());
    try {
        co_await m_queue.remove(entry.chatId, entry.messageId);
    } catch (...) {
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("cancel_remove"), QStringLiteral("failed"));
    }
}

// The held list.

QCoro::Task<void> OutboxService::refreshHeldMessages()
{
    if (!m_running)
        co_return;
    // Several refreshes may overlap while the queue loads. Only the one started last publishes, so
    // an older snapshot cannot replace a newer one.
    const quint64 generation = m_heldGeneration.advance();
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    if (!m_running || !m_heldGeneration.isCurrent(generation))
        co_return;
    const Timestamp at = now();
    QList<OutboxEntry> held;
    for (const OutboxEntry &entry : entries) {
        if (entry.isHeldAt(at))
            held.append(entry);
    }
    // Soonest first, because the timer below is set from the first entry.
    std::stable_sort(held.begin(), held.end(),
                     [](const OutboxEntry &a, const OutboxEntry &b) { return a.sendAfter->micros() < b.sendAfter->micros(); });
    m_held.setValue(held);
    // Expires the token of the previous hold timer, which then does nothing when it wakes.
    m_holdTimer.reset();
    if (!held.isEmpty()) {
        m_holdTimer = std::make_shared<Timer>();
        // Rounded up to whole milliseconds: with 1,200 microseconds left this gives 2 ms. Rounding
        // down to 1 ms would wake the drain while the entry is still held.
        const qint64 wait = (held.first().sendAfter->micros() - at.micros() + 999) / 1000;
        m_timers.start(runHoldTimer(m_holdTimer, wait), QStringLiteral("hold_timer"));
    }
}

// Drain and dispatch.

QCoro::Task<void> OutboxService::drainDueEntries(bool force)
{
    if (!m_running)
        co_return;
    const TaskScope::Operation operation = m_scope.track();
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    const Timestamp at = now();
    co_await refreshHeldMessages();
    std::vector<QCoro::Task<void>> dispatches;
    for (const OutboxEntry &entry : entries) {
        // Cancelled entries go through whatever their backoff, since only their removal is left to
        // do. QCoro tasks start running when called, so the dispatches are under way together and
        // the loop below gathers their ends.
        if (entry.cancelled || force || isRetryDue(entry, at))
            dispatches.push_back(dispatchEntry(entry, force));
    }
    std::exception_ptr failure;
    for (QCoro::Task<void> &dispatch : dispatches) {
        try {
            // Each dispatch is awaited even after another has failed; the first failure is passed
            // on at the end.
            co_await std::move(dispatch);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Gives one holder at a time the right to work on a key. A dispatch that gets false simply ends,
// because the holder is dealing with that entry.
bool OutboxService::claim(const MessageKey &key)
{
    if (m_inFlight.contains(key))
        return false;
    m_inFlight.insert(key, Completer<void>());
    return true;
}

void OutboxService::release(const MessageKey &key)
{
    const auto it = m_inFlight.find(key);
    if (it == m_inFlight.end())
        return;
    // The completer is taken out and the key erased before completing, so that a waiter resumed by
    // complete() already finds the key free.
    Completer<void> ended = it.value();
    m_inFlight.erase(it);
    ended.complete();
}

void OutboxService::startDispatch(const OutboxEntry &entry)
{
    // Forced, as a newly queued entry or a manual retry should not wait for a backoff.
    m_scope.start(dispatchEntry(entry, true), QStringLiteral("dispatch"));
}

// Only the key of `entry` is used; dispatchLoaded() reads the entry again, because the copy may be
// old by the time the key is claimed. The claim is released on failure too, or the key would stay
// blocked and an undo would wait on it without end.
QCoro::Task<void> OutboxService::dispatchEntry(OutboxEntry entry, bool force)
{
    if (!m_running)
        co_return;
    const MessageKey key = entry.key();
    if (!claim(key))
        co_return;
    std::exception_ptr failure;
    try {
        co_await dispatchLoaded(key, force);
    } catch (...) {
        failure = std::current_exception();
    }
    release(key);
    try {
        const TaskScope::Operation refresh = m_scope.track();
        co_await refreshHeldMessages();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> OutboxService::dispatchLoaded(MessageKey key, bool force)
{
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    const OutboxEntry *found = findByKey(entries, key);
    // An undo asked for meanwhile decides about this entry.
    if (!m_running || !found || m_undoAsked.contains(key))
        co_return;
    const OutboxEntry entry = *found;
    if (entry.cancelled) {
        co_await completeCancellation(entry);
        co_return;
    }
    // Tested without regard to `force`, so neither the start-up drain nor the dispatch at enqueue
    // cuts the undo time short.
    if (entry.isHeldAt(now()))
        co_return;
    if (entry.relayPayload) {
        co_await dispatchRelayEntry(entry, force);
        co_return;
    }
    const ChatMessagePtr message = m_messages.getMessage(entry.chatId, entry.messageId);
    // Nothing is left to send, so the entry alone is removed. This also tidies up after a send
    // that was recorded on the message but whose entry was not yet removed.
    if (!message || leftTheDevice(*message)) {
        m_failedAtGeneration.remove(key);
        co_await m_queue.remove(entry.chatId, entry.messageId);
        co_return;
    }
    if (!m_transport.supportsMessage(*message)) {
        co_await m_messages.markFailed(entry.chatId, entry.messageId, kNotSupported, entry.retryCount, now());
        m_failedAtGeneration.remove(key);
        co_await m_queue.remove(entry.chatId, entry.messageId);
        co_return;
    }
    // Judged again on the entry just loaded, as another attempt may have changed its times since
    // the drain took its list.
    if (!force && !isRetryDue(entry, now()))
        co_return;
    // Applies to forced dispatches as well. The message is marked failed before the entry goes, so
    // the user sees why it stopped, and without an entry no drain tries it again.
    if (isMedia(*message) && mediaRetryLimitExceeded(entry, now())) {
        co_await m_messages.markFailed(entry.chatId, entry.messageId, kWindowExceeded, entry.retryCount, now());
        m_failedAtGeneration.remove(key);
        co_await m_queue.remove(entry.chatId, entry.messageId);
        co_return;
    }
    // The number and start time of this attempt, stored only if it fails. A first failure stores
    // 1, so the next try is due 5 s after attemptAt, counted from the start of the attempt and not
    // from its end.
    const int attempt = entry.retryCount + 1;
    const Timestamp attemptAt = now();
    if (entry.retryCount > 0)
        co_await restartHelperBeforeRetry(key);
    // Asked again because an undo may have come while the helper was restarting.
    if (m_undoAsked.contains(key))
        co_return;
    co_await m_messages.markRetrying(entry.chatId, entry.messageId, attempt, attemptAt);
    if (!m_running)
        co_return;
    // Once a send has begun, its outcome is recorded even when the outbox
    // is cancelled meanwhile: the recording ends before the scope closes.
    m_scope.throwIfCancelled();
    const OskelMessageTransportResult result = co_await m_transport.sendChatMessage(message);
    if (result == OskelMessageTransportResult::sent) {
        // Recorded on the message before the entry is removed. In the opposite order, a break
        // between the two steps would leave a sent message that looks unsent and has no entry.
        co_await m_messages.markSubmitted(entry.chatId, entry.messageId, now());
        m_failedAtGeneration.remove(key);
        co_await m_queue.remove(entry.chatId, entry.messageId);
        co_return;
    }
    // Notes which helper generation the attempt failed under, so that the next retry can tell
    // whether a restart has happened since.
    rememberFailedAttempt(key);
    co_await m_queue.upsert(entry.copyWith(attempt, attemptAt));
    co_await m_messages.markFailed(entry.chatId, entry.messageId, errorTextFor(result), attempt, attemptAt);
}

QCoro::Task<void> OutboxService::dispatchRelayEntry(OutboxEntry entry, bool force)
{
    if (!force && !isRetryDue(entry, now()))
        co_return;
    const MessageKey key = entry.key();
    const std::optional<RelayMessage> message = RelayClient::relayMessageFromPayloadMap(*entry.relayPayload);
    const bool isEdit = message && message->kind() == RelayKind::MessageEdit;
    // The entry is dropped without a retry when its payload cannot be read, when the photo service
    // does not permit it, or when its edit no longer applies. The edit test stands last because it
    // changes the local message and should run only for an action that may go out.
    if (!message || !m_profilePhotos.permitsOutgoing(*message) || (isEdit && !co_await applyQueuedTextEdit(*message))) {
        m_failedAtGeneration.remove(key);
        co_await m_queue.remove(entry.chatId, entry.messageId);
        co_return;
    }
    const int attempt = entry.retryCount + 1;
    const Timestamp attemptAt = now();
    if (entry.retryCount > 0)
        co_await restartHelperBeforeRetry(key);
    const OskelMessageTransportResult result = co_await m_transport.sendRelayAction(*message, isEdit);
    if (result != OskelMessageTransportResult::sent) {
        rememberFailedAttempt(key);
        // Relay actions have no send error to show on a chat message, so a failure is kept only as
        // the entry's retry count and time. No retry window applies here either.
        co_await m_queue.upsert(entry.copyWith(attempt, attemptAt));
        co_return;
    }
    if (isEdit)
        co_await m_messages.markTextEditSubmitted(message->chatId, message->messageId,
                                                  message->as<RelayEditPayload>()->targetMessageId);
    m_failedAtGeneration.remove(key);
    co_await m_queue.remove(entry.chatId, entry.messageId);
}

void OutboxService::rememberFailedAttempt(const MessageKey &key)
{
    m_failedAtGeneration.insert(key, m_helper.generation());
}

// A retry restarts the helper, which fails every request pending in it
// (other sends, mailbox decrypts), so it restarts only when nothing has
// restarted it since this entry's failed attempt. A restart already under
// way is awaited instead. An entry whose failed attempt was made before this
// run of the program meets a helper started since.
QCoro::Task<void> OutboxService::restartHelperBeforeRetry(MessageKey key)
{
    const auto failedAt = m_failedAtGeneration.constFind(key);
    if (!m_helper.shouldRestart(failedAt == m_failedAtGeneration.constEnd() ? std::nullopt
                                                                            : std::optional<quint64>(*failedAt)))
        co_return;
    co_await m_scope.guard(m_helper.restart(kTag));
}

// Start-up recovery.

QCoro::Task<void> OutboxService::recoverUnrecordedQueueEntries()
{
    QList<ChatMessagePtr> unrecorded;
    // Collects the user's own messages that are marked queued, have not failed and have not left
    // the device. Those without a queue entry would otherwise look as if they were waiting for a
    // send that nothing will start.
    for (const ChatMessagePtr &message : m_messages.getQueuedOrFailedMessages()) {
        if (m_identity.isSelfSender(message->senderId()) && message->queuedAt() && !message->failedAt()
            && !leftTheDevice(*message))
            unrecorded.append(message);
    }
    // The comparison with the queue is made only when the message store loaded cleanly.
    if (unrecorded.isEmpty() || !m_messages.loadedCleanly())
        co_return;
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    QSet<MessageKey> recorded;
    for (const OutboxEntry &entry : entries)
        recorded.insert(MessageKey{entry.chatId, entry.messageId});
    for (const ChatMessagePtr &message : unrecorded) {
        if (!m_running)
            break;
        if (recorded.contains(MessageKey{message->chatId(), message->id()}))
            continue;
        // Compares the pointers: if the stored message was replaced during the waits, the newer
        // one is left alone instead of being overwritten from an old copy.
        if (m_messages.getMessage(message->chatId(), message->id()) != message)
            continue;
        ChatMessage::Changes changes;
        changes.queuedAt = std::nullopt;
        changes.retryingAt = std::nullopt;
        co_await m_messages.replaceMessage(std::make_shared<const ChatMessage>(message->copyWith(changes)));
    }
}

// Media.

QCoro::Task<std::optional<qint64>> OutboxService::mediaWeight(ChatMessagePtr message)
{
    try {
        if (message->type() == QLatin1String("attachment")) {
            const qint64 size = message->attachmentSize().value_or(0);
            if (size < 1 || size > kMaxAttachmentBytes)
                co_return std::nullopt;
            const QString attachmentId = message->attachmentId().value_or(message->id()).trimmed();
            const QString path = message->attachmentPath().value_or(QString()).trimmed();
            if (attachmentId.isEmpty() || path.isEmpty())
                co_return std::nullopt;
            const std::optional<QString> file = co_await m_media.resolveEncryptedFile(attachmentId, path);
            if (!file)
                co_return std::nullopt;
            const QFileInfo info(*file);
            if (!info.exists() || !info.isFile())
                co_return std::nullopt;
            const qint64 length = info.size();
            // The file must be exactly the declared size plus the overhead: for a size of 1000 it
            // has to be 1000 + kAttachmentObjectOverhead bytes long. A cut-off file is refused
            // here before it is queued, and the weight returned includes the overhead.
            if (length < 1 + kAttachmentObjectOverhead || length > kMaxAttachmentBytes + kAttachmentObjectOverhead
                || length != size + kAttachmentObjectOverhead)
                co_return std::nullopt;
            co_return length;
        }
        if (message->type() == QLatin1String("voice")) {
            const std::optional<QString> file =
                co_await m_voiceNotes.resolveReadableFile(message->id(), message->voiceMime(), message->voicePath());
            if (!file || !QFileInfo(*file).isFile())
                co_return std::nullopt;
            // A voice note is weighed by the bytes readBytes() returns, so it is read whole; the
            // buffer is wiped as soon as its length is known.
            QByteArray bytes = co_await m_voiceNotes.readBytes(*file, message->id(), message->voiceMime().value_or(QString()));
            const qint64 count = bytes.size();
            Bytes::wipe(bytes);
            if (count < 1 || count > kMaxVoiceBytes)
                co_return std::nullopt;
            co_return count;
        }
        co_return 0;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> OutboxService::canQueueMediaMessage(ChatMessagePtr message)
{
    if (!isMedia(*message))
        co_return true;
    const std::optional<qint64> weight = co_await mediaWeight(message);
    if (!weight || *weight > kMediaBudgetBytes)
        co_return false;
    const QList<OutboxEntry> entries = co_await m_queue.loadAll();
    const MessageKey ownKey = keyOf(*message);
    qint64 total = 0;
    for (const OutboxEntry &entry : entries) {
        // The message's own entry is left out, or a retry would count the same media twice.
        if (entry.key() == ownKey)
            continue;
        const ChatMessagePtr queued = m_messages.getMessage(entry.chatId, entry.messageId);
        if (!queued || !isMedia(*queued))
            continue;
        const std::optional<qint64> queuedWeight = co_await mediaWeight(queued);
        // With one queued item that cannot be weighed the total is unknown, so the new message is
        // refused rather than admitted on a sum that is too low.
        if (!queuedWeight)
            co_return false;
        total += *queuedWeight;
        if (total > kMediaBudgetBytes)
            co_return false;
    }
    // `total` is at most the budget here, so the difference is not negative. A message that fills
    // the remaining bytes exactly is still admitted.
    co_return *weight <= kMediaBudgetBytes - total;
}
