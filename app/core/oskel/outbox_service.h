#pragma once

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/oskel/helper_restarts.h"
#include "core/oskel/oskel_message_transport.h"
#include "core/relay/relay_message.h"
#include "core/store/store_persistence_queue.h"
#include "core/value_notifier.h"
#include "models/chat_message.h"
#include "state/outbox_queue.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class IdentityStore;
class MediaStorage;
class MessageStore;
class ProfilePhotoSyncService;
class UndoSendStore;
class VoiceNoteStorage;

// The one send scheduler. Every own chat message (text, sticker, voice note,
// attachment) and every relay message that must reach its peers (edits,
// receipts, reactions, profile-photo messages) gets an entry in the
// persistent queue, is dispatched to the outbound transport when due, kept
// with a growing back-off when it fails, and (for chat messages) marked in
// the message store: queued, retrying, submitted or failed with a fixed
// text. New chat messages are held five seconds while undo-send is on; the
// held entries are published for the undo-send bar. Queued media are
// bounded to 64 MiB of stored bytes and, once queued, to five attempts in
// 24 hours.
//
// Every decision is taken on a freshly loaded queue. One dispatch per entry
// at a time (the in-flight set); different entries are dispatched together.
// An undo covers the entries held when it is asked for: from that moment no
// dispatch starts to send them, and the undo waits for a dispatch of the
// same entry that is running to end before it cancels.
// Timers (the 15 s drain, the hold) run on the process Clock. A retry
// restarts the helper process first, unless it has been restarted since
// that entry's failed attempt (the helper's restart generation), so that a
// drain of many failed entries restarts it at most once. An object of the
// application context.
class OutboxService
{
public:
    static constexpr qint64 kDrainPeriodMs = 15000;
    static constexpr qint64 kUndoHoldMs = 5000;
    static constexpr qint64 kMediaBudgetBytes = Q_INT64_C(67108864);
    static constexpr qint64 kMaxAttachmentBytes = Q_INT64_C(16777216);
    static constexpr qint64 kAttachmentObjectOverhead = 33;
    static constexpr qint64 kMaxVoiceBytes = 563200;
    static constexpr qint64 kStopTimeoutMs = 60000;

    // The helper process as the retries see it. The outbox takes its
    // restarts (HelperRestarts); the context hands it the ones the
    // attachment sends use too, so a restart either begins serves both.
    using HelperProcess = HelperRestarts::Process;

    OutboxService(MessageStore &messages, OutboxQueue &queue, UndoSendStore &undoSend, IdentityStore &identity,
                  OskelMessageTransport &transport, HelperRestarts helper, MediaStorage &media,
                  VoiceNoteStorage &voiceNotes, ProfilePhotoSyncService &profilePhotos);
    ~OutboxService();
    OutboxService(const OutboxService &) = delete;
    OutboxService &operator=(const OutboxService &) = delete;

    // Starts the drain timer (once), clears the queued mark of own messages
    // that have no entry, publishes the held entries and starts a forced
    // drain. A failure of the recovery or of the held list reaches the caller.
    QCoro::Task<void> start();
    // Stops scheduling at once; running work ends at its next check.
    void stop();
    // Stops, waits until no operation or dispatch runs (the scope closed),
    // then clears the transport's caches; after 60 s fails with "Oskel outbox
    // did not stop safely." (the service stays stopped, the caches stay).
    QCoro::Task<void> stopAndDrain();
    // Shutdown: stops for good; the timers end at once, a dispatch ends at
    // its next step (a send under way is awaited and its outcome recorded).
    void cancel();
    // Completes once every operation, dispatch and timer has ended.
    QCoro::Task<void> closed();
    // Completes once no operation or dispatch runs (the timers run on).
    QCoro::Task<void> settled();
    bool isRunning() const { return m_running; }

    // The entries held for undo-send now, earliest `sendAfter` first.
    ValueNotifier<QList<OutboxEntry>> &heldMessages() { return m_held; }

    // Queues an own message just added to the message store (held 5 s while
    // undo-send is on and `allowUndo`) and starts its dispatch.
    QCoro::Task<void> enqueueChatMessage(ChatMessagePtr message, bool allowUndo = true);
    // Queues a relay message and starts its dispatch; false when stopped or
    // when a queued text edit could not be applied locally.
    QCoro::Task<bool> enqueueRelayMessage(RelayMessage message);
    // The user's retry of an own message: true when it was queued afresh and
    // its dispatch started.
    QCoro::Task<bool> retryChatMessage(ChatMessagePtr message);
    // Cancels one entry held at the time of the call and gives back its
    // message as it was; null when it was not held then or its message has
    // started sending. A failing cancellation leaves the cancelled entry
    // queued (a later drain completes it) and fails.
    QCoro::Task<ChatMessagePtr> undoMessage(OutboxEntry entry);

    // Dispatches the due (or, forced, every) entry and waits for them all;
    // fails with the first failure once all have ended.
    QCoro::Task<void> drainDueEntries(bool force = false);

    // The fixed text stored as a message's last send error for a result.
    static QString errorTextFor(OskelMessageTransportResult result);
    // The failed result whose error text this is; none for any other text.
    static std::optional<OskelMessageTransportResult> resultForErrorText(const QString &text);
    // The wait after the last failed attempt before the next one.
    static qint64 backoffMillis(int retryCount);
    // Not held, and the back-off since the last failed attempt has passed.
    static bool isRetryDue(const OutboxEntry &entry, const Timestamp &now);
    // The attempts or the age of a media entry are used up.
    static bool mediaRetryLimitExceeded(const OutboxEntry &entry, const Timestamp &now);

    // Tests: the operations and dispatches running now (timers aside).
    int activeOperationsForTests() const { return m_scope.runningCount(); }
    int inFlightForTests() const { return int(m_inFlight.size()); }

private:
    struct Timer
    {
    };
    class UndoAsked;

    // Takes the key for one dispatch or undo; false when one holds it.
    bool claim(const MessageKey &key);
    // Gives the key back and wakes whoever waits for it.
    void release(const MessageKey &key);

    QCoro::Task<void> enqueueSupportedMessage(ChatMessagePtr message, bool allowUndo);
    QCoro::Task<bool> retrySupportedMessage(ChatMessagePtr message);
    QCoro::Task<void> dispatchEntry(OutboxEntry entry, bool force);
    QCoro::Task<void> dispatchLoaded(MessageKey key, bool force);
    QCoro::Task<void> dispatchRelayEntry(OutboxEntry entry, bool force);
    QCoro::Task<void> restartHelperBeforeRetry(MessageKey key);
    void rememberFailedAttempt(const MessageKey &key);
    QCoro::Task<ChatMessagePtr> undoLoaded(MessageKey key, Timestamp askedAt);
    QCoro::Task<void> completeCancellation(OutboxEntry entry);
    QCoro::Task<bool> applyQueuedTextEdit(RelayMessage message);
    QCoro::Task<void> refreshHeldMessages();
    QCoro::Task<void> recoverUnrecordedQueueEntries();
    QCoro::Task<std::optional<qint64>> mediaWeight(ChatMessagePtr message);
    QCoro::Task<bool> canQueueMediaMessage(ChatMessagePtr message);
    void startDispatch(const OutboxEntry &entry);
    QCoro::Task<void> runDrainTimer(std::weak_ptr<Timer> timer);
    QCoro::Task<void> runHoldTimer(std::weak_ptr<Timer> timer, qint64 milliseconds);

    MessageStore &m_messages;
    OutboxQueue &m_queue;
    UndoSendStore &m_undoSend;
    IdentityStore &m_identity;
    OskelMessageTransport &m_transport;
    HelperRestarts m_helper;
    MediaStorage &m_media;
    VoiceNoteStorage &m_voiceNotes;
    ProfilePhotoSyncService &m_profilePhotos;

    bool m_running = false;
    ValueNotifier<QList<OutboxEntry>> m_held;
    // The keys a dispatch or an undo works on, each with the completion of
    // that work.
    QHash<MessageKey, Completer<void>> m_inFlight;
    // The keys of the undos asked for and not yet ended (how many of each).
    QHash<MessageKey, int> m_undoAsked;
    std::shared_ptr<Timer> m_drainTimer;
    std::shared_ptr<Timer> m_holdTimer;
    GenerationCounter m_heldGeneration;
    StorePersistenceQueue m_mediaAdmission;
    // The helper's restart generation at each entry's last failed attempt
    // in this run of the program.
    QHash<MessageKey, quint64> m_failedAtGeneration;
    // Operations and dispatches (stopAndDrain awaits them), and the drain
    // and hold timers apart, which only start drains.
    TaskScope m_scope{QStringLiteral("Outbox")};
    TaskScope m_timers{QStringLiteral("Outbox")};
};
