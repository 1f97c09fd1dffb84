#pragma once

#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "core/oskel/typing_indicator_backend.h"
#include "core/oskel/typing_indicator_state.h"
#include "core/value_notifier.h"
#include "platform/app_lifecycle.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class ChatStore;
class SecurityStore;
class TypingIndicatorsStore;

enum class TypingAvailability { checking, available, unavailable };

// Typing indicators for the open conversation. While a chat is active, the
// setting is on, the application is unlocked and in the foreground and this
// device has a relay address (eligible), it polls the relay's ephemeral
// interface every 2 s (every 60 s while the relay does not offer typing),
// decrypts what arrives and feeds it to `state()`; and it announces the
// user's own typing to the chat's peers at most once every 3 s, with a stop
// 4 s after the last input. Any change that ends eligibility resets the
// transient state: running work turns stale, timers stop, observations are
// cleared and the lease is closed once the running poll has finished. All
// timers run on the process clock.
class TypingIndicatorService : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kPollAvailableMs = 2000;
    static constexpr qint64 kPollOtherwiseMs = 60000;
    static constexpr qint64 kAvailabilityKeptMs = 60000;
    static constexpr qint64 kPruneEveryMs = 250;
    static constexpr qint64 kIdleStopMs = 4000;
    static constexpr qint64 kAnnounceEveryMs = 3000;
    static constexpr qint64 kSendWithinMs = 4000;

    using Probe = std::function<QCoro::Task<bool>()>;

    TypingIndicatorService(TypingIndicatorsStore &setting, SecurityStore &security, ChatStore &chats,
                           AppLifecycle &lifecycle, TypingIndicatorBackend &backend, QObject *parent = nullptr);
    ~TypingIndicatorService() override;

    // Once per run, at start-up: observes the lifecycle, the setting, the
    // lock and the chats.
    void init();
    void didChangeAppLifecycleState(AppLifecycleState state);
    // The conversation shown now, or none.
    void setActiveChat(std::optional<QString> chatId);
    void leaveChat(const QString &chatId);
    // On each composer change while it has focus; `typing`: the text is not blank.
    void updateLocalTyping(const QString &chatId, bool typing);
    // On send, on starting an edit and when the draft is replaced.
    void stopTyping(const QString &chatId);
    // Whether the relay offers typing indicators; asked again at most once
    // per 60 s unless forced.
    QCoro::Task<bool> refreshAvailability(bool force = false);
    void reevaluate();
    // Around a restore or a wipe.
    QCoro::Task<void> suspendAndDrain();
    void resumeAfterDataMutation();
    // Shutdown: suspends for good and ends the timers at once; the polls,
    // checks, sends and lease closes under way end as their requests do.
    void cancel();
    // Completes once every timer, poll, check, send and lease close has ended.
    QCoro::Task<void> closed();

    TypingIndicatorState &state() { return m_state; }
    ValueNotifier<TypingAvailability> &availability() { return m_availability; }
    const std::optional<QString> &activeChatId() const { return m_activeChatId; }
    bool isEligible() const;
    bool isReady() const;

    // Asks `probe` instead of the backend's capability probe (tests, the
    // devtool's tile view).
    void setProbeForTests(Probe probe) { m_probe = std::move(probe); }
    // Whether an announcement or stop is being sent.
    bool isDispatching() const { return m_runningDispatchSequence.has_value(); }

Q_SIGNALS:
    // An announcement (`active`) or stop that began at `startedAtMs` on the
    // clock's elapsed time has been handed over; `sent`: it reached a peer.
    void dispatched(qint64 startedAtMs, bool active, bool sent);

private:
    ChatThreadPtr activeChat() const;
    void clearTransient();
    void poll();
    void dispatch(bool active);
    void startPollTimer(qint64 milliseconds);
    void cancelPollTimer();
    void startTicker();
    void cancelTicker();
    void startIdleTimer(const QString &chatId);
    void cancelIdleTimer();
    void after(qint64 milliseconds, std::function<void()> fire);

    static QCoro::Task<void> runPoll(QPointer<TypingIndicatorService> self, quint64 sequence, quint64 generation,
                                     ChatThreadPtr chat, OskelAddress address, QString mailboxId);
    static QCoro::Task<void> pollBody(QPointer<TypingIndicatorService> self, quint64 generation, ChatThreadPtr chat,
                                      OskelAddress address, QString mailboxId);
    static QCoro::Task<void> runDispatch(QPointer<TypingIndicatorService> self, quint64 sequence, qint64 sentAt,
                                         RelayMessage message, TypingIndicatorBackend::IsCurrent current);
    static QCoro::Task<bool> runCheck(QPointer<TypingIndicatorService> self, quint64 generation);
    static QCoro::Task<void> closeLeaseAfter(QPointer<TypingIndicatorService> self, SharedFuture<void> poll,
                                             SharedFuture<void> previous, QString mailboxId);

    TypingIndicatorsStore &m_setting;
    SecurityStore &m_security;
    ChatStore &m_chats;
    AppLifecycle &m_lifecycle;
    TypingIndicatorBackend &m_backend;
    Probe m_probe;

    TypingIndicatorState m_state;
    ValueNotifier<TypingAvailability> m_availability{TypingAvailability::checking};
    bool m_initialised = false;
    bool m_suspended = false;
    bool m_resumed = true;
    std::optional<QString> m_activeChatId;
    quint64 m_generation = 0;
    quint64 m_dispatchCounter = 0;
    bool m_localTyping = false;
    std::optional<qint64> m_lastDispatchMs;
    std::optional<QString> m_leaseMailboxId;
    std::optional<qint64> m_lastCheckMs;

    // Timers: a token per timer; a fire whose token is no longer current does nothing.
    quint64 m_pollTimerToken = 0;
    bool m_pollTimerPending = false;
    quint64 m_tickerToken = 0;
    bool m_tickerRunning = false;
    quint64 m_idleTimerToken = 0;

    // Work in flight.
    quint64 m_sequence = 0;
    std::optional<quint64> m_runningPollSequence;
    SharedFuture<void> m_runningPoll;
    std::optional<quint64> m_runningDispatchSequence;
    SharedFuture<void> m_runningDispatch;
    SharedFuture<void> m_pendingLeaseClose;
    bool m_checkRunning = false;
    SharedFuture<bool> m_runningCheck;
    // The timers and every run above.
    TaskScope m_scope{QStringLiteral("Typing")};
};
