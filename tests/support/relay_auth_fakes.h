/*
 * Lets tests run the real relay authentication service against in-memory collaborators and a fake
 * clock. The key, identity proof, credential store and relay fakes append to one shared log, so a
 * test can compare the order of steps across them. RelayAuthServiceFixture owns the log, the fakes
 * and the service; the fake relay reads the same key object the service uses, so its confirmation
 * thumbprint agrees with that key by default. A test first changes public fields or registers
 * answers, then calls the service, and finally inspects the log, the request bodies and the
 * transcripts.
 */
#pragma once

#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/relay/relay_auth_api.h"
#include "core/relay/relay_auth_credential_store.h"
#include "core/relay/relay_auth_errors.h"
#include "core/relay/relay_auth_identity_source.h"
#include "core/relay/relay_auth_key.h"
#include "core/relay/relay_auth_protocol.h"
#include "core/relay/relay_auth_service.h"
#include "core/relay/relay_identity_proof_provider.h"
#include "support/fake_clock.h"

#include <QStringList>
#include <functional>
#include <map>
#include <memory>

// Collaborators of the relay authentication service for tests: every call
// goes to one shared log, so tests can check what happened in which order.
struct RelayAuthLog
{
    // Entries have the form "<collaborator>.<operation>", such as "key.sign" or "store.write".
    // apiCalls() depends on the "api." prefix to pick out relay requests.
    QStringList calls;
};

class FakeRelayAuthKey : public RelayAuthKey
{
public:
    explicit FakeRelayAuthKey(RelayAuthLog &log) : m_log(log)
    {
        // The same bytes in every instance, so the thumbprint is the same from run to run and can
        // be compared between fixtures.
        spki = QByteArray::fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200") + QByteArray(65, '\x04');
    }
    // Leaves no log entry, so tests of call order see the key only when it signs.
    QCoro::Task<RelayAuthPublicKey> getOrCreate() override
    {
        // The override changes only what is reported here. thumbprint() and the relay's replies
        // still hash `spki`, so setting it makes the key disagree with what the relay confirms.
        co_return RelayAuthPublicKey{QStringLiteral("P-256"), Bytes::toBase64NonSecret(spki),
                                     thumbprintOverride.value_or(RelayAuthProtocol::keyThumbprint(spki))};
    }
    QCoro::Task<QString> sign(QByteArray transcript) override
    {
        m_log.calls.append(QStringLiteral("key.sign"));
        signedTranscripts.append(transcript);
        // Depends on the transcript alone: "sig-" and the first 16 hex digits of its hash, 20
        // characters in all. A test can compute the expected value from signedTranscripts.
        co_return QStringLiteral("sig-") + Bytes::sha256Hex(transcript).left(16);
    }
    QString thumbprint() const { return RelayAuthProtocol::keyThumbprint(spki); }

    QByteArray spki;
    std::optional<QString> thumbprintOverride;
    QList<QByteArray> signedTranscripts;

private:
    RelayAuthLog &m_log;
};

// Ignores the user and device it is asked about. The proof is a constant, so a test checks what
// was to be proven through proofTranscripts; replacing `key` changes the material and thumbprint()
// together.
class FakeIdentityProof : public RelayIdentityProofProvider
{
public:
    explicit FakeIdentityProof(RelayAuthLog &log) : m_log(log) { key = QByteArray(1, '\x05') + QByteArray(32, 'k'); }
    QCoro::Task<RelayIdentityProofMaterial> material(qint64, QString) override
    {
        co_return RelayIdentityProofMaterial{Bytes::toBase64NonSecret(key), RelayAuthProtocol::keyThumbprint(key)};
    }
    QCoro::Task<QString> createProof(qint64, QString, QByteArray transcript, QString) override
    {
        m_log.calls.append(QStringLiteral("identity.createProof"));
        proofTranscripts.append(transcript);
        co_return QStringLiteral("identity-proof");
    }
    QString thumbprint() const { return RelayAuthProtocol::keyThumbprint(key); }

    QByteArray key;
    QList<QByteArray> proofTranscripts;

private:
    RelayAuthLog &m_log;
};

class FakeIdentitySource : public RelayAuthIdentitySource
{
public:
    QString localUserId() override { return userId; }
    QCoro::Task<qint64> ensureLocalDeviceId() override
    {
        ++deviceIdCalls;
        // The counter was raised just before, so the first call still gives deviceId. With
        // deviceId 7 and an override of 8, three calls give 7, 8, 8, which lets the device change
        // while the service is at work.
        if (deviceIdAfterFirstCall && deviceIdCalls > 1)
            co_return *deviceIdAfterFirstCall;
        co_return deviceId;
    }
    QString userId = QStringLiteral("user-1");
    qint64 deviceId = 7;
    std::optional<qint64> deviceIdAfterFirstCall;
    int deviceIdCalls = 0;
};

class MemoryCredentialStore : public RelayAuthCredentialStore
{
public:
    explicit MemoryCredentialStore(RelayAuthLog &log) : m_log(log) { }
    QCoro::Task<std::optional<RelayAuthSession>> read() override
    {
        m_log.calls.append(QStringLiteral("store.read"));
        co_return std::optional<RelayAuthSession>(stored); // a copy: the store keeps its value
    }
    QCoro::Task<void> write(RelayAuthSession session) override
    {
        m_log.calls.append(QStringLiteral("store.write"));
        stored = session;
        co_return;
    }
    QCoro::Task<void> clear() override
    {
        m_log.calls.append(QStringLiteral("store.clear"));
        // Clearing an empty store is allowed and is logged all the same.
        stored.reset();
        co_return;
    }
    // Tests may set or read this directly; doing so adds no "store.read" or "store.write" to the
    // log.
    std::optional<RelayAuthSession> stored;

private:
    RelayAuthLog &m_log;
};

// A relay that answers every endpoint correctly unless a test replaces an
// answer. Times come from the process clock.
class FakeRelayAuthApi : public RelayAuthApi
{
public:
    using Answer = std::function<Json(const Json &body)>;

    FakeRelayAuthApi(RelayAuthLog &log, FakeRelayAuthKey &key) : m_log(log), m_key(key) { }

    static qint64 now() { return RelayAuthService::nowMs() + 5000; } // the relay runs 5 s ahead

    Json challengeReply() const
    {
        Json reply = Json::object();
        reply["challengeId"] = "ch_1";
        reply["serverNonceB64"] = "server-nonce";
        reply["canonicalOrigin"] = "https://relay.oskel.test";
        reply["serverTimeMs"] = now();
        // Sixty seconds on the relay's clock, which is 65 seconds ahead of the local one.
        reply["expiresAtMs"] = now() + 60000;
        return reply;
    }
    Json bootstrapChallengeReply() const
    {
        Json reply = Json::object();
        reply["protocolVersion"] = 1;
        reply["purpose"] = "initial";
        reply["challengeId"] = "ib_1";
        reply["serverNonceB64"] = "server-nonce";
        reply["serverPublicKeyB64"] = Bytes::toBase64NonSecret(QByteArray(1, '\x05') + QByteArray(32, 's')).toStdString();
        reply["canonicalOrigin"] = "https://relay.oskel.test";
        reply["audience"] = "marsk-relay";
        reply["serverTimeMs"] = now();
        reply["expiresAtMs"] = now() + 60000;
        return reply;
    }
    // Each call issues a new numbered set: "access-1", "refresh-1" and "cred-1", then the same
    // names with 2. A replacement answer that calls this to alter one field uses up a number too.
    Json credentialReply() const
    {
        ++m_issued;
        Json reply = Json::object();
        reply["accessCredential"] = ("access-" + QString::number(m_issued)).toStdString();
        reply["refreshCredential"] = ("refresh-" + QString::number(m_issued)).toStdString();
        reply["credentialId"] = ("cred-" + QString::number(m_issued)).toStdString();
        reply["confirmationThumbprint"] = m_key.thumbprint().toStdString();
        reply["audience"] = "marsk-relay";
        Json scopes = Json::array();
        for (const QString &scope : RelayAuthService::requiredScopes())
            scopes.push_back(scope.toStdString());
        reply["scopes"] = scopes;
        reply["serverTimeMs"] = now();
        // Expiry is given on the relay's clock. If the local time is 1000000, serverTimeMs is
        // 1005000 and this is 1605000: a lifetime of 600000, though the plain difference from
        // local time is 605000.
        reply["accessExpiresAtMs"] = now() + 600000;
        // Thirty days in milliseconds, more than a 32-bit int can hold, hence the 64-bit literal.
        reply["refreshExpiresAtMs"] = now() + Q_INT64_C(2592000000);
        return reply;
    }

    QCoro::Task<Json> challenge(Json body) override { return call(QStringLiteral("challenge"), body); }
    QCoro::Task<Json> session(Json body) override { return call(QStringLiteral("session"), body); }
    QCoro::Task<Json> refresh(Json body) override { return call(QStringLiteral("refresh"), body); }
    QCoro::Task<Json> identityBootstrapChallenge(Json body) override
    {
        return call(QStringLiteral("identityBootstrapChallenge"), body);
    }
    QCoro::Task<Json> identityBootstrapComplete(Json body) override
    {
        return call(QStringLiteral("identityBootstrapComplete"), body);
    }

    // Keyed by endpoint name without the "api." prefix. An entry replaces the standard reply for
    // as long as it stays in the map, and may throw to make the request fail.
    std::map<QString, Answer> answers;
    // Holds the latest body for each endpoint; a repeated request overwrites it, while the log
    // keeps both calls.
    std::map<QString, Json> bodies;
    // While set, every request waits for it. It is not cleared after use.
    std::optional<Completer<void>> gate;

private:
    // Name and body are taken by value because the endpoint methods return the task without
    // awaiting it: the coroutine must own them while it waits at the gate.
    QCoro::Task<Json> call(QString name, Json body)
    {
        // Recorded ahead of the gate, so a test can see that a request has arrived while it is
        // still held.
        m_log.calls.append(QStringLiteral("api.") + name);
        bodies[name] = body;
        if (gate)
            co_await gate->future();
        // Looked up after the gate, so an answer registered while the request is held still
        // applies.
        if (answers.count(name))
            co_return answers.at(name)(body);
        if (name == QLatin1String("challenge"))
            co_return challengeReply();
        if (name == QLatin1String("identityBootstrapChallenge"))
            co_return bootstrapChallengeReply();
        // The session, refresh and identityBootstrapComplete endpoints all end in newly issued
        // credentials.
        co_return credentialReply();
    }
    RelayAuthLog &m_log;
    FakeRelayAuthKey &m_key;
    // Mutable because credentialReply() is const yet must count.
    mutable int m_issued = 0;
};

// The relay authentication service over the fakes above and a credential
// store of type Store (made by `makeStore` from the shared log), under a fake
// clock.
template<typename Store>
struct RelayAuthServiceFixture
{
    // A factory that returns a Store by value builds it directly in the member, so Store need not
    // be movable.
    template<typename MakeStore>
    explicit RelayAuthServiceFixture(MakeStore makeStore) : store(makeStore(log))
    {
    }

    // Members are built in the order declared: the log must come before the fakes that refer to
    // it, and the service last, after everything it is given.
    FakeClock clock;
    RelayAuthLog log;
    FakeRelayAuthKey key{log};
    FakeIdentityProof proof{log};
    FakeIdentitySource identity;
    Store store;
    FakeRelayAuthApi api{log, key};
    // The byte source returns n equal bytes, so whatever the service draws from it is the same in
    // every run.
    RelayAuthService service{key, store, api, identity, proof, [](qsizetype n) { return QByteArray(n, '\x01'); }};

    // A session as the service writes it for this identity, key and proof,
    // with `accessLeftMs` of access lifetime left and a day of refresh
    // lifetime.
    RelayAuthSession storedSession(qint64 accessLeftMs) const
    {
        // Values are read at the time of the call: changing the identity, key or proof afterwards
        // leaves a session that no longer matches them. The caller has to put the session into the
        // store itself.
        RelayAuthSession s;
        s.userId = identity.userId;
        s.deviceId = identity.deviceId;
        s.keyThumbprint = key.thumbprint();
        s.accessCredential = QStringLiteral("stored-access");
        s.refreshCredential = QStringLiteral("stored-refresh");
        s.credentialId = QStringLiteral("stored-cred");
        s.audience = QStringLiteral("marsk-relay");
        s.scopes = RelayAuthService::requiredScopes();
        // For example, 60000 leaves one minute, while zero or a negative value gives access that
        // has already run out.
        s.accessExpiresAtLocalMs = RelayAuthService::nowMs() + accessLeftMs;
        s.refreshExpiresAtLocalMs = RelayAuthService::nowMs() + 86400000;
        s.identityKeyThumbprint = proof.thumbprint();
        return s;
    }
    // The relay requests made, in order (without the "api." of the log).
    QStringList apiCalls() const
    {
        QStringList out;
        for (const QString &call : log.calls) {
            // "api.refresh" becomes "refresh"; entries of the key, the proof and the store are
            // passed over.
            if (call.startsWith(QLatin1String("api.")))
                out.append(call.mid(4));
        }
        return out;
    }
};
