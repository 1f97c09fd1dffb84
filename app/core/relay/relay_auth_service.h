#pragma once

#include "core/async/async.h"
#include "core/relay/relay_auth_key.h"
#include "core/relay/relay_auth_session.h"
#include "core/relay/relay_identity_proof_provider.h"
#include "core/relay/relay_request_authorizer.h"
#include "core/value_notifier.h"

#include <QList>
#include <QPair>
#include <functional>
#include <optional>

class RelayAuthApi;
class RelayAuthCredentialStore;
class RelayAuthIdentitySource;

// Short-lived relay credentials bound to the device key and the Signal
// identity key. On first use the device proves both keys (identity
// bootstrap); afterwards it opens sessions with the device key alone
// (challenge and session), renews them with a signed refresh, and keeps the
// current session in the credential store. Every authenticated relay request
// asks for the session through one single-flight resolution, then signs its
// own proof. One object, owned by the application context.
class RelayAuthService : public RelayRequestAuthorizer
{
public:
    using RandomSource = std::function<QByteArray(qsizetype)>;

    static const QStringList &requiredScopes();
    static constexpr qint64 kRefreshMarginMs = 45000;
    static constexpr qint64 kMaxChallengeWindowMs = 60000;
    static constexpr qint64 kMaxAccessLifetimeMs = 600000;
    static constexpr qint64 kMaxRefreshLifetimeMs = Q_INT64_C(2592000000);

    RelayAuthService(RelayAuthKey &key, RelayAuthCredentialStore &store, RelayAuthApi &api,
                     RelayAuthIdentitySource &identity, RelayIdentityProofProvider &identityProof,
                     RandomSource random = nullptr);
    ~RelayAuthService() override;

    ValueNotifier<RelayAuthStatus> &status() { return m_status; }

    // Awaits the single-flight resolution; raises its failure.
    QCoro::Task<void> ensureRelayEnrollment();
    // Clears the stored session and forgets the cached one; the next
    // resolution performs an identity bootstrap.
    QCoro::Task<void> requireReEnrollment();

    // The four headers of one relay request, in order.
    QCoro::Task<QList<QPair<QByteArray, QByteArray>>> buildAuthorizationHeaders(QString method, QUrl uri);
    QCoro::Task<void> authorizeRequest(std::shared_ptr<OskelHttpRequest> request, QString method, QUrl uri) override;

    // The single-flight entry of the resolution.
    QCoro::Task<RelayAuthSession> ensureCredentials();

    // The current UTC time in whole milliseconds.
    static qint64 nowMs();

private:
    struct Identity
    {
        QString userId;
        qint64 deviceId = 0;
    };
    struct Context
    {
        QString generation;
        QString identityKeyThumbprint;
        QString keyThumbprint;
    };

    QString nonce(qsizetype count) const;
    QCoro::Task<RelayAuthSession> resolveWithoutCoordinator();
    QCoro::Task<RelayAuthSession> resolveCredentials(Identity descriptor, Context context);
    QCoro::Task<Identity> currentIdentity();
    QCoro::Task<RelayAuthPublicKey> verifiedKey();
    QCoro::Task<RelayIdentityProofMaterial> verifiedIdentityMaterial(Identity identity);
    QCoro::Task<RelayAuthSession> establishSession(Identity identity, QString identityKeyThumbprint,
                                                   RelayAuthPublicKey key);
    QCoro::Task<RelayAuthSession> refresh(RelayAuthSession session, Identity identity, RelayAuthPublicKey key);
    QCoro::Task<RelayAuthSession> bootstrapIdentity(Identity identity, RelayIdentityProofMaterial material,
                                                    RelayAuthPublicKey key);
    RelayAuthSession parseCredentialResponse(const Json &reply, const Identity &identity,
                                             const QString &identityKeyThumbprint, const RelayAuthPublicKey &key);
    void forgetSession();

    RelayAuthKey &m_key;
    RelayAuthCredentialStore &m_store;
    RelayAuthApi &m_api;
    RelayAuthIdentitySource &m_identity;
    RelayIdentityProofProvider &m_identityProof;
    RandomSource m_random;
    ValueNotifier<RelayAuthStatus> m_status{RelayAuthStatus::unknown};
    std::optional<RelayAuthSession> m_cached;
    bool m_storeLoaded = false;
    SingleFlight<RelayAuthSession> m_resolution;
};

// The one log line relay clients write when the relay refuses a request as
// unauthorized.
namespace RelayAuthDiagnostics {
QString unauthorized(const QString &label, const QString &method, const QUrl &uri);
}
