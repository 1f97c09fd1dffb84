#pragma once

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/oskel/oskel_outbound_envelope.h"
#include "core/oskel/oskel_relay_records.h"
#include "core/oskel/oskel_relay_result.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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

    // Every operation but the mailbox fetch gives its value or the failure
    // that kept it from the relay; identifiers that cannot be sent give the
    // category "unknown" without a request.
    QCoro::Task<OskelRelayResult<OskelDeviceRegistration>> registerDevice(std::optional<qint64> deviceId,
                                                                          QString deviceLabel, QString userId);
    QCoro::Task<OskelRelayResult<OskelPreKeyUploadResult>> uploadPreKeys(OskelPreKeyUpload upload);
    QCoro::Task<OskelRelayResult<OskelDevicesResponse>> fetchDevices(QString userId);
    QCoro::Task<OskelRelayResult<OskelPreKeyBundle>> fetchPreKeyBundle(OskelAddress address);
    QCoro::Task<OskelRelayResult<OskelSendResult>> sendMessages(QString clientMessageId,
                                                                QList<OskelOutboundEnvelope> messages,
                                                                OskelAddress source);
    QCoro::Task<OskelRelayResult<OskelGroupDevicesResponse>> fetchGroupDevices(QString groupId);
    QCoro::Task<OskelRelayResult<OskelGroupResponse>> ensureGroup(QString creatorUserId, QString groupId,
                                                                   QString title);
    // Raises OskelFreshGroupInviteRequired.
    QCoro::Task<OskelRelayResult<OskelGroupResponse>> joinGroup(QString groupId, std::optional<QString> inviteToken,
                                                                std::optional<QString> title, QString userId);
    // Raises OskelGroupInviteLimit.
    QCoro::Task<OskelRelayResult<QString>> createGroupInvitation(QString groupId);
    // A page or a raised OskelMailboxTransientFailure, OskelMailboxPermanentFailure
    // or RelayEnrollmentRejected; never nothing. An answer that may come out
    // right when asked again is transient: a lost or cut-off reply, a refusal
    // of a reused proof, a 2xx body that is not a page of this mailbox.
    QCoro::Task<OskelMailboxFetch> fetchMailbox(QString mailboxId, int limit = 50);
    // Done when the relay confirmed every id (at once for no ids).
    QCoro::Task<OskelRelayResult<OskelRelayDone>> ackMailbox(QString mailboxId, QStringList envelopeIds);
    // The ICE servers the relay offers for calls.
    QCoro::Task<OskelRelayResult<QList<Json>>> fetchIceServers();

    // Force-closes every request still on its way: each ends at once as a
    // failed request. For closing the application, once nothing that waits
    // on these requests is left to go on with their answers.
    void abortOpenRequests();

    static std::optional<qint64> retryAfterForTesting(const std::optional<QString> &header, const Timestamp &now);
    // The category of a non-2xx answer. A refusal of a reused proof counts as
    // a network error: the relay saw this request before, so its answer to
    // the first copy was lost on the way, and a new request (with a new
    // proof) may succeed.
    static RelayFailureCategory safeHttpErrorCategory(int status, const QByteArray &body);
    // The id as one path segment, or nothing when it cannot be one ("." and "..").
    static std::optional<QString> pathSegment(const QString &id);

private:
    struct Reply
    {
        int status = 0;
        QByteArray body;
        std::optional<QString> retryAfter;
    };
    enum class RefusalLog { status, turn, none };
    // One request: where it goes, what it carries, and how its failures are
    // logged.
    struct Call
    {
        Call(QString method, QUrl uri, std::optional<QByteArray> body = std::nullopt)
            : method(std::move(method)), uri(std::move(uri)), body(std::move(body))
        {
        }
        QString method;
        QUrl uri;
        std::optional<QByteArray> body;
        qint64 cap = kBodyCap;
        // Fail with a format error when the body is not UTF-8.
        bool checkText = true;
        RefusalLog refusalLog = RefusalLog::status;
        // The line logged when the request fails on the way; nothing is
        // logged when it is missing or gives empty text.
        std::function<QString(const OskelRelayFailure &)> failureLine;
        // A failure of the operation's own that an answer raises, looked at
        // before the status.
        std::function<std::exception_ptr(const Reply &)> raises;
    };
    // Reads a 2xx answer; nothing when it is not what the operation expects.
    template<typename T>
    using Reader = std::function<std::optional<T>(const Reply &)>;

    QUrl endpoint(const QStringList &segments, const QString &query = {}) const;
    // The one request path of every operation: exchange, status, reading,
    // and the failure of each step as its category.
    template<typename T>
    QCoro::Task<OskelRelayResult<T>> request(Call call, Reader<T> read);
    QCoro::Task<Reply> exchange(QString method, QUrl uri, std::optional<QByteArray> body, qint64 cap,
                                bool checkText);
    OskelRelayFailure refusal(const Reply &reply) const;

    QUrl m_baseUri;
    Opener m_opener;
    ClientFactory m_clients;
    Clock m_clock;
    // The clients of the requests on their way (shared with the requests,
    // which leave it as they end).
    std::shared_ptr<std::vector<OskelHttpClient *>> m_open = std::make_shared<std::vector<OskelHttpClient *>>();
};
