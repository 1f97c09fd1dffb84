#pragma once

#include "core/json/json_codec.h"
#include "core/oskel/oskel_models.h"
#include "core/oskel/oskel_outbound_envelope.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class OskelHttpClient;
class OskelHttpRequest;
class OskelHttpTransport;

// One envelope of an ephemeral poll, with the group chat it was sent for.
struct EphemeralEnvelope
{
    OskelInboundEnvelope envelope;
    std::optional<QString> groupId;
};

// The answer of one ephemeral poll: the kept envelopes in reply order and the
// relay's clock at the reply (ms since the epoch).
struct EphemeralPoll
{
    QList<EphemeralEnvelope> envelopes;
    qint64 serverTimestampMs = 0;
};

// The client of the relay's ephemeral interface under /v1/ephemeral: short
// lived encrypted messages outside the device mailbox (typing indicators).
// Best effort: every operation gives its neutral answer (nothing, false or
// an empty list) on any failure and never raises. Each request has its own
// client (4 s connection time-out) and finishes, body included, within 4 s;
// reply bodies are read up to 1,200,000 bytes. `isCurrent`, when given, is
// asked before the request is opened and again before anything is sent; a
// false answer abandons the request.
class OskelEphemeralClient
{
public:
    static constexpr qint64 kDeadlineMs = 4000;
    static constexpr qint64 kBodyCap = 1200000;
    static constexpr int kMaxPollEnvelopes = 64;
    static constexpr int kMaxTargets = 32;
    static constexpr int kMaxSendEnvelopes = 32;
    static constexpr qsizetype kMaxCiphertextChars = 16384;

    using IsCurrent = std::function<bool()>;
    // Opens a request on a client: the relay transport's openRelay in the
    // application, something reaching a local server in tests.
    using Opener = std::function<QCoro::Task<std::shared_ptr<OskelHttpRequest>>(OskelHttpClient &, QString, QUrl)>;
    using ClientFactory = std::function<std::unique_ptr<OskelHttpClient>(const QUrl &)>;

    // Requests go to the compiled-in relay through `transport`.
    explicit OskelEphemeralClient(OskelHttpTransport &transport);
    OskelEphemeralClient(QUrl baseUri, Opener opener, ClientFactory clients);

    // Whether the relay declares exactly {"ok": true, "protocolVersion": 1,
    // "noPush": true, "ttlMs": 8000, "leaseMs": 10000}.
    QCoro::Task<bool> supported();
    // Opens or renews this device's lease for one conversation (a peer or a
    // group) and gives that conversation's messages.
    QCoro::Task<std::optional<EphemeralPoll>> poll(std::optional<QString> groupId, IsCurrent isCurrent,
                                                   QString mailboxId, std::optional<QString> peerUserId);
    // Ends the lease; the reply is ignored.
    QCoro::Task<void> closeLease(QString mailboxId);
    // The destinations (the first 32 asked about) whose devices hold a lease
    // now, in the relay's order.
    QCoro::Task<QList<OskelAddress>> activeTargets(QList<OskelAddress> destinations, std::optional<QString> groupId,
                                                   IsCurrent isCurrent, OskelAddress source);
    // Whether the relay accepted the batch (1 to 32 envelopes, none with a
    // ciphertext over 16,384 characters; otherwise false without a request).
    QCoro::Task<bool> send(QString clientMessageId, std::optional<QString> groupId, IsCurrent isCurrent,
                           QList<OskelOutboundEnvelope> envelopes, OskelAddress source);

private:
    QCoro::Task<std::optional<Json>> request(QString method, QString path, std::optional<Json> body,
                                             IsCurrent isCurrent);
    std::optional<QUrl> endpoint(const QString &path) const;

    QUrl m_baseUri;
    Opener m_opener;
    ClientFactory m_clients;
};
