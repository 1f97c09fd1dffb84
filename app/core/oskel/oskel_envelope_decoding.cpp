/*
 * Turns one mailbox envelope into a delivery result in two stages. begin() awaits the checks that
 * come before the engine, then starts finishDecode, or decodeFailed when those checks threw, and
 * gives back the running task as a shared future. Past that point an outcome without a message
 * goes through decodeFailed, which sorts the failure, counts it in the journal and reports whether
 * the envelope is now quarantined. The helper coroutines take pointers and values, not `this`, so
 * they don't depend on the object that started them.
 */
#include "core/oskel/oskel_envelope_decoding.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_bridge_error.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"

#include <exception>

namespace {

// Engine errors that say nothing about the envelope: no engine, or an
// engine that could not open its protected state and never saw it.
bool passesToCaller(const QString &code)
{
    return code == QLatin1String("UNIMPLEMENTED") || code == QLatin1String("oskel_storage_unavailable");
}

// A null `failure`: the envelope decrypted but was refused.
QCoro::Task<OskelDeliveryDecodeResult> decodeFailed(NotificationDeliveryJournal *journal, NotificationHealth *health,
                                                    QString envelopeId, QString mailboxId, std::exception_ptr failure)
{
    // These defaults describe a refusal, which arrives without an exception; a caught failure
    // starts as transient and turns permanent only for one engine code.
    QString reason = QStringLiteral("decode_invalid");
    bool permanent = true;
    if (failure) {
        permanent = false;
        try {
            std::rethrow_exception(failure);
        } catch (const OskelBridgeError &error) {
            // Leaving here skips the journal, so the envelope's failure count stays as it was.
            if (passesToCaller(error.bridgeCode()))
                throw;
            reason = error.bridgeCode();
            permanent = reason == QLatin1String("oskel_invalid_argument");
        } catch (const CancelledError &) {
            // The request was cut off (the engine restarted or the
            // application closes): nothing is known of the envelope, nothing
            // is counted.
            throw;
        } catch (...) {
            reason = QStringLiteral("decrypt_failure");
        }
    }

    OskelLog::debug(OskelLog::Area::Engine, QStringLiteral("OskelMailbox"), QStringLiteral("envelope not decoded"),
                    reason);
    const bool quarantined = co_await journal->recordFailure(envelopeId, mailboxId, permanent, reason);
    if (quarantined)
        co_await health->record(NotificationHealthEvent::envelopeQuarantined, reason);
    co_return OskelDeliveryDecodeResult{std::nullopt, quarantined};
}

QCoro::Task<OskelDeliveryDecodeResult> finishDecode(NotificationDeliveryJournal *journal, NotificationHealth *health,
                                                    OskelEnvelopeDecoder decoder, OskelEnvelopeDecoder::Checked checked,
                                                    QString mailboxId)
{
    // Copied before `checked` is moved into the decoder, because the failure path still needs the
    // id.
    const QString envelopeId = checked.envelope.envelopeId;
    std::exception_ptr failure;
    try {
        RelayDecodeResult result = co_await decoder.decryptChecked(std::move(checked));
        if (result.message)
            co_return OskelDeliveryDecodeResult{std::move(result.message), false};
    } catch (...) {
        // A handler can't contain co_await, so the exception is kept and dealt with after the
        // block.
        failure = std::current_exception();
    }
    co_return co_await decodeFailed(journal, health, envelopeId, std::move(mailboxId), failure);
}

} // namespace

OskelDeliveryDecoding::OskelDeliveryDecoding(NotificationDeliveryJournal *journal, NotificationHealth *health,
                                             std::optional<OskelEnvelopeDecoder> decoder, OskelBridge *bridge)
    : m_journal(journal), m_health(health)
{
    // A given engine replaces the decoder's own, while its trust records and chats stay. Without a
    // decoder, `bridge` has no effect.
    if (decoder)
        m_decoder = bridge ? decoder->withBridge(*bridge) : *decoder;
}

QCoro::Task<SharedFuture<OskelDeliveryDecodeResult>>
OskelDeliveryDecoding::begin(OskelInboundEnvelope envelope, OskelAddress localAddress, QString mailboxId)
{
    if (!m_decoder)
        throw OskelBridgeError(QStringLiteral("UNIMPLEMENTED"), QStringLiteral("No engine to decode with"));
    const OskelEnvelopeDecoder decoder = *m_decoder;
    NotificationDeliveryJournal *journal = m_journal;
    NotificationHealth *health = m_health;
    std::optional<OskelEnvelopeDecoder::Checked> checked;
    std::exception_ptr failure;
    try {
        // `envelope` is passed as a copy: its id is needed below if the check throws.
        checked = co_await decoder.check(envelope, std::move(localAddress));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return Async::share(decodeFailed(journal, health, envelope.envelopeId, std::move(mailboxId), failure));
    // A QCoro task runs at once up to its first wait, so the decrypt of an envelope that wasn't
    // refused is already sent when the future is handed out.
    co_return Async::share(finishDecode(journal, health, decoder, std::move(*checked), std::move(mailboxId)));
}
