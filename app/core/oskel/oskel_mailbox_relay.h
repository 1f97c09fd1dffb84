#pragma once

#include "core/oskel/oskel_outbound_envelope.h"
#include "core/oskel/oskel_relay_records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class OskelRelayClient;

// What the mailbox sync asks of the relay: a page of the device mailbox, the
// acknowledgement of envelopes taken, the send of a delivered receipt and
// the pre-key bundle its session is built from.
class OskelMailboxRelay
{
public:
    virtual ~OskelMailboxRelay() = default;

    // A page, or a raised OskelMailboxTransientFailure,
    // OskelMailboxPermanentFailure or RelayEnrollmentRejected.
    virtual QCoro::Task<OskelMailboxFetch> fetchPage(QString mailboxId, int limit) = 0;
    // True once the relay confirmed every id.
    virtual QCoro::Task<bool> acknowledge(QString mailboxId, QStringList envelopeIds) = 0;
    // None when the relay was not reached.
    virtual QCoro::Task<std::optional<OskelSendResult>> send(QString clientMessageId,
                                                             QList<OskelOutboundEnvelope> envelopes,
                                                             OskelAddress source) = 0;
    virtual QCoro::Task<std::optional<OskelPreKeyBundle>> preKeyBundle(OskelAddress address) = 0;
};

// The mailbox calls of the relay client.
class OskelRelayClientMailbox : public OskelMailboxRelay
{
public:
    explicit OskelRelayClientMailbox(OskelRelayClient *relay) : m_relay(relay) {}

    QCoro::Task<OskelMailboxFetch> fetchPage(QString mailboxId, int limit) override;
    QCoro::Task<bool> acknowledge(QString mailboxId, QStringList envelopeIds) override;
    QCoro::Task<std::optional<OskelSendResult>> send(QString clientMessageId, QList<OskelOutboundEnvelope> envelopes,
                                                     OskelAddress source) override;
    QCoro::Task<std::optional<OskelPreKeyBundle>> preKeyBundle(OskelAddress address) override;

private:
    OskelRelayClient *m_relay;
};
