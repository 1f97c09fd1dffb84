/*
 * Turns the local identity and device key into a relay session and signs requests with it. A
 * caller enters through ensureCredentials, which runs resolveWithoutCoordinator; that snapshots
 * user, device and both key thumbprints, then lets resolveCredentials reuse the session, refresh
 * it, open one with the device key, or bootstrap. The three network paths end in
 * parseCredentialResponse, and the result is written to the store before m_cached. Those steps
 * share m_cached and m_storeLoaded, which together say whether the store still has to be read. API
 * failures are narrowed to a few exception types on the way out.
 */
#include "core/relay/relay_auth_service.h"

#include "core/bytes.h"
#include "core/log.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_api.h"
#include "core/relay/relay_auth_credential_store.h"
#include "core/relay/relay_auth_errors.h"
#include "core/relay/relay_auth_identity_source.h"
#include "core/relay/relay_auth_protocol.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace {

const QString kAudience = QString::fromLatin1(RelayAuthProtocol::kAudience);

// The identity, device key or identity key changed while a resolution ran.
class RelayEnrollmentIdentityChanged : public OskelError
{
public:
    // isPublicFailure does not list this type, so callers of ensureCredentials see
    // RelayAuthenticationUnavailable instead, and the type name survives only in the debug log.
    RelayEnrollmentIdentityChanged() : OskelError(QStringLiteral("RelayEnrollmentIdentityChanged")) { }
};

// Reads a mandatory reply field as trimmed text, with the length counted in UTF-16 units. Missing,
// null and blank values all arrive as an empty string and are refused. Line breaks inside the
// value are refused too, so a value used later in a transcript or header cannot add a line.
QString requiredString(const Json &reply, const char *key, int maxLength)
{
    const QString value = RelayJsonValue::text(reply, key);
    if (value.isEmpty() || value.size() > maxLength || value.contains(QLatin1Char('\n'))
        || value.contains(QLatin1Char('\r')))
        throw RelayAuthenticationUnavailable();
    return value;
}

// Zero and negative values are refused along with missing ones. parseCredentialResponse relies on
// this: the difference of two positive qint64 values cannot overflow.
qint64 requiredInt(const Json &reply, const char *key)
{
    const std::optional<qint64> value = RelayJsonValue::integer(reply, key);
    if (!value || *value <= 0)
        throw RelayAuthenticationUnavailable();
    return *value;
}

// Adds to requiredString a ban on whitespace inside the value, since the access credential is
// later placed after "Bearer " in a header. Surrounding whitespace is already trimmed, so "ab "
// passes as "ab" while "a b" is refused.
QString requiredSecret(const Json &reply, const char *key)
{
    const QString value = requiredString(reply, key, 512);
    for (const QChar c : value) {
        if (c.isSpace())
            throw RelayAuthenticationUnavailable();
    }
    return value;
}

// The canonical origin must name the relay's scheme, host and port.
void checkOrigin(const QString &origin)
{
    // Strict parsing rejects malformed text instead of repairing it. An origin without a port
    // counts as 443, so an explicit 443 and no port are equal, while 8443 is refused.
    const QUrl url(origin, QUrl::StrictMode);
    const QUrl base = OskelTransportPolicy::relayBaseUri();
    if (!url.isValid() || url.scheme().toLower() != base.scheme() || url.host().toLower() != base.host()
        || url.port(443) != 443)
        throw RelayAuthenticationUnavailable();
}

// Both times come from the relay's clock, so a wrong local clock cannot fail this check. With a
// server time of 1000000, an expiry of 1060000 passes, 1060001 is too far ahead, and 1000000 has
// already expired.
void checkChallengeWindow(qint64 serverTimeMs, qint64 expiresAtMs)
{
    if (serverTimeMs >= expiresAtMs || expiresAtMs - serverTimeMs > RelayAuthService::kMaxChallengeWindowMs)
        throw RelayAuthenticationUnavailable();
}

// Decides which failures leave resolveWithoutCoordinator unchanged. Rethrowing the pointer lets
// the catch clauses match on type, derived types included. Rate limiting and API outages are not
// listed, so they become RelayAuthenticationUnavailable there.
bool isPublicFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RelayAuthenticationUnavailable &) {
        return true;
    } catch (const RelayEnrollmentRejected &) {
        return true;
    } catch (const RelayEnrollmentRequired &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Builds a request object from name and value pairs. A repeated name keeps its last value, because
// each pair is assigned by key.
Json keyed(std::initializer_list<std::pair<const char *, Json>> members)
{
    Json json = Json::object();
    for (const auto &member : members)
        json[member.first] = member.second;
    return json;
}

} // namespace

// The minimum grant: parseCredentialResponse refuses a reply that lacks one of these scopes and
// accepts extra ones. Adding an entry therefore makes new sessions fail until the relay grants it.
// The list is built on first use and returned by reference.
const QStringList &RelayAuthService::requiredScopes()
{
    static const QStringList scopes{
        QStringLiteral("call:signal"),   QStringLiteral("contact-invite:resolve"), QStringLiteral("contact-invite:write"),
        QStringLiteral("device:register"), QStringLiteral("directory:read"),     QStringLiteral("feedback:write"),
        QStringLiteral("group:read"),    QStringLiteral("group:write"),            QStringLiteral("mailbox:ack"),
        QStringLiteral("mailbox:read"),  QStringLiteral("message:send"),           QStringLiteral("push:write"),
        QStringLiteral("turn:read")};
    return scopes;
}

// Keeps references to its five collaborators, so they must outlive the service and any coroutine
// still running in it. An empty random source is replaced by Bytes::randomBytes; passing one makes
// nonces and proof ids predictable for a test.
RelayAuthService::RelayAuthService(RelayAuthKey &key, RelayAuthCredentialStore &store, RelayAuthApi &api,
                                   RelayAuthIdentitySource &identity, RelayIdentityProofProvider &identityProof,
                                   RandomSource random)
    : m_key(key), m_store(store), m_api(api), m_identity(identity), m_identityProof(identityProof),
      m_random(random ? std::move(random) : RandomSource([](qsizetype count) { return Bytes::randomBytes(count); }))
{
}

RelayAuthService::~RelayAuthService() = default;

qint64 RelayAuthService::nowMs()
{
    // Whole milliseconds, a partial one dropped toward the past.
    const qint64 micros = Clock::instance().now().micros();
    // Integer division truncates toward zero, which would round negative times up, so they are
    // rounded away from zero instead. For example -1 gives -1, -1000 gives -1 and -1001 gives -2,
    // while 1999 gives 1.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

// The count is in random bytes, not characters: 18 bytes become 24 base64url characters, which can
// stand in a header or JSON string without escaping.
QString RelayAuthService::nonce(qsizetype count) const
{
    return Bytes::toBase64Url(m_random(count), false);
}

QCoro::Task<void> RelayAuthService::ensureRelayEnrollment()
{
    co_await ensureCredentials();
}

QCoro::Task<void> RelayAuthService::requireReEnrollment()
{
    // The store is cleared first. If that throws, the cached session and the status stay as they
    // were, so memory and store do not drift apart.
    co_await m_store.clear();
    m_cached.reset();
    // Marks the store as read although nothing was loaded. With m_cached empty, the next
    // resolution then skips the read and goes straight to bootstrapIdentity.
    m_storeLoaded = true;
    m_status.setValue(RelayAuthStatus::enrollmentRequired);
}

QCoro::Task<RelayAuthSession> RelayAuthService::ensureCredentials()
{
    // Start resolutions through m_resolution, not by calling resolveWithoutCoordinator directly:
    // two at once would both rewrite m_cached and the store, and could spend the same refresh
    // credential twice. The lambda captures this, so the service must stay alive until the
    // resolution ends.
    co_return co_await m_resolution.run([this] { return resolveWithoutCoordinator(); });
}

// The method and URL are taken by value because the coroutine suspends before using them, and a
// reference to a caller's temporary could dangle by then. A failed resolution or signature
// propagates, so no partial header list is returned.
QCoro::Task<QList<QPair<QByteArray, QByteArray>>> RelayAuthService::buildAuthorizationHeaders(QString method, QUrl uri)
{
    const RelayAuthSession session = co_await ensureCredentials();
    // Sends the time on the relay's clock. If the relay was 2500 ms ahead when the session was
    // issued, a local time of 1010000 is sent as 1012500.
    const qint64 timestamp = nowMs() + session.serverOffsetMs;
    const QString proofId = QStringLiteral("proof_") + nonce(18);
    // The proof id and timestamp signed here must be the very values sent in the headers below,
    // since the signature covers them. A new id is drawn on each call, so two requests with the
    // same method and URL still differ.
    const QByteArray transcript =
        RelayAuthProtocol::requestTranscript(session.accessCredential, method, proofId, timestamp, uri);
    const QString signature = co_await m_key.sign(transcript);
    co_return QList<QPair<QByteArray, QByteArray>>{
        {"Authorization", "Bearer " + session.accessCredential.toUtf8()},
        {"X-Oskel-Auth-Timestamp", QByteArray::number(timestamp)},
        {"X-Oskel-Auth-Proof-Id", proofId.toUtf8()},
        {"X-Oskel-Auth-Proof", signature.toUtf8()},
    };
}

// Headers are set only after the whole list has been built, so a failure leaves the request
// untouched. The shared pointer keeps the request alive while the coroutine is suspended.
QCoro::Task<void> RelayAuthService::authorizeRequest(std::shared_ptr<OskelHttpRequest> request, QString method,
                                                     QUrl uri)
{
    const auto headers = co_await buildAuthorizationHeaders(method, uri);
    for (const auto &header : headers)
        request->setHeader(header.first, header.second);
}

// Drops the in-memory copy only. m_storeLoaded is left as it is, so after a first read the store
// is not consulted again; resolveCredentials therefore clears the store before calling this.
void RelayAuthService::forgetSession()
{
    m_cached.reset();
}

// A blank user id or a device id of zero or less means there is nobody to enroll yet. This is
// reported as RelayEnrollmentRequired, which callers can tell apart from an outage.
QCoro::Task<RelayAuthService::Identity> RelayAuthService::currentIdentity()
{
    const QString userId = m_identity.localUserId().trimmed();
    const qint64 deviceId = co_await m_identity.ensureLocalDeviceId();
    if (userId.isEmpty() || deviceId <= 0)
        throw RelayEnrollmentRequired();
    co_return Identity{userId, deviceId};
}

QCoro::Task<RelayAuthPublicKey> RelayAuthService::verifiedKey()
{
    try {
        const RelayAuthPublicKey key = co_await m_key.getOrCreate();
        const QByteArray spki = Bytes::fromBase64NonSecret(key.publicKeySpkiB64);
        // Recomputes the thumbprint from the public key bytes instead of relying on the stored
        // one, because the thumbprint is what the relay's confirmation is later compared with. A
        // decoding error ends in the same exception through the catch below.
        if (spki.isEmpty() || RelayAuthProtocol::keyThumbprint(spki) != key.thumbprint)
            throw RelayAuthenticationUnavailable();
        co_return key;
    } catch (...) {
        throw RelayAuthenticationUnavailable();
    }
}

QCoro::Task<RelayIdentityProofMaterial> RelayAuthService::verifiedIdentityMaterial(Identity identity)
{
    try {
        const RelayIdentityProofMaterial material = co_await m_identityProof.material(identity.deviceId, identity.userId);
        const QByteArray bytes = Bytes::fromBase64NonSecret(material.identityPublicKeyB64);
        // The size is tested first, so at(0) is not reached for an empty array. The key must be 33
        // bytes starting with byte 5 and must hash to the thumbprint supplied with it.
        if (bytes.size() != 33 || static_cast<unsigned char>(bytes.at(0)) != 5
            || RelayAuthProtocol::keyThumbprint(bytes) != material.identityKeyThumbprint)
            throw RelayAuthenticationUnavailable();
        co_return material;
    } catch (...) {
        throw RelayAuthenticationUnavailable();
    }
}

// Runs one complete resolution and settles the published status. Identity and keys are captured
// first as a snapshot, which resolveCredentials compares with a second reading before it touches
// the cached session.
QCoro::Task<RelayAuthSession> RelayAuthService::resolveWithoutCoordinator()
{
    try {
        const Identity identity = co_await currentIdentity();
        const RelayAuthPublicKey key = co_await verifiedKey();
        const RelayIdentityProofMaterial material = co_await verifiedIdentityMaterial(identity);
        const Context context{RelayAuthSession::currentIdentityGenerationId(), material.identityKeyThumbprint,
                              key.thumbprint};
        const QUrl base = OskelTransportPolicy::relayBaseUri();
        // Without a relay scheme and host, checkOrigin would have nothing to compare with, so this
        // stops before any API call is made.
        if (base.scheme().isEmpty() || base.host().isEmpty())
            throw RelayAuthenticationUnavailable();
        const RelayAuthSession session = co_await resolveCredentials(identity, context);
        // The write comes before the cache update, so a failed write does not put an unsaved
        // session into m_cached. It also runs when the cached session was merely reused, which
        // saves a generation id that resolveCredentials may just have filled in.
        co_await m_store.write(session);
        m_cached = session;
        m_storeLoaded = true;
        m_status.setValue(RelayAuthStatus::ready);
        co_return session;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Public failures pass through without touching the status here. This preserves the
        // enrollmentRequired status that bootstrapIdentity sets before it throws
        // RelayEnrollmentRejected.
        if (isPublicFailure(error))
            throw;
        // Only the error type is logged, not its message, which keeps details of the failed
        // exchange out of the log.
        OskelLog::debug(OskelLog::Area::Main, QStringLiteral("RelayAuth"), QStringLiteral("Resolution failed"),
                        OskelLog::safe(describeError(error).type));
        m_status.setValue(RelayAuthStatus::unavailable);
        throw RelayAuthenticationUnavailable();
    }
}

// Chooses the cheapest way to a valid session: reuse, then refresh, then a device key challenge,
// then a full bootstrap. A rejected refresh skips the challenge and goes directly to bootstrap.
// Failures other than a rejection end the resolution without trying the next way.
QCoro::Task<RelayAuthSession> RelayAuthService::resolveCredentials(Identity descriptor, Context context)
{
    const Identity identity = co_await currentIdentity();
    const RelayAuthPublicKey key = co_await verifiedKey();
    const RelayIdentityProofMaterial material = co_await verifiedIdentityMaterial(identity);
    // Compares the second reading with the caller's snapshot. The awaits in between may let the
    // user switch accounts or replace a key, and continuing would mix values of two identities in
    // one session.
    if (identity.userId != descriptor.userId || identity.deviceId != descriptor.deviceId
        || key.thumbprint != context.keyThumbprint || material.identityKeyThumbprint != context.identityKeyThumbprint)
        throw RelayEnrollmentIdentityChanged();

    // The store is read once per service object, and m_cached is authoritative afterwards. If the
    // read throws, the flag stays false and the next resolution tries again.
    if (!m_storeLoaded) {
        m_cached = co_await m_store.read();
        m_storeLoaded = true;
    }
    // Sessions saved before generation ids existed have an empty one. When the identity key still
    // matches, the session adopts the current generation; left empty, it would differ from a
    // non-empty context.generation below and be discarded.
    if (m_cached && m_cached->identityGenerationId.isEmpty()
        && m_cached->identityKeyThumbprint == context.identityKeyThumbprint)
        m_cached = m_cached->withIdentityGenerationId();
    if (m_cached) {
        const RelayAuthSession &cached = *m_cached;
        // A session belongs to one user, device, device key, audience and identity generation, and
        // a mismatch in one of them drops it. An empty identity key thumbprint does not count as a
        // mismatch here, but such a session fails the equality tests below and ends in bootstrap.
        const bool discard = cached.userId != identity.userId || cached.deviceId != identity.deviceId
                             || cached.keyThumbprint != key.thumbprint || cached.audience != kAudience
                             || cached.identityGenerationId != context.generation
                             || (!cached.identityKeyThumbprint.isEmpty()
                                 && cached.identityKeyThumbprint != context.identityKeyThumbprint);
        if (discard) {
            // The store goes first, so a failed clear is not hidden behind an already empty cache.
            co_await m_store.clear();
            forgetSession();
        }
    }
    const qint64 now = nowMs();
    const bool current = m_cached && m_cached->identityKeyThumbprint == context.identityKeyThumbprint
                         && m_cached->identityGenerationId == context.generation;
    // The margin keeps a credential from expiring while a request is on its way. With an access
    // expiry of 1600000, a local time of 1554999 still reuses the session, while 1555000 moves on
    // to a refresh.
    if (current && now + kRefreshMarginMs < m_cached->accessExpiresAtLocalMs) {
        m_status.setValue(RelayAuthStatus::ready);
        co_return RelayAuthSession(*m_cached);
    }
    // Reached when the access credential is expired or within the margin. Both expiry times are
    // local, so nowMs() is compared without the server offset.
    if (current && now < m_cached->refreshExpiresAtLocalMs) {
        // The rejection is only noted in the handler because C++ does not allow co_await inside a
        // catch block, and clearing the store needs one.
        bool rejected = false;
        try {
            // The session is passed by value, so a requireReEnrollment that resets m_cached during
            // the await does not disturb the refresh.
            co_return co_await refresh(*m_cached, identity, key);
        } catch (const RelayAuthApiRejected &) {
            rejected = true;
        }
        if (rejected) {
            // The relay no longer accepts this refresh credential, so keeping it would repeat the
            // rejection on each resolution. Control then falls through to bootstrapIdentity.
            co_await m_store.clear();
            forgetSession();
        }
    } else if (m_cached && m_cached->identityKeyThumbprint == context.identityKeyThumbprint) {
        bool rejected = false;
        try {
            // Taken when the refresh credential has expired but the identity key is unchanged: the
            // device key alone is tried before both keys are proved again. A rejection falls
            // through to the bootstrap below, while the other failures leave the function.
            co_return co_await establishSession(identity, context.identityKeyThumbprint, key);
        } catch (const RelayAuthApiRejected &) {
            rejected = true;
        } catch (const RelayAuthenticationUnavailable &) {
            throw;
        } catch (const RelayEnrollmentRequired &) {
            throw;
        } catch (const RelayAuthApiUnavailable &) {
            throw;
        } catch (const RelayAuthApiRateLimited &) {
            throw;
        } catch (...) {
            m_status.setValue(RelayAuthStatus::unavailable);
            throw RelayAuthenticationUnavailable();
        }
        Q_UNUSED(rejected);
    }
    // Reached with no usable session, after a rejected refresh, or after a rejected device key
    // challenge.
    co_return co_await bootstrapIdentity(identity, material, key);
}

// Opens a session in two calls: the relay issues a challenge, and the device key signs a
// transcript binding it to this user, device and key. The server nonce is not sent back; it enters
// the second call only through the signature. An API rejection is left for resolveCredentials to
// handle.
QCoro::Task<RelayAuthSession> RelayAuthService::establishSession(Identity identity, QString identityKeyThumbprint,
                                                                 RelayAuthPublicKey key)
{
    const QString clientNonce = nonce(32);
    const Json challenge = co_await m_api.challenge(keyed({
        {"userId", JsonCodec::str(identity.userId)},
        {"deviceId", Json(identity.deviceId)},
        {"keyThumbprint", JsonCodec::str(key.thumbprint)},
        {"audience", JsonCodec::str(kAudience)},
        {"clientNonceB64", JsonCodec::str(clientNonce)},
    }));
    const QString challengeId = requiredString(challenge, "challengeId", 64);
    const QString serverNonce = requiredString(challenge, "serverNonceB64", 128);
    const QString origin = requiredString(challenge, "canonicalOrigin", 255);
    const qint64 serverTimeMs = requiredInt(challenge, "serverTimeMs");
    const qint64 expiresAtMs = requiredInt(challenge, "expiresAtMs");
    // Origin and time window are checked before signing, so the device key does not sign a
    // challenge meant for another host or one that has already expired.
    checkOrigin(origin);
    checkChallengeWindow(serverTimeMs, expiresAtMs);
    const QByteArray transcript = RelayAuthProtocol::sessionTranscript(origin, challengeId, clientNonce, identity.deviceId,
                                                                       expiresAtMs, key.thumbprint, serverNonce,
                                                                       identity.userId);
    const QString signature = co_await m_key.sign(transcript);
    const Json reply = co_await m_api.session(keyed({
        {"challengeId", JsonCodec::str(challengeId)},
        {"userId", JsonCodec::str(identity.userId)},
        {"deviceId", Json(identity.deviceId)},
        {"keyThumbprint", JsonCodec::str(key.thumbprint)},
        {"audience", JsonCodec::str(kAudience)},
        {"clientNonceB64", JsonCodec::str(clientNonce)},
        {"proofSignatureB64", JsonCodec::str(signature)},
    }));
    co_return parseCredentialResponse(reply, identity, identityKeyThumbprint, key);
}

// Renews the session with one signed call and no challenge. The proof id and timestamp take the
// place of the relay's nonce, so the timestamp must be on the relay's clock. The identity key
// thumbprint is carried over from the old session because this exchange does not prove that key
// again.
QCoro::Task<RelayAuthSession> RelayAuthService::refresh(RelayAuthSession session, Identity identity,
                                                        RelayAuthPublicKey key)
{
    const qint64 timestamp = nowMs() + session.serverOffsetMs;
    const QString proofId = QStringLiteral("refresh_") + nonce(18);
    const QByteArray transcript = RelayAuthProtocol::refreshTranscript(proofId, session.refreshCredential, timestamp);
    const QString signature = co_await m_key.sign(transcript);
    const Json reply = co_await m_api.refresh(keyed({
        {"refreshCredential", JsonCodec::str(session.refreshCredential)},
        {"timestampMs", Json(timestamp)},
        {"proofId", JsonCodec::str(proofId)},
        {"proofSignatureB64", JsonCodec::str(signature)},
    }));
    co_return parseCredentialResponse(reply, identity, session.identityKeyThumbprint, key);
}

// Proves the identity key and the device key together over one transcript, which ties the two keys
// to the same user and device. A rejection of either call sets enrollmentRequired and surfaces as
// RelayEnrollmentRejected.
QCoro::Task<RelayAuthSession> RelayAuthService::bootstrapIdentity(Identity identity, RelayIdentityProofMaterial material,
                                                                  RelayAuthPublicKey key)
{
    try {
        const QString clientNonce = nonce(32);
        const Json body = keyed({
            {"protocolVersion", Json(1)},
            {"purpose", Json("initial")},
            {"userId", JsonCodec::str(identity.userId)},
            {"deviceId", Json(identity.deviceId)},
            {"identityKeyThumbprint", JsonCodec::str(material.identityKeyThumbprint)},
            {"identityPublicKeyB64", JsonCodec::str(material.identityPublicKeyB64)},
            {"authKeyThumbprint", JsonCodec::str(key.thumbprint)},
            {"authPublicKeySpkiB64", JsonCodec::str(key.publicKeySpkiB64)},
            {"audience", JsonCodec::str(kAudience)},
            {"clientNonceB64", JsonCodec::str(clientNonce)},
        });
        const Json challenge = co_await m_api.identityBootstrapChallenge(body);
        const qint64 protocolVersion = requiredInt(challenge, "protocolVersion");
        const QString purpose = requiredString(challenge, "purpose", 32);
        const QString challengeId = requiredString(challenge, "challengeId", 64);
        const QString serverNonce = requiredString(challenge, "serverNonceB64", 128);
        const QString serverPublicKey = requiredString(challenge, "serverPublicKeyB64", 128);
        const QString origin = requiredString(challenge, "canonicalOrigin", 255);
        const QString audience = requiredString(challenge, "audience", 64);
        const qint64 serverTimeMs = requiredInt(challenge, "serverTimeMs");
        const qint64 expiresAtMs = requiredInt(challenge, "expiresAtMs");
        // The relay must echo the version, purpose and audience that were requested; otherwise its
        // answer belongs to a different exchange.
        if (protocolVersion != 1 || purpose != QLatin1String("initial") || audience != kAudience)
            throw RelayAuthenticationUnavailable();
        QByteArray serverKey;
        try {
            serverKey = Bytes::fromBase64NonSecret(serverPublicKey);
        } catch (const FormatError &) {
            throw RelayAuthenticationUnavailable();
        }
        // Same shape test as for the local identity key, made before the key is handed to
        // createProof.
        if (serverKey.size() != 33 || static_cast<unsigned char>(serverKey.at(0)) != 5)
            throw RelayAuthenticationUnavailable();
        checkOrigin(origin);
        checkChallengeWindow(serverTimeMs, expiresAtMs);
        // Covers both public keys, both nonces and the relay's key, so changing one of them after
        // signing breaks both proofs. The completion body must carry the same values.
        const QByteArray transcript = RelayAuthProtocol::identityBootstrapTranscript(
            key.thumbprint, key.publicKeySpkiB64, origin, challengeId, clientNonce, identity.deviceId, expiresAtMs,
            material.identityKeyThumbprint, material.identityPublicKeyB64, serverNonce, serverPublicKey, identity.userId);
        const QString identityProof =
            co_await m_identityProof.createProof(identity.deviceId, serverPublicKey, transcript, identity.userId);
        const QString authProof = co_await m_key.sign(transcript);
        // Starts from the first request's body, so the client nonce and both keys are repeated
        // exactly as the transcript has them.
        Json complete = body;
        complete["challengeId"] = JsonCodec::str(challengeId);
        complete["serverNonceB64"] = JsonCodec::str(serverNonce);
        complete["serverPublicKeyB64"] = JsonCodec::str(serverPublicKey);
        complete["canonicalOrigin"] = JsonCodec::str(origin);
        complete["expiresAtMs"] = expiresAtMs;
        complete["identityProofB64"] = JsonCodec::str(identityProof);
        complete["authProofSignatureB64"] = JsonCodec::str(authProof);
        const Json reply = co_await m_api.identityBootstrapComplete(complete);
        co_return parseCredentialResponse(reply, identity, material.identityKeyThumbprint, key);
    } catch (const RelayAuthApiRejected &) {
        // Set before throwing, because resolveWithoutCoordinator passes this exception on without
        // changing the status.
        m_status.setValue(RelayAuthStatus::enrollmentRequired);
        throw RelayEnrollmentRejected();
    } catch (const RelayAuthenticationUnavailable &) {
        throw;
    } catch (const RelayEnrollmentRejected &) {
        throw;
    } catch (const RelayAuthApiUnavailable &) {
        throw;
    } catch (const RelayAuthApiRateLimited &) {
        throw;
    } catch (...) {
        m_status.setValue(RelayAuthStatus::unavailable);
        throw RelayAuthenticationUnavailable();
    }
}

// Validates the whole reply before filling a session, so a bad field throws and leaves no
// half-built result. The caller supplies the identity key thumbprint because the reply is not
// asked for it.
RelayAuthSession RelayAuthService::parseCredentialResponse(const Json &reply, const Identity &identity,
                                                           const QString &identityKeyThumbprint,
                                                           const RelayAuthPublicKey &key)
{
    const QString accessCredential = requiredSecret(reply, "accessCredential");
    const QString refreshCredential = requiredSecret(reply, "refreshCredential");
    const QString credentialId = requiredString(reply, "credentialId", 64);
    const QString confirmation = requiredString(reply, "confirmationThumbprint", 64);
    const QString audience = requiredString(reply, "audience", 64);
    // The confirmation thumbprint must name this device's key; credentials bound to another key
    // could not be used with the proofs made here.
    if (confirmation != key.thumbprint || audience != kAudience)
        throw RelayAuthenticationUnavailable();
    const auto scopesIt = reply.find("scopes");
    if (scopesIt == reply.end() || !scopesIt->is_array())
        throw RelayAuthenticationUnavailable();
    QSet<QString> granted;
    for (const Json &item : *scopesIt) {
        // RelayJsonValue::text looks a value up by key, so each array item is wrapped in a small
        // object to get the same conversion and trimming. Null and blank items are dropped, and
        // duplicates collapse in the set.
        Json holder = Json::object();
        holder["v"] = item;
        const QString scope = RelayJsonValue::text(holder, "v");
        if (!scope.isEmpty())
            granted.insert(scope);
    }
    for (const QString &scope : requiredScopes()) {
        if (!granted.contains(scope))
            throw RelayAuthenticationUnavailable();
    }
    const qint64 serverTimeMs = requiredInt(reply, "serverTimeMs");
    const qint64 accessExpiresAtMs = requiredInt(reply, "accessExpiresAtMs");
    const qint64 refreshExpiresAtMs = requiredInt(reply, "refreshExpiresAtMs");
    // Lifetimes are taken on the relay's clock and then added to local time, so clock differences
    // cancel out. With server time 5000000, access expiry 5600000 and local time 4990000, the
    // lifetime is 600000, the largest accepted; the local expiry is 5590000 and the offset 10000.
    const qint64 accessLifetime = accessExpiresAtMs - serverTimeMs;
    const qint64 refreshLifetime = refreshExpiresAtMs - serverTimeMs;
    if (accessLifetime <= 0 || accessLifetime > kMaxAccessLifetimeMs || refreshLifetime <= 0
        || refreshLifetime > kMaxRefreshLifetimeMs)
        throw RelayAuthenticationUnavailable();
    // One reading serves both expiries and the offset, so the three stay consistent with each
    // other.
    const qint64 now = nowMs();
    RelayAuthSession session;
    session.userId = identity.userId;
    session.deviceId = identity.deviceId;
    session.keyThumbprint = key.thumbprint;
    session.accessCredential = accessCredential;
    session.refreshCredential = refreshCredential;
    session.credentialId = credentialId;
    session.audience = audience;
    QStringList scopes(granted.begin(), granted.end());
    // A QSet has no defined order, so sorting gives the same stored list for the same grant.
    std::sort(scopes.begin(), scopes.end());
    session.scopes = scopes;
    session.accessExpiresAtLocalMs = now + accessLifetime;
    session.refreshExpiresAtLocalMs = now + refreshLifetime;
    session.serverOffsetMs = serverTimeMs - now;
    session.identityKeyThumbprint = identityKeyThumbprint;
    session.identityGenerationId = RelayAuthSession::currentIdentityGenerationId();
    return session;
}

namespace RelayAuthDiagnostics {

namespace {
// Keeps ASCII letters, digits, underscore and hyphen and drops the rest, so a label cannot bring
// line breaks or brackets into the log line. "Mail box" becomes "Mailbox", and a label without
// such characters becomes empty.
QString safeLabel(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-'))
            out.append(c);
    }
    return out;
}
} // namespace

// Only the scheme of the URL affects the line; host, path and query are left out because they may
// identify people or carry secrets. Label "Mail box" with GET over https gives "[Mailbox][401] GET
// transport=tls device_auth_attached=true".
QString unauthorized(const QString &label, const QString &method, const QUrl &uri)
{
    QString safeName = safeLabel(label);
    if (safeName.isEmpty())
        safeName = QStringLiteral("Relay");
    QString safeMethod = safeLabel(method);
    if (safeMethod.isEmpty())
        safeMethod = QStringLiteral("REQUEST");
    const QString scheme = uri.scheme().toLower();
    const bool tls = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
    return QStringLiteral("[") + safeName + QStringLiteral("][401] ") + safeMethod + QStringLiteral(" transport=")
           + (tls ? QStringLiteral("tls") : QStringLiteral("non_tls")) + QStringLiteral(" device_auth_attached=true");
}

} // namespace RelayAuthDiagnostics
