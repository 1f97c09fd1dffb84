/*
 * Lets a test drive mailbox code through its own functions. Relay calls forward to a matching
 * callback or return a fixed default when it is empty, the registration reports constant values,
 * and decoding wraps the task of the test's function in a shared future. Callbacks return tasks,
 * so a test can suspend a call midway as well as choose its result.
 */
#pragma once

#include "core/async/async.h"
#include "core/oskel/oskel_envelope_decoding.h"
#include "core/oskel/oskel_mailbox_registration.h"
#include "core/oskel/oskel_mailbox_relay.h"

#include <functional>

// The mailbox sync's relay, registration and decoder as tests script them.

// A relay whose calls the test writes; a call left unset finds an empty
// mailbox, acknowledges everything and reaches nobody (no send, no bundle).
class ScriptedMailboxRelay : public OskelMailboxRelay
{
public:
    // A lambda coroutine reads its captures from the closure stored here, so a callback must not
    // be replaced while one of its tasks is suspended.
    std::function<QCoro::Task<OskelMailboxFetch>(QString mailboxId, int limit)> onFetch;
    std::function<QCoro::Task<bool>(QString mailboxId, QStringList envelopeIds)> onAcknowledge;
    std::function<QCoro::Task<std::optional<OskelSendResult>>(QString clientMessageId,
                                                              QList<OskelOutboundEnvelope> envelopes,
                                                              OskelAddress source)>
        onSend;
    std::function<QCoro::Task<std::optional<OskelPreKeyBundle>>(OskelAddress address)> onPreKeyBundle;

    QCoro::Task<OskelMailboxFetch> fetchPage(QString mailboxId, int limit) override
    {
        // Tested on each call, so a callback can be set or cleared between calls; invoking an
        // empty std::function would throw.
        if (!onFetch)
            co_return OskelMailboxFetch{mailboxId, {}, 0};
        co_return co_await onFetch(std::move(mailboxId), limit);
    }
    QCoro::Task<bool> acknowledge(QString mailboxId, QStringList envelopeIds) override
    {
        // The ids are not recorded, so a test that checks them has to set the callback.
        if (!onAcknowledge)
            co_return true;
        co_return co_await onAcknowledge(std::move(mailboxId), std::move(envelopeIds));
    }
    QCoro::Task<std::optional<OskelSendResult>> send(QString clientMessageId, QList<OskelOutboundEnvelope> envelopes,
                                                     OskelAddress source) override
    {
        if (!onSend)
            co_return std::nullopt;
        co_return co_await onSend(std::move(clientMessageId), std::move(envelopes), std::move(source));
    }
    QCoro::Task<std::optional<OskelPreKeyBundle>> preKeyBundle(OskelAddress address) override
    {
        if (!onPreKeyBundle)
            co_return std::nullopt;
        co_return co_await onPreKeyBundle(std::move(address));
    }
};

// A device registered all along at `address` with `mailbox`.
class FixedMailboxRegistration : public OskelMailboxRegistration
{
public:
    FixedMailboxRegistration(OskelAddress address, QString mailbox)
        : m_address(std::move(address)), m_mailbox(std::move(mailbox))
    {
    }

    // Finishes without suspending and changes nothing: the address and mailbox id are available
    // even before this is called.
    QCoro::Task<bool> ensureReady() override { co_return true; }
    std::optional<OskelAddress> localAddress() const override { return m_address; }
    QString mailboxId() const override { return m_mailbox; }

private:
    OskelAddress m_address;
    QString m_mailbox;
};

// Decodes each envelope at once with the test's function.
class ScriptedEnvelopeDecoding : public OskelEnvelopeDecoding
{
public:
    using Decode =
        std::function<QCoro::Task<OskelDeliveryDecodeResult>(OskelInboundEnvelope envelope, OskelAddress localAddress,
                                                             QString mailboxId)>;

    // Needs a callable function, since begin() invokes it without the empty check that the relay
    // makes.
    explicit ScriptedEnvelopeDecoding(Decode decode) : m_decode(std::move(decode)) {}

    QCoro::Task<SharedFuture<OskelDeliveryDecodeResult>> begin(OskelInboundEnvelope envelope, OskelAddress localAddress,
                                                               QString mailboxId) override
    {
        // The decode task is shared, not awaited, so begin() finishes even if decoding is
        // suspended; the caller awaits the returned future for the result.
        co_return Async::share(m_decode(std::move(envelope), std::move(localAddress), std::move(mailboxId)));
    }

private:
    Decode m_decode;
};
