#pragma once

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_envelope_decoder.h"
#include "core/oskel/oskel_envelope_decoding.h"
#include "core/oskel/oskel_held_envelopes.h"
#include "core/oskel/oskel_mailbox_registration.h"
#include "core/oskel/oskel_mailbox_relay.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_outbound_envelope.h"
#include "core/oskel/oskel_relay_records.h"
#include "core/oskel/oskel_verified_device.h"
#include "models/chat_message.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ChatStore;
class ChatUnreadStore;
class ContactsStore;
class ConversationConnectionState;
class ConversationRefreshService;
class IdentityStore;
class IncomingAttachmentIngest;
class IncomingVoiceNoteIngest;
class MediaCipher;
class MessageEditService;
class MessageStore;
class NotificationDeliveryJournal;
class NotificationHealth;
class NotificationWakeStore;
class OskelBridge;
class OskelDirectThreadRouting;
class OskelMailboxScheduler;
class OskelRelayClient;
class OskelStore;
class OskelVerificationStore;
class ProfilePhotoSyncService;
class PushService;
class PushStore;
class ReplayProtectionStore;
class SecureStorageService;
class SecurityStore;

// Why a mailbox pass stopped early.
enum class OskelMailboxSyncFailureKind { none, enrollmentRejected, permanentTransport, transientTransport, partialPage };

QString toString(OskelMailboxSyncFailureKind kind);

// One sync pass: whether it drained the mailbox, what it saw and why it
// stopped.
struct OskelMailboxSyncResult
{
    bool completed = false;
    int pagesPolled = 0;
    int envelopesSeen = 0;
    bool deadlineReached = false;
    OskelMailboxSyncFailureKind failureKind = OskelMailboxSyncFailureKind::none;
    std::optional<qint64> retryAfterMs;
};

// One page pass: clean when nothing on the page was left unacknowledged and
// every acknowledgement succeeded.
struct OskelMailboxPageResult
{
    bool clean = false;
    int envelopesOnPage = 0;
    OskelMailboxSyncFailureKind failureKind = OskelMailboxSyncFailureKind::none;
    std::optional<qint64> retryAfterMs;
};

// Keeps the device mailbox drained while the application runs: passes of up
// to a few pages under a deadline, one at a time; each envelope admitted
// (message requests), decrypted, checked for duplicates and replays, handed
// to its store, counted and notified, acknowledged and answered with a
// delivered receipt, every step recorded in the delivery journal so that a
// stop between steps neither loses nor repeats a message. The next automatic
// pass follows 2 s after a clean pass, 15 s after a page with malformed
// envelopes, and after transient failures (this device not registered with
// the relay yet counts as one) with an exponential back-off (2 s doubled, at
// most 120 s, plus up to 20 % jitter); the ninth transient
// failure in a row interrupts polling, and a rejected device or a permanent
// failure halts it until the user retries. The state goes to the connection
// banner.
class OskelMailboxSyncService
{
public:
    static constexpr int kPageLimit = 50;
    static constexpr int kMaxPages = 8;
    static constexpr int kMaxTransientRetries = 8;
    static constexpr qint64 kMaxDelayMs = 120000;
    static constexpr qint64 kPollIntervalMs = 2000;
    static constexpr qint64 kPartialPageIntervalMs = 15000;
    static constexpr qint64 kPassDeadlineMs = 20000;
    static constexpr int kAutomaticPages = 4;
    static constexpr int kAcceptedRequestsPerPass = 50;
    static constexpr int kMaxSentReceipts = 1000;

    // What the service works with; every member is set by the context.
    struct Services
    {
        NotificationDeliveryJournal *journal = nullptr;
        NotificationHealth *health = nullptr;
        MessageStore *messages = nullptr;
        ChatStore *chats = nullptr;
        ChatUnreadStore *unread = nullptr;
        ContactsStore *contacts = nullptr;
        IdentityStore *identity = nullptr;
        OskelStore *registration = nullptr;
        ReplayProtectionStore *replay = nullptr;
        OskelMessageRequests *requests = nullptr;
        OskelVerificationStore *verification = nullptr;
        OskelChatTrust *chatTrust = nullptr;
        OskelDirectThreadRouting *routing = nullptr;
        MessageEditService *edits = nullptr;
        ConversationRefreshService *refresh = nullptr;
        ConversationConnectionState *connection = nullptr;
        PushService *push = nullptr;
        PushStore *pushStore = nullptr;
        ProfilePhotoSyncService *profilePhotos = nullptr;
        IncomingVoiceNoteIngest *voiceIngest = nullptr;
        IncomingAttachmentIngest *attachmentIngest = nullptr;
        OskelRelayClient *relay = nullptr;
        OskelBridge *bridge = nullptr;
        SecureStorageService *secure = nullptr;
        SecurityStore *security = nullptr;
        MediaCipher *mediaCipher = nullptr;
        NotificationWakeStore *wakes = nullptr;
    };

    // The clock, the timer the automatic passes wait on and the random
    // source of the back-off's spread; system() gives the process clock, a
    // one-shot timer on it and the secure random source.
    struct Timing
    {
        std::function<Timestamp()> now;
        std::function<QCoro::Task<void>(qint64 milliseconds)> timer;
        std::function<double()> randomUnit;

        static Timing system();
    };

    // `decoder` decodes envelopes over the engine (none: every envelope
    // fails as "UNIMPLEMENTED").
    OskelMailboxSyncService(StandInCalls &calls, Services services,
                            std::optional<OskelEnvelopeDecoder> decoder = std::nullopt);
    // Only decoding for delivery (no pass runs without the other services).
    OskelMailboxSyncService(StandInCalls &calls, NotificationDeliveryJournal &journal, NotificationHealth &health,
                            std::optional<OskelEnvelopeDecoder> decoder = std::nullopt);
    ~OskelMailboxSyncService();
    OskelMailboxSyncService(const OskelMailboxSyncService &) = delete;
    OskelMailboxSyncService &operator=(const OskelMailboxSyncService &) = delete;

    // What the passes talk to in place of the relay client, the
    // registration store and the engine (tests, the benchmark); each is
    // replaced whole.
    void setRelay(std::shared_ptr<OskelMailboxRelay> relay);
    void setRegistration(std::shared_ptr<OskelMailboxRegistration> registration);
    void setDecoding(std::shared_ptr<OskelEnvelopeDecoding> decoding);
    void setTiming(Timing timing);
    // What the conversation screen's own poll shares with the passes: the
    // services, and the relay, registration and decoding in use.
    const Services &services() const { return m_services; }
    std::shared_ptr<OskelMailboxRelay> relay() const { return m_relay; }
    std::shared_ptr<OskelMailboxRegistration> registration() const { return m_registration; }
    std::shared_ptr<OskelEnvelopeDecoding> decoding() const { return m_decoding; }

    // Decodes one envelope of the device mailbox. Every failure is counted
    // against the envelope in the delivery journal, which quarantines it
    // after enough of them: a refusal ("decode_invalid") and an engine
    // error "oskel_invalid_argument" count as permanent, other engine errors
    // by their code and anything else ("decrypt_failure") as transient.
    // When there is no engine ("UNIMPLEMENTED"), the engine could not open
    // its protected state ("oskel_storage_unavailable"; it never saw the
    // envelope) or the request was cancelled, the error reaches the caller
    // and nothing is counted.
    // `bridge`: another engine to decrypt with.
    QCoro::Task<OskelDeliveryDecodeResult> decodeForDelivery(OskelInboundEnvelope envelope, OskelAddress localAddress,
                                                             QString mailboxId, OskelBridge *bridge = nullptr);

    // Lifecycle.
    QCoro::Task<void> init();
    void pause();
    void resume();
    QCoro::Task<void> pollNow();
    QCoro::Task<OskelMailboxSyncResult> syncOnce(Timestamp deadline, int maximumPages, bool headless = false);
    QCoro::Task<void> refreshForUser();
    QCoro::Task<void> retryAfterUserInitiatedRecovery();
    QCoro::Task<void> suspendAndDrain();
    void releaseSyncSuspension(bool resumePolling);
    QCoro::Task<void> stopAndDrain();
    // Shutdown: suspends for good; the poll timer ends at once, a running
    // pass at its next check. closed() completes once the timers, the
    // automatic polls and the passes have all ended.
    void cancel();
    QCoro::Task<void> closed();

    // Stages an envelope as a message request; the first of its device
    // shows the message-request notification.
    QCoro::Task<RequestAdmission> stageRequest(OskelAddress localAddress, QString mailboxId,
                                               OskelInboundEnvelope envelope);
    // The envelopes of devices not approved that the requests could not
    // stage, held and acknowledged; each pass offers them to the requests
    // again, oldest first.
    OskelHeldEnvelopes &heldEnvelopes() { return *m_held; }

    bool isInitialized() const;
    bool isActive() const;
    bool isSuspended() const;
    bool isHalted() const;
    bool isInterrupted() const;
    bool isAutomaticPollingActive() const { return isInitialized() && isActive(); }
    int transientRetryCount() const;
    bool hasPendingPollTimer() const;
    OskelMailboxSyncResult lastSyncResult() const;
    // The delay of the timer scheduled last (tests).
    std::optional<qint64> lastScheduledDelayMs() const;

    // The messages each page pass stored, for whoever watches (the devtool).
    void setStoredMessageObserver(std::function<void(ChatMessagePtr)> observer);
    // Where the time of a page pass that got past the fetch went (the
    // benchmark): its envelopes taken through the pass in memory (admission,
    // decryption, checks, changes of the stores), the one save of each store,
    // the journal marks with the notifications and the start of the
    // delivered receipts, and the acknowledgement.
    struct PageTimings
    {
        std::chrono::nanoseconds envelopes{0};
        std::chrono::nanoseconds saves{0};
        std::chrono::nanoseconds commits{0};
        std::chrono::nanoseconds acknowledgement{0};
    };
    void setPageTimingObserver(std::function<void(const PageTimings &)> observer);
    // Completes once every delivered receipt started so far has finished.
    QCoro::Task<void> drainReceipts();

    // Texts of notifications and receipts.
    static QString desktopPreviewForMessage(const RelayMessage &message);
    static QString previewForStoredMessage(const ChatMessage &message);
    static QString receiptId(const QString &chatId, const QString &localUserId, const OskelAddress &peer,
                             const QString &messageKey);
    static QString signatureOf(const ChatMessage &message);
    static QString signatureOf(const RelayMessage &message, const QString &chatId);
    static qint64 transientDelayMs(int retryCount, std::optional<qint64> retryAfterMs, double unit);

    struct State;

private:
    QCoro::Task<OskelMailboxSyncResult> runPass(Timestamp deadline, int maximumPages, bool headless);
    // Envelopes a page pass takes from this device instead of the relay:
    // staged requests of approved devices, or held envelopes admitted again
    // (acknowledged to the relay when they were staged or held).
    struct LocalPage
    {
        QList<OskelInboundEnvelope> envelopes;
        bool held = false;
    };
    QCoro::Task<OskelMailboxPageResult> pollMailboxPage(bool headless, std::optional<LocalPage> localPage);
    QCoro::Task<void> processAcceptedRequests(OskelAddress local, QString mailboxId);
    QCoro::Task<void> admitHeldEnvelopes(OskelAddress local, QString mailboxId);
    QCoro::Task<void> sendDeliveredReceipt(QString messageKey, QString chatId, OskelAddress peer,
                                           std::shared_ptr<OskelChatTrust::PinPass> pins);
    QCoro::Task<bool> ensureSession(bool direct, OskelAddress local, OskelAddress peer);
    QCoro::Task<bool> buildSession(OskelAddress local, OskelAddress peer, OskelVerifiedDevice record);
    QCoro::Task<std::optional<OskelCiphertext>> encryptForPeer(bool direct, OskelAddress local, OskelAddress peer,
                                                               QByteArray payload);
    QCoro::Task<void> runAutomaticPoll();
    bool isSelfSender(const QString &senderId) const;
    QString notificationTitle(const QString &chatId, const QString &title) const;
    Timestamp now() const;
    std::optional<OskelAddress> localAddress() const;
    QString deviceMailboxId() const;

    friend class OskelMailboxPageCommit;

    StandInCalls &m_calls;
    Services m_services;
    std::optional<OskelEnvelopeDecoder> m_decoder;
    std::shared_ptr<OskelMailboxRelay> m_relay;
    std::shared_ptr<OskelMailboxRegistration> m_registration;
    std::shared_ptr<OskelEnvelopeDecoding> m_decoding;
    Timing m_timing = Timing::system();
    std::unique_ptr<OskelHeldEnvelopes> m_held;
    std::shared_ptr<State> d;
    // The poll timers, the automatic polls and every pass.
    TaskScope m_scope{QStringLiteral("OskelSync")};
    std::unique_ptr<OskelMailboxScheduler> m_scheduler;
};

// One headless pass for the background worker, with the stores opened here.
struct OskelBackgroundCatchUpResult
{
    bool completed = false;
    bool recovered = false;
    int pagesPolled = 0;
};

class OskelBackgroundCatchUp
{
public:
    static constexpr const char *kRestoreJournalKey = "oskel_restore_journal_key_v1";

    OskelBackgroundCatchUp(OskelMailboxSyncService &sync, OskelMailboxSyncService::Services services)
        : m_sync(sync), m_services(services)
    {
    }
    QCoro::Task<OskelBackgroundCatchUpResult> run(Timestamp deadline, int maximumPages = 2);

private:
    OskelMailboxSyncService &m_sync;
    OskelMailboxSyncService::Services m_services;
};
