#include "core/oskel/oskel_mailbox_sync_service.h"

#include "core/log.h"
#include "core/oskel/oskel_bridge_error.h"
#include "state/notification_delivery_journal.h"
#include "state/notification_health.h"

namespace {

// Engine errors that say nothing about the envelope: no engine, or an
// engine that could not open its protected state and never saw it.
bool passesToCaller(const QString &code)
{
    return code == QLatin1String("UNIMPLEMENTED") || code == QLatin1String("oskel_storage_unavailable");
}

} // namespace

QCoro::Task<OskelDeliveryDecodeResult> OskelMailboxSyncService::decodeForDelivery(OskelInboundEnvelope envelope,
                                                                                  OskelAddress localAddress,
                                                                                  QString mailboxId, OskelBridge *bridge)
{
    if (!m_decoder)
        throw OskelBridgeError(QStringLiteral("UNIMPLEMENTED"), QStringLiteral("No engine to decode with"));
    const OskelEnvelopeDecoder decoder = bridge ? m_decoder->withBridge(*bridge) : *m_decoder;
    NotificationDeliveryJournal &journal = m_journal;
    NotificationHealth &health = m_health;

    QString reason;
    bool permanent = false;
    try {
        RelayDecodeResult result = co_await decoder.decrypt(envelope, localAddress);
        if (result.message)
            co_return OskelDeliveryDecodeResult{std::move(result.message), false};
        reason = QStringLiteral("decode_invalid");
        permanent = true;
    } catch (const OskelBridgeError &error) {
        if (passesToCaller(error.bridgeCode()))
            throw;
        reason = error.bridgeCode();
        permanent = reason == QLatin1String("oskel_invalid_argument");
    } catch (...) {
        reason = QStringLiteral("decrypt_failure");
    }

    OskelLog::debug(OskelLog::Area::Engine, QStringLiteral("OskelMailbox"), QStringLiteral("envelope not decoded"),
                        reason);
    const bool quarantined = co_await journal.recordFailure(envelope.envelopeId, mailboxId, permanent, reason);
    if (quarantined)
        co_await health.record(NotificationHealthEvent::envelopeQuarantined, reason);
    co_return OskelDeliveryDecodeResult{std::nullopt, quarantined};
}
