#pragma once

#include "core/async/async.h"
#include "core/oskel/oskel_envelope_decoder.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <optional>

class NotificationDeliveryJournal;
class NotificationHealth;

// What decoding an envelope for delivery gives: the accepted message, or
// none and whether the envelope is now quarantined (to be acknowledged
// unread).
struct OskelDeliveryDecodeResult
{
    std::optional<RelayMessage> message;
    bool quarantined = false;
};

// Placeholder until the mailbox is polled: keeps only the initialised and
// active flags and the data-mutation suspension; no pass ever runs, and a
// user's refresh only announces itself. Decoding an envelope for delivery
// is the real one.
class OskelMailboxSyncService
{
public:
    OskelMailboxSyncService(StandInCalls &calls, NotificationDeliveryJournal &journal, NotificationHealth &health)
        : m_calls(calls), m_journal(journal), m_health(health)
    {
    }

    // The decoder of envelopes (the context sets it once the engine exists).
    void setEnvelopeDecoder(const OskelEnvelopeDecoder &decoder) { m_decoder = decoder; }

    // Decodes one envelope of the device mailbox. Every failure is counted
    // against the envelope in the delivery journal, which quarantines it
    // after enough of them: a refusal ("decode_invalid") and an engine
    // error "oskel_invalid_argument" count as permanent, other engine errors
    // by their code and anything else ("decrypt_failure") as transient.
    // When there is no engine ("UNIMPLEMENTED") or the engine could not open
    // its protected state ("oskel_storage_unavailable"; it never saw the
    // envelope) the error reaches the caller and nothing is counted.
    // `bridge`: another engine to decrypt with.
    QCoro::Task<OskelDeliveryDecodeResult> decodeForDelivery(OskelInboundEnvelope envelope, OskelAddress localAddress,
                                                             QString mailboxId, OskelBridge *bridge = nullptr);
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.init"));
        m_initialized = true;
        m_active = true;
        co_return;
    }
    void pause()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.pause"));
        m_active = false;
    }
    void resume()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.resume"));
        if (m_initialized)
            m_active = true;
    }
    bool isInitialized() const { return m_initialized; }
    bool isActive() const { return m_active; }
    QCoro::Task<void> suspendAndDrain()
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.suspendAndDrain"));
        m_suspended = true;
        co_return;
    }
    void releaseSyncSuspension(bool resumePolling)
    {
        m_calls.record(QStringLiteral("OskelMailboxSyncService.releaseSyncSuspension"));
        m_suspended = false;
        if (resumePolling && m_initialized)
            m_active = true;
    }
    bool isSuspended() const { return m_suspended; }

    // The user's "Refresh messages": one at a time (a second caller waits
    // for the running one); nothing to do while not initialised, not active
    // or suspended.
    QCoro::Task<void> refreshForUser()
    {
        if (!m_initialized || !m_active || m_suspended)
            co_return;
        co_await m_userRefresh.run([this]() -> QCoro::Task<void> {
            m_calls.record(QStringLiteral("OskelMailboxSyncService.refreshForUser"));
            co_return;
        });
    }

private:
    StandInCalls &m_calls;
    NotificationDeliveryJournal &m_journal;
    NotificationHealth &m_health;
    std::optional<OskelEnvelopeDecoder> m_decoder;
    bool m_initialized = false;
    bool m_active = false;
    bool m_suspended = false;
    SingleFlight<void> m_userRefresh;
};
