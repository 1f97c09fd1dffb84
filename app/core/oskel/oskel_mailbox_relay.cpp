/*
 * Forwards the mailbox calls to the relay client and narrows most replies to a bool or an
 * optional. Only fetchPage hands its result on unchanged, and a raised failure passes through to
 * the caller.
 */
#include "core/oskel/oskel_mailbox_relay.h"

#include "core/oskel/oskel_relay_client.h"

QCoro::Task<OskelMailboxFetch> OskelRelayClientMailbox::fetchPage(QString mailboxId, int limit)
{
    co_return co_await m_relay->fetchMailbox(std::move(mailboxId), limit);
}

QCoro::Task<bool> OskelRelayClientMailbox::acknowledge(QString mailboxId, QStringList envelopeIds)
{
    // Only ok() survives here, so a caller learns that the acknowledgement failed but not why.
    co_return (co_await m_relay->ackMailbox(std::move(mailboxId), std::move(envelopeIds))).ok();
}

QCoro::Task<std::optional<OskelSendResult>>
OskelRelayClientMailbox::send(QString clientMessageId, QList<OskelOutboundEnvelope> envelopes, OskelAddress source)
{
    co_return (co_await m_relay->sendMessages(std::move(clientMessageId), std::move(envelopes), std::move(source)))
        .toOptional();
}

QCoro::Task<std::optional<OskelPreKeyBundle>> OskelRelayClientMailbox::preKeyBundle(OskelAddress address)
{
    co_return (co_await m_relay->fetchPreKeyBundle(std::move(address))).toOptional();
}
