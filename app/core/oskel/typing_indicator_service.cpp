/*
 * Polls for typing in the one active chat and announces the local user's typing there. A change of
 * lifecycle, setting, lock, chat list or active chat leads to reevaluate(), which starts the poll
 * and the ticker while isEligible() holds and otherwise calls clearTransient(). Polling goes from
 * poll() through runPoll() to pollBody(), which feeds m_state; local typing goes from
 * updateLocalTyping() through dispatch() to runDispatch(). Suspended work compares the generation,
 * counter or token it started with to the present one and gives up when they differ. init() must
 * come first, as nothing is eligible before it.
 */
#include "core/oskel/typing_indicator_service.h"

#include "core/async/async.h"
#include "core/log.h"
#include "state/chat_store.h"
#include "state/security_store.h"
#include "state/typing_indicators_store.h"

#include <QUuid>

namespace {

qint64 elapsedMs()
{
    return Clock::instance().elapsedMillis();
}

// Waits until the future is done and drops its error, as the callers only need to know that the
// work has ended. An invalid future counts as done.
template<typename T>
QCoro::Task<void> settle(SharedFuture<T> future)
{
    if (!future.isValid())
        co_return;
    try {
        co_await future;
    } catch (...) {
    }
}

QString contactOf(const ChatThread &chat)
{
    return chat.contactId().value_or(QString()).trimmed();
}

} // namespace

TypingIndicatorService::TypingIndicatorService(TypingIndicatorsStore &setting, SecurityStore &security,
                                               ChatStore &chats, AppLifecycle &lifecycle,
                                               TypingIndicatorBackend &backend, QObject *parent)
    : QObject(parent), m_setting(setting), m_security(security), m_chats(chats), m_lifecycle(lifecycle),
      m_backend(backend)
{
}

TypingIndicatorService::~TypingIndicatorService() = default;

void TypingIndicatorService::init()
{
    if (m_initialised)
        return;
    m_initialised = true;
    m_suspended = false;
    connect(&m_lifecycle, &AppLifecycle::stateChanged, this, &TypingIndicatorService::didChangeAppLifecycleState);
    m_resumed = m_lifecycle.state() == AppLifecycleState::Resumed;
    m_setting.enabledNotifier().addListener(this, [this] { reevaluate(); });
    m_security.lockedNotifier().addListener(this, [this] { reevaluate(); });
    m_chats.chatsNotifier().addListener(this, [this] { reevaluate(); });
    reevaluate();
}

void TypingIndicatorService::didChangeAppLifecycleState(AppLifecycleState state)
{
    m_resumed = state == AppLifecycleState::Resumed;
    reevaluate();
}

ChatThreadPtr TypingIndicatorService::activeChat() const
{
    if (!m_activeChatId)
        return {};
    return m_chats.getChat(NormalizedId(*m_activeChatId));
}

// Availability is left to isReady(): polling needs only eligibility, because the poll itself asks
// whether the relay offers typing, while sending needs both.
bool TypingIndicatorService::isEligible() const
{
    return m_initialised && !m_suspended && m_resumed && m_setting.enabled() && !m_security.lockedNotifier().value()
           && activeChat() && m_backend.localAddress().has_value();
}

bool TypingIndicatorService::isReady() const
{
    return isEligible() && m_availability.value() == TypingAvailability::available;
}

void TypingIndicatorService::reevaluate()
{
    if (isEligible()) {
        // A pending timer or a running poll already leads to the next poll, so frequent
        // notifications do not start a second chain.
        if (!m_pollTimerPending && !m_runningPollSequence)
            poll();
        if (!m_tickerRunning)
            startTicker();
    } else {
        clearTransient();
    }
}

void TypingIndicatorService::clearTransient()
{
    ++m_generation;
    ++m_dispatchCounter;
    cancelPollTimer();
    cancelTicker();
    cancelIdleTimer();
    m_localTyping = false;
    m_lastDispatchMs.reset();
    m_state.clear();
    if (m_leaseMailboxId) {
        const QString mailboxId = *m_leaseMailboxId;
        m_leaseMailboxId.reset();
        // The close waits for the running poll, which might still renew the lease, and for the
        // previous close, so closes run one after another. That poll does not wait for this close
        // in turn, as it copied the older future when it began.
        m_pendingLeaseClose =
            Async::share(m_scope.run(closeLeaseAfter(QPointer(this), m_runningPoll, m_pendingLeaseClose, mailboxId)));
    }
}

QCoro::Task<void> TypingIndicatorService::closeLeaseAfter(QPointer<TypingIndicatorService> self, SharedFuture<void> poll,
                                                          SharedFuture<void> previous, QString mailboxId)
{
    co_await settle(poll);
    co_await settle(previous);
    if (!self)
        co_return;
    try {
        co_await self->m_backend.closeLease(mailboxId);
    } catch (...) {
        OskelLog::debugLine(OskelLog::Area::Engine, QStringLiteral("[Typing] lease close failed category=unavailable"));
    }
}

void TypingIndicatorService::poll()
{
    if (!isEligible() || m_runningPollSequence)
        return;
    const quint64 generation = m_generation;
    const ChatThreadPtr chat = activeChat();
    const std::optional<OskelAddress> address = m_backend.localAddress();
    const QString mailboxId = m_backend.deviceMailboxId();
    if (!chat || !address || mailboxId.isEmpty())
        return;
    const quint64 sequence = ++m_sequence;
    // Set before the call, because a QCoro task runs at once up to its first real suspension and
    // runPoll() may already clear it.
    m_runningPollSequence = sequence;
    m_runningPoll = Async::share(m_scope.run(runPoll(QPointer(this), sequence, generation, chat, *address, mailboxId)));
}

QCoro::Task<void> TypingIndicatorService::runPoll(QPointer<TypingIndicatorService> self, quint64 sequence,
                                                  quint64 generation, ChatThreadPtr chat, OskelAddress address,
                                                  QString mailboxId)
{
    try {
        co_await pollBody(self, generation, chat, address, mailboxId);
    } catch (...) {
        OskelLog::debugLine(OskelLog::Area::Engine, QStringLiteral("[Typing] poll failed category=unavailable"));
    }
    if (!self)
        co_return;
    // Freed first, as reevaluate() and poll() start no poll while a sequence is set.
    if (self->m_runningPollSequence == sequence)
        self->m_runningPollSequence.reset();
    if (self->isEligible() && self->m_generation == generation) {
        self->startPollTimer(self->m_availability.value() == TypingAvailability::available ? kPollAvailableMs
                                                                                         : kPollOtherwiseMs);
    } else if (self->isEligible()) {
        // The generation moved during the poll, for example by a switch of chat. The reevaluate()
        // of that moment found this poll running and started none, so the new one starts here.
        self->reevaluate();
    }
}

QCoro::Task<void> TypingIndicatorService::pollBody(QPointer<TypingIndicatorService> self, quint64 generation,
                                                   ChatThreadPtr chat, OskelAddress address, QString mailboxId)
{
    // Has to be asked again after a co_await: by then the service may be gone, no longer eligible
    // or on another chat.
    const auto current = [self, generation] { return self && self->isEligible() && self->m_generation == generation; };
    // A close still under way could end the lease that this poll opens.
    co_await settle(self->m_pendingLeaseClose);
    if (!current())
        co_return;
    const bool available = co_await self->refreshAvailability();
    if (!available || !current())
        co_return;
    // Taken before the request, so that the round trip counts towards the age of each envelope.
    const Timestamp t0 = Timestamp::now();
    // Noted before the request, so a clear while it runs still closes a lease the relay may have
    // opened.
    self->m_leaseMailboxId = mailboxId;
    TypingIndicatorBackend &backend = self->m_backend;
    const std::optional<EphemeralPoll> result = co_await backend.poll(mailboxId, chat, current);
    if (!current() || !result)
        co_return;
    const bool direct = !contactOf(*chat).isEmpty();
    const auto ageOf = [&result, &t0](const OskelInboundEnvelope &envelope) {
        // Server times are compared only with each other, so an offset of the device clock does
        // not matter. An envelope 2000 ms older than the answer, looked at 300 ms after t0, has
        // the age 2000 * 1000 + 300000 = 2300000 microseconds.
        return (result->serverTimestampMs - envelope.serverTimestampMs) * 1000 + (Timestamp::now().micros() - t0.micros());
    };
    for (const EphemeralEnvelope &polled : result->envelopes) {
        if (!current())
            co_return;
        const OskelInboundEnvelope &envelope = polled.envelope;
        const qint64 age = ageOf(envelope);
        if (age < 0 || age >= TypingIndicatorState::kLifetimeMicros)
            continue;
        // Compares users, not devices, so typing on the user's other devices is skipped too.
        if (envelope.source.userId == address.userId)
            continue;
        // A direct chat takes only envelopes that have no group and come from its contact; a group
        // chat takes only those that carry its own id.
        if (direct) {
            if (polled.groupId || envelope.source.userId != contactOf(*chat))
                continue;
        } else if (polled.groupId != std::optional<QString>(chat->id())) {
            continue;
        }
        std::optional<RelayMessage> message;
        try {
            message = co_await backend.decrypt(address, envelope);
        } catch (...) {
            OskelLog::debugLine(OskelLog::Area::Engine, QStringLiteral("[Typing] envelope skipped category=decrypt"));
            continue;
        }
        if (!current())
            co_return;
        if (!message)
            continue;
        // The age is worked out anew, since decrypting took time.
        self->m_state.accept(*chat, ageOf(envelope), envelope.source, self->isReady(),
                             direct ? std::nullopt : polled.groupId, address.userId, *message,
                             envelope.serverTimestampMs);
    }
}

QCoro::Task<bool> TypingIndicatorService::refreshAvailability(bool force)
{
    // Callers share a running check, even a forced one; force only passes over the kept result.
    if (m_checkRunning)
        co_return co_await SharedFuture<bool>(m_runningCheck);
    if (!force && m_lastCheckMs && elapsedMs() - *m_lastCheckMs < kAvailabilityKeptMs)
        co_return m_availability.value() == TypingAvailability::available;
    // Set before the start, since a check that ends without suspending has already cleared it when
    // the call returns.
    m_checkRunning = true;
    m_runningCheck = Async::share(m_scope.run(runCheck(QPointer(this), m_generation)));
    co_return co_await SharedFuture<bool>(m_runningCheck);
}

QCoro::Task<bool> TypingIndicatorService::runCheck(QPointer<TypingIndicatorService> self, quint64 generation)
{
    bool available = false;
    try {
        available = self->m_probe ? co_await self->m_probe() : co_await self->m_backend.supported();
    } catch (...) {
        available = false;
    }
    if (!self)
        co_return false;
    // Cleared before the staleness test, or a discarded check would keep later ones from starting.
    self->m_checkRunning = false;
    // A stale result leaves neither a time nor an availability behind, so it is not kept for the
    // next refresh.
    if (self->m_generation != generation || self->m_suspended)
        co_return false;
    self->m_lastCheckMs = elapsedMs();
    self->m_availability.setValue(available ? TypingAvailability::available : TypingAvailability::unavailable);
    // Outside a poll this replaces the waiting timer with a poll at once; inside one, reevaluate()
    // sees the running sequence and starts none.
    if (available && self->isEligible()) {
        self->cancelPollTimer();
        self->reevaluate();
    }
    co_return available;
}

void TypingIndicatorService::updateLocalTyping(const QString &chatId, bool typing)
{
    if (!isReady() || m_activeChatId != std::optional<QString>(chatId))
        return;
    cancelIdleTimer();
    if (!typing) {
        stopTyping(chatId);
        return;
    }
    // Set before dispatch(), whose currency test compares it with the announced state.
    m_localTyping = true;
    startIdleTimer(chatId);
    if (m_lastDispatchMs && elapsedMs() - *m_lastDispatchMs < kAnnounceEveryMs)
        return;
    dispatch(true);
}

void TypingIndicatorService::stopTyping(const QString &chatId)
{
    if (m_activeChatId != std::optional<QString>(chatId))
        return;
    cancelIdleTimer();
    if (!m_localTyping)
        return;
    m_localTyping = false;
    // Makes a start announcement still under way no longer current.
    ++m_dispatchCounter;
    if (isReady())
        dispatch(false);
}

void TypingIndicatorService::dispatch(bool active)
{
    if (!isReady() || m_runningDispatchSequence)
        return;
    const quint64 generation = m_generation;
    const quint64 counter = ++m_dispatchCounter;
    const ChatThreadPtr chat = activeChat();
    const std::optional<OskelAddress> address = m_backend.localAddress();
    if (!chat || !address)
        return;
    const qint64 sentAt = elapsedMs();
    m_lastDispatchMs = sentAt;
    QPointer<TypingIndicatorService> self(this);
    // Lets the backend ask during the send whether it still matters: a start is out of date once
    // typing stops, the chat changes, a newer dispatch begins or kSendWithinMs has passed.
    TypingIndicatorBackend::IsCurrent current = [self, generation, counter, active, sentAt] {
        return self && self->isReady() && self->m_generation == generation && self->m_dispatchCounter == counter
               && self->m_localTyping == active && elapsedMs() - sentAt < kSendWithinMs;
    };
    RelayMessage message;
    message.messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    message.chatId = chat->id();
    message.createdAt = Timestamp::nowUtc();
    const QString contactId = contactOf(*chat);
    if (!contactId.isEmpty())
        message.directPeerId = contactId;
    message.senderId = address->userId;
    message.payload = RelayTypingPayload{active};
    const quint64 sequence = ++m_sequence;
    m_runningDispatchSequence = sequence;
    m_runningDispatch =
        Async::share(m_scope.run(runDispatch(self, sequence, sentAt, std::move(message), std::move(current))));
}

QCoro::Task<void> TypingIndicatorService::runDispatch(QPointer<TypingIndicatorService> self, quint64 sequence,
                                                      qint64 sentAt, RelayMessage message,
                                                      TypingIndicatorBackend::IsCurrent current)
{
    // Read before the message is moved into send().
    const auto *typing = message.as<RelayTypingPayload>();
    const bool active = typing && typing->active;
    bool sent = false;
    try {
        sent = co_await self->m_backend.send(std::move(message), std::move(current));
    } catch (...) {
        OskelLog::debugLine(OskelLog::Area::Engine, QStringLiteral("[Typing] send failed category=unavailable"));
    }
    if (!self)
        co_return;
    if (self->m_runningDispatchSequence == sequence)
        self->m_runningDispatchSequence.reset();
    // Emitted after the sequence is freed, so a handler can dispatch again at once. A send that
    // threw reports false.
    Q_EMIT self->dispatched(sentAt, active, sent);
}

void TypingIndicatorService::setActiveChat(std::optional<QString> chatId)
{
    if (chatId == m_activeChatId)
        return;
    // Runs while the old id is still set, so the old chat's typing state and lease are ended
    // before the new chat starts.
    clearTransient();
    m_activeChatId = std::move(chatId);
    reevaluate();
}

void TypingIndicatorService::leaveChat(const QString &chatId)
{
    // A late leave for a chat that is no longer active changes nothing.
    if (m_activeChatId == std::optional<QString>(chatId))
        setActiveChat(std::nullopt);
}

QCoro::Task<void> TypingIndicatorService::suspendAndDrain()
{
    m_suspended = true;
    clearTransient();
    // Copied after clearTransient(), so a lease close begun there is waited for too, and held as
    // locals because the members could be replaced during the waits.
    const SharedFuture<void> poll = m_runningPoll;
    const SharedFuture<void> dispatch = m_runningDispatch;
    const SharedFuture<void> close = m_pendingLeaseClose;
    const SharedFuture<bool> check = m_runningCheck;
    co_await settle(poll);
    co_await settle(dispatch);
    co_await settle(close);
    co_await settle(check);
}

// Final, unlike suspendAndDrain(): with the scope cancelled, resumeAfterDataMutation() does
// nothing.
void TypingIndicatorService::cancel()
{
    m_suspended = true;
    clearTransient();
    m_scope.cancel();
}

QCoro::Task<void> TypingIndicatorService::closed()
{
    co_await m_scope.closed();
}

void TypingIndicatorService::resumeAfterDataMutation()
{
    if (m_scope.isCancelled())
        return;
    // No chat is active afterwards, so polling starts again only after setActiveChat(). Forgetting
    // the check time makes the next refresh ask the relay again.
    m_activeChatId.reset();
    m_lastCheckMs.reset();
    m_availability.setValue(TypingAvailability::checking);
    m_suspended = false;
    reevaluate();
}

void TypingIndicatorService::after(qint64 milliseconds, std::function<void()> fire)
{
    QPointer<TypingIndicatorService> self(this);
    // What the coroutine needs is passed as parameters: captures would live in the lambda object,
    // which is gone once this statement ends.
    m_scope.start(
        [](TaskScope &scope, QPointer<TypingIndicatorService> self, qint64 milliseconds,
           std::function<void()> fire) -> QCoro::Task<void> {
            co_await scope.delay(milliseconds);
            if (self)
                fire();
        }(m_scope, self, milliseconds, std::move(fire)),
        QStringLiteral("timer"));
}

void TypingIndicatorService::startPollTimer(qint64 milliseconds)
{
    // A wait cannot be withdrawn, only ignored: if the timer holds token 4 and a cancel raises the
    // member to 5, the callback finds them different and returns.
    const quint64 token = ++m_pollTimerToken;
    m_pollTimerPending = true;
    after(milliseconds, [this, token] {
        if (token != m_pollTimerToken)
            return;
        m_pollTimerPending = false;
        poll();
    });
}

void TypingIndicatorService::cancelPollTimer()
{
    ++m_pollTimerToken;
    m_pollTimerPending = false;
}

void TypingIndicatorService::startTicker()
{
    const quint64 token = ++m_tickerToken;
    m_tickerRunning = true;
    m_scope.start(
        [](TaskScope &scope, QPointer<TypingIndicatorService> self, quint64 token) -> QCoro::Task<void> {
            for (;;) {
                // A cancel ends the wait, so the scope is alive after it.
                co_await scope.delay(kPruneEveryMs);
                if (!self || self->m_tickerToken != token)
                    co_return;
                self->m_state.prune();
            }
        }(m_scope, QPointer(this), token),
        QStringLiteral("ticker"));
}

void TypingIndicatorService::cancelTicker()
{
    ++m_tickerToken;
    m_tickerRunning = false;
}

void TypingIndicatorService::startIdleTimer(const QString &chatId)
{
    const quint64 token = ++m_idleTimerToken;
    // The chat id is captured by value, and stopTyping() ignores it if another chat has become
    // active.
    after(kIdleStopMs, [this, token, chatId] {
        if (token == m_idleTimerToken)
            stopTyping(chatId);
    });
}

void TypingIndicatorService::cancelIdleTimer()
{
    ++m_idleTimerToken;
}
