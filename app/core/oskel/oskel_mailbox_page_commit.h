#pragma once

#include "core/async/completer.h"
#include "core/normalized_id.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_envelope_decoding.h"
#include "core/oskel/oskel_incoming_handler.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/security/replay_protection_store.h"

#include <QList>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// One page of the device mailbox (or of envelopes this device kept), taken
// through as a group: every envelope goes through admission, decryption,
// the checks and the changes of the stores in memory first; then each store
// the page touched is saved once; only then are the journal marks made, the
// delivered receipts started and the envelopes acknowledged. A failed save
// fails the whole page: nothing of it is acknowledged and the next pass
// takes it again.
class OskelMailboxPageCommit
{
public:
    using LocalPage = OskelMailboxSyncService::LocalPage;

    // Where a routed message belongs and what its checks go by.
    struct Routed
    {
        QString chatId;
        QString messageKey;
        QString scope;
        std::optional<NormalizedId> replayKey;
        QString signature;
    };

    OskelMailboxPageCommit(OskelMailboxSyncService &sync, bool headless, std::optional<LocalPage> localPage);
    OskelMailboxPageCommit(const OskelMailboxPageCommit &) = delete;
    OskelMailboxPageCommit &operator=(const OskelMailboxPageCommit &) = delete;

    QCoro::Task<OskelMailboxPageResult> run();

    // For the handlers.
    const OskelMailboxSyncService::Services &services() const;
    const QString &localUserId() const { return m_localUserId; }
    const QString &mailboxId() const { return m_mailboxId; }
    // The envelope is done with no message of its own to commit: marked
    // stored (and finished) in the journal, then acknowledged.
    void finish(const QString &envelopeId, const QString &chatId, const QString &messageId, const QString &senderId);
    // The envelope is acknowledged with nothing marked.
    void acknowledgeOnly(const QString &envelopeId);
    // The envelope stays on the relay for the next pass.
    void leave() { m_clean = false; }
    // Whether the replay guard knows the envelope or its message, from an
    // earlier page or from this one; remember() adds it with the page's save.
    QCoro::Task<bool> seen(QString scope, QString envelopeId, std::optional<NormalizedId> messageId, QString senderId);
    void remember(const QString &scope, const QString &envelopeId, const std::optional<NormalizedId> &messageId,
                  const QString &senderId);
    // The message's chat, or none when the message is a copy of one taken
    // earlier (on this page or by the replay guard); its envelope is then
    // finished.
    QCoro::Task<std::optional<Routed>> route(OskelIncoming incoming);
    // A message taken without a stored row: later copies on this page are
    // not taken again.
    void took(const Routed &routed) { m_signatures.insert(routed.signature); }
    // A message the store now holds: remembered, counted unread, notified
    // and answered with a delivered receipt once the page is saved.
    QCoro::Task<void> commitStored(OskelIncoming incoming, Routed routed, ChatMessagePtr stored);

private:
    // One envelope's work after the page's saves: acknowledge it, mark it
    // finished without a message (terminal), or commit its stored message.
    struct Step
    {
        enum class Kind { acknowledge, terminal, commit };
        Kind kind = Kind::acknowledge;
        QString envelopeId;
        // terminal
        QString chatId;
        QString messageId;
        QString senderId;
        // commit
        ChatMessagePtr message;
        QString preview;
        QString title;
        QString messageKey;
        // The unread step ran with this page (its journal mark follows).
        bool unreadCounted = false;
        bool notify = false;
        // Stored by this page (announced to the stored-message observer).
        bool observe = false;
        std::optional<OskelAddress> receiptTo;
        QString receiptChatId;
    };
    // The steps of one envelope and its decrypt, if started.
    struct Slot
    {
        QList<Step> steps;
        std::optional<SharedFuture<OskelDeliveryDecodeResult>> decoding;
    };

    QCoro::Task<bool> prepare();
    QCoro::Task<void> acknowledgePending();
    QCoro::Task<std::optional<OskelMailboxPageResult>> fetch();
    QCoro::Task<void> openWorkingSets();
    QCoro::Task<void> yieldWhenDue();
    QCoro::Task<void> admitAll();
    QCoro::Task<bool> admit(qsizetype index);
    QCoro::Task<bool> reconcileStored(OskelInboundEnvelope envelope, bool journaled);
    QCoro::Task<bool> admitRequest(OskelInboundEnvelope envelope);
    QCoro::Task<void> takeDecoded();
    QCoro::Task<bool> take(qsizetype index);
    QCoro::Task<void> awaitUnfinishedDecrypts();
    bool passesEngineFailure(std::exception_ptr failure);
    QCoro::Task<void> saveStores();
    QCoro::Task<void> commitSteps();
    QCoro::Task<bool> acknowledgeProcessed();
    QCoro::Task<Step> prepareCommit(QString preview, QString envelopeId, ChatMessagePtr message, QString title,
                                    QString messageKey);
    QCoro::Task<bool> finishCommit(Step step);
    QCoro::Task<Step> prepareReconcile(QString envelopeId, ChatMessagePtr message);
    std::chrono::nanoseconds lap();

    OskelMailboxSyncService &m_sync;
    const std::shared_ptr<OskelMailboxSyncService::State> m_state;
    const bool m_headless;
    const std::optional<LocalPage> m_localPage;
    OskelAddress m_local;
    QString m_mailboxId;
    QString m_localUserId;
    bool m_clean = true;
    OskelMailboxSyncFailureKind m_failureKind = OskelMailboxSyncFailureKind::none;
    QList<OskelInboundEnvelope> m_page;

    // The working sets of the page.
    std::shared_ptr<OskelChatTrust::PinPass> m_pins;
    // The signatures of what this page took, so that a copy later on the
    // same page is not taken twice. Earlier passes are found through the
    // message store's index by id and the replay guard's index.
    QSet<QString> m_signatures;
    QList<ReplayProtectionStore::Processed> m_remembered;
    // What the replay guard will remember once the page is saved, so that a
    // repeat on the same page is caught before then.
    QSet<QString> m_rememberedKeys;
    // The devices with envelopes held past the request limits: their later
    // envelopes are held behind those, never staged ahead of them.
    QSet<QString> m_heldDevices;
    OskelPageStores m_touched;
    QList<Slot> m_slots;
    qsizetype m_admitted = 0;
    QList<Step> m_steps;
    // Where the steps of the envelope at hand go: its slot while it is
    // admitted, the page's list once it is taken in page order.
    QList<Step> *m_into = &m_steps;
    QStringList m_processed;
    // No engine, or an engine that could not open its state: what the page
    // did so far is still saved and committed, but nothing of it is
    // acknowledged.
    bool m_engineMissing = false;
    std::exception_ptr m_decodeFailure;

    std::chrono::steady_clock::time_point m_lastYield;
    std::chrono::steady_clock::time_point m_lap;
    OskelMailboxSyncService::PageTimings m_timings;
};
