#pragma once

#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/oskel_models.h"
#include "core/relay/relay_message.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// What the typing service needs of the relay, the engine and the trust
// records; the application's is ProductionTypingBackend, tests give a fake.
class TypingIndicatorBackend
{
public:
    using IsCurrent = std::function<bool()>;

    virtual ~TypingIndicatorBackend() = default;

    // This device's relay address, or none while it has none.
    virtual std::optional<OskelAddress> localAddress() = 0;
    // This device's relay mailbox id; empty until the device is registered.
    virtual QString deviceMailboxId() = 0;

    // The chat's typing messages: the group's for a group chat, the
    // contact's for a direct chat. Opens or renews the lease.
    virtual QCoro::Task<std::optional<EphemeralPoll>> poll(QString mailboxId, ChatThreadPtr chat, IsCurrent isCurrent) = 0;
    // The decrypted typing message, or none when it is not to be taken.
    virtual QCoro::Task<std::optional<RelayMessage>> decrypt(OskelAddress localAddress, OskelInboundEnvelope envelope) = 0;
    // Sends the typing message to the chat's approved, active peer devices;
    // whether it reached at least one.
    virtual QCoro::Task<bool> send(RelayMessage message, IsCurrent isCurrent) = 0;
    // Whether the relay offers typing indicators.
    virtual QCoro::Task<bool> supported() = 0;
    // Ends this device's lease on the mailbox.
    virtual QCoro::Task<void> closeLease(QString mailboxId) = 0;
};
