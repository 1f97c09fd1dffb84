#pragma once

#include "core/relay/relay_message.h"
#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The outcome of one send, in this order.
enum class OskelMessageTransportResult {
    sent,
    unavailable,
    verificationRequired,
    unauthorized,
    recipientNotFound,
    invalidRecipient,
    invalidEnvelope,
    rateLimited,
    networkError,
    timeout,
    backendError,
    failed,
};

// The value's name ("sent", "verificationRequired", ...).
QString oskelMessageTransportResultName(OskelMessageTransportResult result);
// The text form: "OskelMessageTransportResult." followed by the name.
QString oskelMessageTransportResultText(OskelMessageTransportResult result);
std::optional<OskelMessageTransportResult> oskelMessageTransportResultFromName(const QString &name);

// What the outbox and the typing indicators send through: one outgoing
// message becomes encrypted envelopes for the chat's approved devices. The
// application context owns the one implementation; tests hand the services
// a fake.
class OskelMessageTransport
{
public:
    virtual ~OskelMessageTransport() = default;

    // Whether a chat message of this type can be sent ("text", "sticker",
    // "voice", "attachment").
    virtual bool supportsMessage(const ChatMessage &message) const = 0;
    // Sends one own chat message.
    virtual QCoro::Task<OskelMessageTransportResult> sendChatMessage(ChatMessagePtr message) = 0;
    // Sends a queued relay message (edit, receipt, reaction, ...); the chat
    // is looked up by the message's chat id.
    virtual QCoro::Task<OskelMessageTransportResult> sendRelayAction(RelayMessage message,
                                                                     bool requireAllDestinations) = 0;
    // Forgets cached directories and established sessions (a data change).
    virtual void clearForDataMutation() = 0;
};
