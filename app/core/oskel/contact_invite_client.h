#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"
#include "core/oskel/profile_qr_payload.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class OskelHttpClient;
class OskelHttpRequest;
class OskelHttpTransport;
class RelayAuthService;

// Why creating a contact seal failed; the order is fixed (0 to 12).
enum class ContactInviteFailureCategory {
    missingIdentity,
    missingAuth,
    enrollmentRequired,
    authenticationUnavailable,
    unauthorized,
    rateLimited,
    networkError,
    tlsFailure,
    timeout,
    backendError,
    badResponseShape,
    parseError,
    unknown,
};

namespace ContactInviteFailureCategoryLabel {
// The word written into log lines ("missing_identity", "rate_limited", ...).
QString logLabel(ContactInviteFailureCategory category);
// The fixed text shown to the user for the category.
QString safeUserMessage(ContactInviteFailureCategory category);
} // namespace ContactInviteFailureCategoryLabel

// A contact seal the relay created: its token, the short link naming that
// token, and the end of its validity (local time).
struct ContactInvite
{
    QString token;
    QString url;
    Timestamp expiresAt;

    // True once `expiresAt` is not after `now`.
    bool isStale(const Timestamp &now) const { return !expiresAt.isAfter(now); }
    bool isStale() const { return isStale(Timestamp::now()); }
};

// A contact seal somebody else created, resolved by the relay into whom it
// names.
struct ContactInviteResolution
{
    QString tokenFingerprint;
    ProfileQrPayload payload;
    Timestamp expiresAt;
};

// The client of the relay's contact-seal service: creates this user's
// 24-hour seal and resolves seals (tokens or short links) handed over by
// others. Nothing is ever raised to the caller: a failure is an empty result
// and a log line of fixed words, and for creation a category in
// lastCreateFailure() that the caller turns into a text with
// ContactInviteFailureCategoryLabel::safeUserMessage. Each request has its
// own HTTP client, force-closed on every path; the reply's head must come
// within 18 s and its body (at most 1 MiB of strict UTF-8) within 18 s more.
// Log lines never carry a token, a link, a request body or a reply value.
class ContactInviteClient
{
public:
    static constexpr qint64 kResponseWaitMs = 18000;
    static constexpr qint64 kBodyWaitMs = 18000;
    static constexpr qint64 kBodyCap = 1048576;
    static constexpr int kTtlHours = 24;
    static constexpr int kMaxLoggedBodyKeys = 8;

    // Opens a request on a client: the relay transport's openRelay in the
    // application, something reaching a local server in tests.
    using Opener = std::function<QCoro::Task<std::shared_ptr<OskelHttpRequest>>(OskelHttpClient &, QString, QUrl)>;
    using ClientFactory = std::function<std::unique_ptr<OskelHttpClient>(const QUrl &)>;
    using Clock = std::function<Timestamp()>;
    // The relay enrolment steps: make sure this device is enrolled, and drop
    // the stored relay session so that the next enrolment starts afresh.
    struct Enrollment
    {
        std::function<QCoro::Task<void>()> ensure;
        std::function<QCoro::Task<void>()> requireReEnrollment;
    };

    // Requests go to the compiled-in relay through `transport`, enrolment
    // through `auth`.
    ContactInviteClient(OskelHttpTransport &transport, RelayAuthService &auth);
    ContactInviteClient(QUrl baseUri, Opener opener, ClientFactory clients, Enrollment enrollment, Clock clock);

    // A seal for this user (the user id and name trimmed; a device id above
    // 0 is named in it), or nothing with lastCreateFailure() set.
    QCoro::Task<std::optional<ContactInvite>> create(QString userId, QString displayName,
                                                     std::optional<qint64> deviceId = std::nullopt);
    // create() once this device is enrolled; a refused authorisation is
    // answered by one forced re-enrolment and one more creation.
    QCoro::Task<std::optional<ContactInvite>> createWithEnrollment(QString userId, QString displayName,
                                                                   std::optional<qint64> deviceId = std::nullopt);
    // Whom the token names, or nothing.
    QCoro::Task<std::optional<ContactInviteResolution>> resolve(QString token);
    // Whom a short invite link names, marked as resolved by the relay and
    // carrying the key commitment of the link's fragment; nothing when the
    // text is not such a link, the relay does not resolve it, or the seal
    // has expired.
    QCoro::Task<std::optional<ContactInviteResolution>> resolveLink(QString link);

    // The category of the last recorded creation failure; cleared by a
    // creation that succeeds.
    std::optional<ContactInviteFailureCategory> lastCreateFailure() const;

    // The keys of a reply body that may be logged: an object's keys in order,
    // without any whose lower-case form is "token" or "url" or contains
    // "secret" or "key", at most the first 8; empty for anything else.
    static QStringList safeBodyKeys(const QByteArray &body);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
