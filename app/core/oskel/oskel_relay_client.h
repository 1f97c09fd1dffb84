#pragma once

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/oskel/oskel_outbound_envelope.h"
#include "core/oskel/oskel_relay_records.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class OskelHttpClient;
class OskelHttpRequest;
class OskelHttpTransport;

// The mailbox could not be read now; trying again later may succeed.
class OskelMailboxTransientFailure : public OskelError
{
public:
    explicit OskelMailboxTransientFailure(std::optional<qint64> retryAfterMs = std::nullopt)
        : OskelError(QStringLiteral("OskelMailboxTransientFailure")), retryAfterMs(retryAfterMs)
    {
    }
    QString typeName() const override { return QStringLiteral("OskelMailboxTransientFailure"); }
    std::optional<qint64> retryAfterMs;
};

// The mailbox cannot be read by waiting.
class OskelMailboxPermanentFailure : public OskelError
{
public:
    OskelMailboxPermanentFailure() : OskelError(QStringLiteral("OskelMailboxPermanentFailure")) { }
    QString typeName() const override { return QStringLiteral("OskelMailboxPermanentFailure"); }
};

// The relay wants a newer group invitation before letting the user join.
class OskelFreshGroupInviteRequired : public OskelError
{
public:
    OskelFreshGroupInviteRequired() : OskelError(QStringLiteral("OskelFreshGroupInviteRequired")) { }
    QString typeName() const override { return QStringLiteral("OskelFreshGroupInviteRequired"); }
};

// The relay limits new group invitations for now.
class OskelGroupInviteLimit : public OskelError
{
public:
    OskelGroupInviteLimit() : OskelError(QStringLiteral("OskelGroupInviteLimit")) { }
    QString typeName() const override { return QStringLiteral("OskelGroupInviteLimit"); }
};

// The client of the relay's REST interface under /v1/. Every request gets
// its own HTTP client, opened through the relay transport (policy, no
// redirects, authentication headers, deadlines) and force-closed on every
// path. Identifiers are written into paths as one percent-encoded segment
// each; "." and ".." are refused without a request. Bodies are never logged.
class OskelRelayClient
{
public:
    static constexpr qint64 kBodyCap = 1048576;
    static constexpr qint64 kMailboxBodyCap = 67108864;
    static constexpr qint64 kResponseWaitMs = 30000;

    // Opens a request on a client; the relay transport's openRelay in the
    // application, something reaching a local server in tests.
    using Opener = std::function<QCoro::Task<std::shared_ptr<OskelHttpRequest>>(OskelHttpClient &, QString, QUrl)>;
    using ClientFactory = std::function<std::unique_ptr<OskelHttpClient>(const QUrl &)>;
    using Clock = std::function<Timestamp()>;

    // Requests go to the compiled-in relay through `transport`.
    explicit OskelRelayClient(OskelHttpTransport &transport);
    OskelRelayClient(QUrl baseUri, Opener opener, ClientFactory clients, Clock clock);

    QCoro::Task<std::optional<OskelDeviceRegistration>> registerDevice(std::optional<qint64> deviceId,
                                                                       QString deviceLabel, QString userId);
    QCoro::Task<std::optional<OskelPreKeyUploadResult>> uploadPreKeys(OskelPreKeyUpload upload);
    QCoro::Task<std::optional<OskelDevicesResponse>> fetchDevices(QString userId);
    QCoro::Task<std::optional<OskelPreKeyBundle>> fetchPreKeyBundle(OskelAddress address);
    QCoro::Task<std::optional<OskelSendResult>> sendMessages(QString clientMessageId,
                                                             QList<OskelOutboundEnvelope> messages,
                                                             OskelAddress source);
    QCoro::Task<std::optional<OskelGroupDevicesResponse>> fetchGroupDevices(QString groupId);
    QCoro::Task<std::optional<OskelGroupResponse>> ensureGroup(QString creatorUserId, QString groupId, QString title);
    // Raises OskelFreshGroupInviteRequired.
    QCoro::Task<std::optional<OskelGroupResponse>> joinGroup(QString groupId, std::optional<QString> inviteToken,
                                                             std::optional<QString> title, QString userId);
    // Raises OskelGroupInviteLimit.
    QCoro::Task<std::optional<QString>> createGroupInvitation(QString groupId);
    // A page or a raised OskelMailboxTransientFailure, OskelMailboxPermanentFailure
    // or RelayEnrollmentRejected; never nothing. An answer that may come out
    // right when asked again is transient: a lost or cut-off reply, a refusal
    // of a reused proof, a 2xx body that is not a page of this mailbox.
    QCoro::Task<OskelMailboxFetch> fetchMailbox(QString mailboxId, int limit = 50);
    QCoro::Task<bool> ackMailbox(QString mailboxId, QStringList envelopeIds);
    // The ICE servers the relay offers for calls; empty on any failure.
    QCoro::Task<QList<Json>> fetchIceServers();

    // The category of the send that ended last: empty while it runs and after
    // a success, else "unauthorized", "recipient_not_found", "invalid_recipient",
    // "invalid_envelope", "rate_limited", "network_error", "timeout",
    // "backend_error" or "unknown".
    const QString &lastSendFailureCategory() const { return m_lastSendFailureCategory; }

    static std::optional<qint64> retryAfterForTesting(const std::optional<QString> &header, const Timestamp &now);
    // The category of a non-2xx answer. A refusal of a reused proof counts as
    // "network_error": the relay saw this request before, so its answer to
    // the first copy was lost on the way, and a new request (with a new
    // proof) may succeed.
    static QString safeHttpErrorCategory(int status, const QByteArray &body);
    // The id as one path segment, or nothing when it cannot be one ("." and "..").
    static std::optional<QString> pathSegment(const QString &id);

private:
    struct Reply
    {
        int status = 0;
        QByteArray body;
        std::optional<QString> retryAfter;
    };
    QUrl endpoint(const QStringList &segments, const QString &query = {}) const;
    // `checkText`: fail with a format error when the body is not UTF-8.
    QCoro::Task<Reply> exchange(QString method, QUrl uri, std::optional<QByteArray> body, qint64 cap,
                                bool checkText = true);
    void logNon2xx(const QString &method, int status, const QByteArray &body) const;

    QUrl m_baseUri;
    Opener m_opener;
    ClientFactory m_clients;
    Clock m_clock;
    QString m_lastSendFailureCategory;
};
