#pragma once

#include "core/async/completer.h"
#include "core/oskel/oskel_envelope_decoder.h"

#include <QCoro/QCoroTask>
#include <optional>

class NotificationDeliveryJournal;
class NotificationHealth;
class OskelBridge;

// What decoding an envelope for delivery gives: the accepted message, or
// none and whether the envelope is now quarantined (to be acknowledged
// unread).
struct OskelDeliveryDecodeResult
{
    std::optional<RelayMessage> message;
    bool quarantined = false;
};

// Decodes the envelopes of the device mailbox for delivery.
class OskelEnvelopeDecoding
{
public:
    virtual ~OskelEnvelopeDecoding() = default;

    // Starts decoding one envelope: the checks before the engine are awaited
    // here, the engine's decrypt is sent before this ends, and the rest runs
    // on in the returned future. A failure that says nothing about the
    // envelope ("UNIMPLEMENTED", "oskel_storage_unavailable", a cancelled
    // request) is raised, here or by the future.
    virtual QCoro::Task<SharedFuture<OskelDeliveryDecodeResult>> begin(OskelInboundEnvelope envelope,
                                                                       OskelAddress localAddress,
                                                                       QString mailboxId) = 0;
};

// Decoding over the engine, every failure counted against the envelope in
// the delivery journal, which quarantines it after enough of them: a
// refusal ("decode_invalid") and an engine error "oskel_invalid_argument"
// count as permanent, other engine errors by their code and anything else
// ("decrypt_failure") as transient. With no decoder every envelope fails as
// "UNIMPLEMENTED".
class OskelDeliveryDecoding : public OskelEnvelopeDecoding
{
public:
    // `bridge`: the engine to decrypt with instead of the decoder's own.
    OskelDeliveryDecoding(NotificationDeliveryJournal *journal, NotificationHealth *health,
                          std::optional<OskelEnvelopeDecoder> decoder, OskelBridge *bridge);

    QCoro::Task<SharedFuture<OskelDeliveryDecodeResult>> begin(OskelInboundEnvelope envelope, OskelAddress localAddress,
                                                               QString mailboxId) override;

private:
    NotificationDeliveryJournal *m_journal;
    NotificationHealth *m_health;
    std::optional<OskelEnvelopeDecoder> m_decoder;
};
