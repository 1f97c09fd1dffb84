/*
 * Drives the relay authentication service through its ways of getting a credential: use the stored
 * session, refresh it, open a new session with a challenge, or bootstrap the identity. A test
 * prepares the fixture's fakes, with a stored session, an altered reply or a changed identity, and
 * then asks for enrolment or for request headers. It judges the result by the calls the API
 * received, the status, and what the store holds afterwards. The fakes write to one log, which
 * makes the order of store and API calls visible. Expiry checks compare with nowMs(), so stored
 * times are set relative to it.
 */
#include "support/relay_auth_fakes.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// The service over a credential store in memory.
struct Fixture : RelayAuthServiceFixture<MemoryCredentialStore>
{
    // The base class passes its log to this function, so the store's calls are recorded in the
    // same sequence as those of the API.
    Fixture() : RelayAuthServiceFixture([](RelayAuthLog &log) { return MemoryCredentialStore(log); }) { }

    // A stored session, with `accessLeftMs` of access lifetime left and the
    // server's clock 250 ms ahead.
    RelayAuthSession session(qint64 accessLeftMs) const
    {
        RelayAuthSession s = storedSession(accessLeftMs);
        s.serverOffsetMs = 250;
        return s;
    }
    // Runs enrolment once and returns the type name of the error, or an empty text on success. A
    // second call continues with the state the first one left in the service and the store.
    QString failure()
    {
        try {
            await(service.ensureRelayEnrollment());
        } catch (const OskelError &error) {
            return error.typeName();
        }
        return QString();
    }
};

// Lists the keys in the order the object holds them, so comparisons with this list check the order
// of the fields in a request as well as their names.
QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    return keys;
}

} // namespace

class TestRelayAuthService : public QObject
{
    Q_OBJECT

private slots:
    // With nothing stored there is no session to refresh or renew, so the service goes straight to
    // the two bootstrap calls.
    void firstUseBootstrapsTheIdentity()
    {
        Fixture f;
        QCOMPARE(f.failure(), QString());
        QCOMPARE(f.apiCalls(), (QStringList{"identityBootstrapChallenge", "identityBootstrapComplete"}));
        QCOMPARE(f.service.status().value(), RelayAuthStatus::ready);
        const Json &start = f.api.bodies["identityBootstrapChallenge"];
        QCOMPARE(keysOf(start), (QStringList{"protocolVersion", "purpose", "userId", "deviceId", "identityKeyThumbprint",
                                             "identityPublicKeyB64", "authKeyThumbprint", "authPublicKeySpkiB64",
                                             "audience", "clientNonceB64"}));
        // The id must be sent as a number. A text "7" would have the same key and slip past the
        // check of the names.
        QVERIFY(start["deviceId"].is_number_integer());
        // 43 characters correspond to 32 bytes in base64 without padding.
        QCOMPARE(QString::fromStdString(start["clientNonceB64"]).size(), 43);
        const Json &complete = f.api.bodies["identityBootstrapComplete"];
        // The completion repeats the fields of the first request in the same order and then adds
        // the relay's challenge values and the two proofs.
        QCOMPARE(keysOf(complete), (keysOf(start) + QStringList{"challengeId", "serverNonceB64", "serverPublicKeyB64",
                                                                "canonicalOrigin", "expiresAtMs", "identityProofB64",
                                                                "authProofSignatureB64"}));
        QVERIFY(complete["expiresAtMs"].is_number_integer());
        // Both keys sign the same transcript.
        QCOMPARE(f.proof.proofTranscripts.size(), 1);
        // The device key and the identity key must sign identical bytes, so that the two proofs
        // vouch for the same enrolment.
        QCOMPARE(f.key.signedTranscripts.last(), f.proof.proofTranscripts.first());
        QVERIFY(f.proof.proofTranscripts.first().startsWith("oskel-relay-identity-bootstrap-v1\n"));
        QVERIFY(f.store.stored);
        QCOMPARE(f.store.stored->accessCredential, QStringLiteral("access-1"));
        QCOMPARE(f.store.stored->identityKeyThumbprint, f.proof.thumbprint());
        // The relay's clock is 5000 ms ahead in the reply, and the session keeps that difference
        // for stamping later requests.
        QCOMPARE(f.store.stored->serverOffsetMs, 5000);
        // Expiry is stored in local time. With the relay 5000 ms ahead, an expiry of local time
        // plus 605000 on its clock becomes local time plus 600000 here.
        QCOMPARE(f.store.stored->accessExpiresAtLocalMs, RelayAuthService::nowMs() + 600000);
    }

    // The limit for using a stored access credential lies between 44 and 46 seconds of remaining
    // life. Below it the service refreshes early, so a credential does not run out while a request
    // is under way.
    void storedSessionFreshOrRefreshed_data()
    {
        QTest::addColumn<qint64>("accessLeft");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("46 s left: used") << qint64(46000) << QStringList{};
        QTest::newRow("44 s left: refreshed") << qint64(44000) << QStringList{"refresh"};
        QTest::newRow("access expired: refreshed") << qint64(-1000) << QStringList{"refresh"};
    }
    void storedSessionFreshOrRefreshed()
    {
        QFETCH(qint64, accessLeft);
        QFETCH(QStringList, calls);
        Fixture f;
        // Only the access lifetime varies. The refresh credential is still valid in each row, so a
        // refresh is enough and no challenge is needed.
        f.store.stored = f.session(accessLeft);
        QCOMPARE(f.failure(), QString());
        QCOMPARE(f.apiCalls(), calls);
        QCOMPARE(f.service.status().value(), RelayAuthStatus::ready);
        if (!calls.isEmpty()) {
            const Json &body = f.api.bodies["refresh"];
            // The body is compared field by field in order, and the credential sent is the stored
            // one, since the new one arrives with the reply.
            QCOMPARE(keysOf(body), (QStringList{"refreshCredential", "timestampMs", "proofId", "proofSignatureB64"}));
            QCOMPARE(QString::fromStdString(body["refreshCredential"]), QStringLiteral("stored-refresh"));
            // The timestamp is given in the relay's time: local time plus the 250 ms offset kept
            // in the stored session.
            QCOMPARE(body["timestampMs"].get<qint64>(), RelayAuthService::nowMs() + 250);
            // The part after the prefix is the same on each run because the fixture supplies fixed
            // bytes in place of random ones.
            QCOMPARE(QString::fromStdString(body["proofId"]), QStringLiteral("refresh_AQEBAQEBAQEBAQEBAQEBAQEB"));
            // The reply's credential must have replaced the stored one. Otherwise the next start
            // would send the old refresh credential again.
            QCOMPARE(f.store.stored->accessCredential, QStringLiteral("access-1"));
        }
    }

    // Once the refresh credential has run out too, the device proves itself with its key and gets
    // a new session without a bootstrap.
    void refreshExpiredOpensASession()
    {
        Fixture f;
        RelayAuthSession s = f.session(-1000);
        // Expiry exactly at the present moment already counts as expired. With one more
        // millisecond left this would not test the boundary.
        s.refreshExpiresAtLocalMs = RelayAuthService::nowMs();
        f.store.stored = s;
        QCOMPARE(f.failure(), QString());
        QCOMPARE(f.apiCalls(), (QStringList{"challenge", "session"}));
        QCOMPARE(keysOf(f.api.bodies["session"]), (QStringList{"challengeId", "userId", "deviceId", "keyThumbprint",
                                                                "audience", "clientNonceB64", "proofSignatureB64"}));
        // The last text signed must be a session transcript, which shows that the device key
        // answered the challenge.
        QVERIFY(f.key.signedTranscripts.last().startsWith("oskel-relay-session-v1\n"));
    }

    // A refused credential is not an error for the caller. The service falls back to a bootstrap
    // and ends up ready.
    void rejectionsLeadToBootstrap_data()
    {
        QTest::addColumn<qint64>("accessLeft");
        QTest::addColumn<QString>("rejected");
        QTest::addColumn<QStringList>("calls");
        // One second of access life is below the limit, so a refresh is tried. After its refusal
        // the service goes directly to the bootstrap and does not try a challenge first.
        QTest::newRow("refresh rejected") << qint64(1000) << "refresh"
                                          << QStringList{"refresh", "identityBootstrapChallenge", "identityBootstrapComplete"};
        // Here both credentials have expired, so the refusal comes from the session call that
        // follows the challenge.
        QTest::newRow("session rejected") << qint64(-1) << "session"
                                          << QStringList{"challenge", "session", "identityBootstrapChallenge",
                                                         "identityBootstrapComplete"};
    }
    void rejectionsLeadToBootstrap()
    {
        QFETCH(qint64, accessLeft);
        QFETCH(QString, rejected);
        QFETCH(QStringList, calls);
        Fixture f;
        RelayAuthSession s = f.session(accessLeft);
        // A negative access lifetime marks the row that needs the refresh credential expired as
        // well. In the other row it stays valid.
        if (accessLeft < 0)
            s.refreshExpiresAtLocalMs = RelayAuthService::nowMs() - 1;
        f.store.stored = s;
        // The rejected endpoint is also the key of the answer table, so the other endpoints keep
        // their normal replies.
        f.api.answers[rejected] = [](const Json &) -> Json { throw RelayAuthApiRejected(); };
        QCOMPARE(f.failure(), QString());
        QCOMPARE(f.apiCalls(), calls);
        QCOMPARE(f.service.status().value(), RelayAuthStatus::ready);
    }

    // The bootstrap is the last resort, so its failures do reach the caller. A refusal asks for
    // enrolment, while rate limiting and a lost connection mean that a later try may work.
    void outcomesOfTheRelay_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("outcome"); // 0 rejected, 1 rate limited, 2 unavailable
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("status");
        // The same result is expected whether the relay refuses the first or the second bootstrap
        // call.
        QTest::newRow("bootstrap rejected") << "identityBootstrapComplete" << 0 << "RelayEnrollmentRejected"
                                            << int(RelayAuthStatus::enrollmentRequired);
        QTest::newRow("bootstrap challenge rejected") << "identityBootstrapChallenge" << 0 << "RelayEnrollmentRejected"
                                                      << int(RelayAuthStatus::enrollmentRequired);
        QTest::newRow("rate limited") << "identityBootstrapChallenge" << 1 << "RelayAuthenticationUnavailable"
                                      << int(RelayAuthStatus::unavailable);
        QTest::newRow("unreachable") << "identityBootstrapComplete" << 2 << "RelayAuthenticationUnavailable"
                                     << int(RelayAuthStatus::unavailable);
    }
    void outcomesOfTheRelay()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, outcome);
        QFETCH(QString, failure);
        QFETCH(int, status);
        // The store starts empty, so the service reaches the bootstrap endpoints without other
        // calls before them.
        Fixture f;
        f.api.answers[endpoint] = [outcome](const Json &) -> Json {
            if (outcome == 0)
                throw RelayAuthApiRejected();
            if (outcome == 1)
                throw RelayAuthApiRateLimited();
            throw RelayAuthApiUnavailable();
        };
        QCOMPARE(f.failure(), failure);
        QCOMPARE(int(f.service.status().value()), status);
        // A failed bootstrap must not leave a partial session behind.
        QVERIFY(!f.store.stored);
    }

    // Each row changes one of the values that tie a stored session to this relay, device key,
    // device and identity.
    void storedSessionDiscarded_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("audience") << "audience";
        QTest::newRow("device key") << "keyThumbprint";
        QTest::newRow("device") << "deviceId";
        QTest::newRow("identity key") << "identityKeyThumbprint";
        QTest::newRow("generation") << "identityGenerationId";
    }
    void storedSessionDiscarded()
    {
        QFETCH(QString, change);
        Fixture f;
        // With 300 seconds left the session would be used as it is, so what follows is due to the
        // changed field and not to its age.
        RelayAuthSession s = f.session(300000);
        if (change == QLatin1String("audience"))
            s.audience = QStringLiteral("other-relay");
        else if (change == QLatin1String("keyThumbprint"))
            s.keyThumbprint = QString(43, QLatin1Char('x'));
        else if (change == QLatin1String("deviceId"))
            s.deviceId = 8;
        else if (change == QLatin1String("identityKeyThumbprint"))
            s.identityKeyThumbprint = QString(43, QLatin1Char('y'));
        else
            s.identityGenerationId = QStringLiteral("g2");
        f.store.stored = s;
        QCOMPARE(f.failure(), QString());
        // Deleted from storage before any request is made.
        const qsizetype cleared = f.log.calls.indexOf(QStringLiteral("store.clear"));
        // A missing entry gives -1, which would pass the comparison on the next line, so it is
        // ruled out first.
        QVERIFY(cleared >= 0);
        QVERIFY(cleared < f.log.calls.indexOf(QStringLiteral("api.identityBootstrapChallenge")));
        // A session that belongs to something else is not refreshed or renewed. The service starts
        // over with a bootstrap.
        QCOMPARE(f.apiCalls(), (QStringList{"identityBootstrapChallenge", "identityBootstrapComplete"}));
    }

    // A session without an identity thumbprint cannot be matched to the present identity. It leads
    // to a bootstrap even though its access credential is still valid.
    void versionOneSessionLeadsToBootstrap()
    {
        Fixture f;
        RelayAuthSession s = f.session(300000);
        // Reading a version 1 session leaves this field empty, as the JSON test further down
        // shows, so clearing it gives the same state.
        s.identityKeyThumbprint.clear();
        f.store.stored = s;
        QCOMPARE(f.failure(), QString());
        // Unlike a mismatch, this case leaves the old session in the store until the new one
        // overwrites it.
        QVERIFY(!f.log.calls.contains(QStringLiteral("store.clear")));
        QCOMPARE(f.apiCalls(), (QStringList{"identityBootstrapChallenge", "identityBootstrapComplete"}));
        QCOMPARE(f.store.stored->identityKeyThumbprint, f.proof.thumbprint());
    }

    // Rows come mostly in pairs around a limit: the largest value allowed and the first one
    // refused.
    void credentialResponseLimits_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        // An access lifetime of 600000 ms, ten minutes, is accepted. One millisecond more is
        // refused, and so is a lifetime of zero.
        QTest::newRow("access 600000") << "accessLifetime" << "600000" << true;
        QTest::newRow("access 600001") << "accessLifetime" << "600001" << false;
        QTest::newRow("access 0") << "accessLifetime" << "0" << false;
        // 2592000000 ms is 30 times 86400000, the longest refresh lifetime accepted.
        QTest::newRow("refresh 30 days") << "refreshLifetime" << "2592000000" << true;
        QTest::newRow("refresh 30 days + 1") << "refreshLifetime" << "2592000001" << false;
        QTest::newRow("twelve scopes") << "scopes" << "12" << false;
        QTest::newRow("fourteen scopes") << "scopes" << "14" << true;
        QTest::newRow("scopes not a list") << "scopes" << "text" << false;
        // A credential with a blank in it is refused as a whole and is not cut or trimmed.
        QTest::newRow("blank in access credential") << "accessCredential" << "abc def" << false;
        QTest::newRow("access credential 513") << "accessCredential" << QString(513, QLatin1Char('a')) << false;
        QTest::newRow("wrong confirmation") << "confirmationThumbprint" << QString(43, QLatin1Char('z')) << false;
        QTest::newRow("wrong audience") << "audience" << "other" << false;
        // A number written as text is accepted for the server time. The value column is empty
        // because this row does not use it.
        QTest::newRow("server time as text") << "serverTimeText" << "" << true;
        QTest::newRow("credential id 65") << "credentialId" << QString(65, QLatin1Char('c')) << false;
    }
    void credentialResponseLimits()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        Fixture f;
        // Starts from a complete reply that would be accepted and changes one part of it, so a
        // refusal can be traced to that part.
        f.api.answers["identityBootstrapComplete"] = [&f, field, value](const Json &) {
            Json reply = f.api.credentialReply();
            // Lifetimes are added to the relay's own time from the reply. Using local time would
            // shift the limits by the clock difference.
            const qint64 server = reply["serverTimeMs"].get<qint64>();
            if (field == QLatin1String("accessLifetime")) {
                reply["accessExpiresAtMs"] = server + value.toLongLong();
            } else if (field == QLatin1String("refreshLifetime")) {
                reply["refreshExpiresAtMs"] = server + value.toLongLong();
            } else if (field == QLatin1String("scopes")) {
                if (value == QLatin1String("text")) {
                    reply["scopes"] = "turn:read";
                } else {
                    Json scopes = Json::array();
                    const QStringList required = RelayAuthService::requiredScopes();
                    // The list is built backwards so that the accepted row also tests sorting. For
                    // "12" the loop stops at index 1 and leaves out the first required scope, and
                    // for the other value it includes index 0.
                    for (int i = required.size() - 1; i >= (value == QLatin1String("12") ? 1 : 0); --i)
                        scopes.push_back(required.at(i).toStdString());
                    if (value == QLatin1String("14")) {
                        // An unknown scope may be present, and a repeated one with blanks around
                        // it must merge with the one already listed.
                        scopes.push_back("aaa:extra");
                        scopes.push_back(" turn:read ");
                    }
                    reply["scopes"] = scopes;
                }
            } else if (field == QLatin1String("serverTimeText")) {
                reply["serverTimeMs"] = std::to_string(server);
            } else {
                // The remaining rows name a field of the reply directly, so the field column must
                // match the JSON key.
                reply[field.toStdString()] = value.toStdString();
            }
            return reply;
        };
        // A reply that breaks a limit counts as an unavailable relay, not as a refused enrolment,
        // and nothing from it is stored.
        QCOMPARE(f.failure(), accepted ? QString() : QStringLiteral("RelayAuthenticationUnavailable"));
        QCOMPARE(bool(f.store.stored), accepted);
        if (accepted && value == QLatin1String("14")) {
            QStringList expected = RelayAuthService::requiredScopes();
            expected.append(QStringLiteral("aaa:extra"));
            expected.sort();
            // The stored scopes are trimmed, free of repeats and sorted: the required ones plus
            // aaa:extra, with the second turn:read gone.
            QCOMPARE(f.store.stored->scopes, expected);
        }
    }

    // These rules hold for both kinds of challenge, so the table is shared and the test goes
    // through the rows once for each kind.
    void challengeLimits_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // The window is the expiry minus the server time in the same reply. 60001 ms is too long,
        // and 0 means the challenge is already over.
        QTest::newRow("window 60001") << "window" << "60001";
        QTest::newRow("window 0") << "window" << "0";
        // The next three rows change the host, the port and the scheme. Each alone is enough to
        // make the origin differ from the relay that was asked.
        QTest::newRow("other host") << "canonicalOrigin" << "https://other.oskel.test";
        QTest::newRow("other port") << "canonicalOrigin" << "https://relay.oskel.test:8443";
        QTest::newRow("http origin") << "canonicalOrigin" << "http://relay.oskel.test";
        QTest::newRow("challenge id 65") << "challengeId" << QString(65, QLatin1Char('c'));
        // A line break would spoil the transcript, where each field has its own line, so the
        // challenge is refused.
        QTest::newRow("line break") << "serverNonceB64" << "a\nb";
        // The field is still present in the reply, but with an empty text.
        QTest::newRow("missing") << "challengeId" << "";
    }
    void challengeLimits()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        for (const bool bootstrap : {false, true}) {
            Fixture f;
            // To be asked for a plain challenge, the service needs a stored session whose two
            // credentials have both expired. With an empty store it would choose the bootstrap.
            if (!bootstrap) {
                RelayAuthSession s = f.session(-1);
                s.refreshExpiresAtLocalMs = RelayAuthService::nowMs() - 1;
                f.store.stored = s;
            }
            const QString endpoint = bootstrap ? QStringLiteral("identityBootstrapChallenge") : QStringLiteral("challenge");
            f.api.answers[endpoint] = [&f, bootstrap, field, value](const Json &) {
                Json reply = bootstrap ? f.api.bootstrapChallengeReply() : f.api.challengeReply();
                // The window is a number worked out from the reply's server time. The other rows
                // replace a text field as it stands.
                if (field == QLatin1String("window"))
                    reply["expiresAtMs"] = reply["serverTimeMs"].get<qint64>() + value.toLongLong();
                else
                    reply[field.toStdString()] = value.toStdString();
                return reply;
            };
            QCOMPARE(f.failure(), QStringLiteral("RelayAuthenticationUnavailable"));
            // The service stops after the bad challenge: no session or completion request follows
            // it.
            QCOMPARE(f.apiCalls(), QStringList{endpoint});
            // A validation refusal leaves the status as it was.
            QCOMPARE(f.service.status().value(), RelayAuthStatus::unknown);
        }
    }

    // Further checks on fields that the bootstrap challenge has in addition, again with one wrong
    // value per row.
    void bootstrapChallengeChecks_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("version") << "protocolVersion" << "2";
        QTest::newRow("purpose") << "purpose" << "rotate";
        QTest::newRow("audience") << "audience" << "other";
        // The first byte is right and the length is one short. The next row has 33 bytes with a
        // wrong first byte, so the two rules are tested apart.
        QTest::newRow("server key 32 bytes") << "serverPublicKeyB64" << Bytes::toBase64NonSecret(QByteArray(32, '\x05'));
        QTest::newRow("server key type") << "serverPublicKeyB64" << Bytes::toBase64NonSecret(QByteArray(33, '\x06'));
    }
    void bootstrapChallengeChecks()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        Fixture f;
        f.api.answers["identityBootstrapChallenge"] = [&f, field, value](const Json &) {
            Json reply = f.api.bootstrapChallengeReply();
            // The version has to stay a number. As text it might be refused for its type, and the
            // row would no longer test the value.
            if (field == QLatin1String("protocolVersion"))
                reply["protocolVersion"] = value.toInt();
            else
                reply[field.toStdString()] = value.toStdString();
            return reply;
        };
        QCOMPARE(f.failure(), QStringLiteral("RelayAuthenticationUnavailable"));
        // The checks come before the identity key is used, so a bad challenge gets no proof signed
        // for it.
        QVERIFY(f.proof.proofTranscripts.isEmpty());
    }

    // Two requests that both need a new session must wait for the same one. Separate runs would
    // open two sessions, and the second could replace the first in the store.
    void concurrentRequestsShareOneChallenge()
    {
        Fixture f;
        RelayAuthSession s = f.session(-1);
        s.refreshExpiresAtLocalMs = RelayAuthService::nowMs() - 1;
        f.store.stored = s;
        // The gate holds back the API's answers until the test opens it, which keeps the first
        // request unfinished while the second one starts.
        f.api.gate.emplace();
        auto first = f.service.buildAuthorizationHeaders(QStringLiteral("GET"), QUrl(QStringLiteral("https://relay.oskel.test/v1/a")));
        auto second = f.service.buildAuthorizationHeaders(QStringLiteral("POST"), QUrl(QStringLiteral("https://relay.oskel.test/v1/b")));
        // Lets both requests run as far as they can before the gate opens. Without this step the
        // second might not yet have joined the first.
        TestSupport::drainEvents();
        f.api.gate->complete();
        const auto a = await(std::move(first));
        const auto b = await(std::move(second));
        // One challenge and one session call for two requests with different methods and
        // addresses.
        QCOMPARE(f.apiCalls(), (QStringList{"challenge", "session"}));
        QCOMPARE(a.at(0).second, b.at(0).second); // one session
    }

    // With a fresh session the headers are made locally: the credential, the time, a proof id and
    // the signature over the request.
    void requestHeaders()
    {
        Fixture f;
        f.store.stored = f.session(300000);
        const QUrl url(QStringLiteral("https://relay.oskel.test/v1/mailboxes/m1?limit=50"));
        const auto headers = await(f.service.buildAuthorizationHeaders(QStringLiteral("get"), url));
        QCOMPARE(headers.size(), 4);
        QCOMPARE(headers.at(0).first, QByteArray("Authorization"));
        QCOMPARE(headers.at(0).second, QByteArray("Bearer stored-access"));
        QCOMPARE(headers.at(1).first, QByteArray("X-Oskel-Auth-Timestamp"));
        // The header carries the relay's time, local time plus the stored 250 ms, and the
        // transcript must use the same number or the signature would not match it.
        const qint64 timestamp = RelayAuthService::nowMs() + 250;
        QCOMPARE(headers.at(1).second, QByteArray::number(timestamp));
        QCOMPARE(headers.at(2).first, QByteArray("X-Oskel-Auth-Proof-Id"));
        QCOMPARE(headers.at(2).second, QByteArray("proof_AQEBAQEBAQEBAQEBAQEBAQEB"));
        QCOMPARE(headers.at(3).first, QByteArray("X-Oskel-Auth-Proof"));
        // The transcript is rebuilt from the values found in the headers. The request came in as
        // "get" and is signed as GET.
        const QByteArray expected = RelayAuthProtocol::requestTranscript(QStringLiteral("stored-access"), QStringLiteral("GET"),
                                                                         QStringLiteral("proof_AQEBAQEBAQEBAQEBAQEBAQEB"),
                                                                         timestamp, url);
        QCOMPARE(f.key.signedTranscripts.last(), expected);
        // The fake key derives its signature from the transcript: "sig-" and the first 16 hex
        // digits of the digest. The header is thereby tied to exactly these bytes.
        QCOMPARE(headers.at(3).second, ("sig-" + Bytes::sha256Hex(expected).left(16)).toUtf8());
        QVERIFY(f.apiCalls().isEmpty());
    }

    // Asking for a new enrolment discards even a session that is still good.
    void reEnrollmentBootstrapsAgain()
    {
        Fixture f;
        f.store.stored = f.session(300000);
        // This first run makes no API call, which shows that the stored session was usable before
        // it was dropped.
        await(f.service.ensureRelayEnrollment());
        QVERIFY(f.apiCalls().isEmpty());
        await(f.service.requireReEnrollment());
        QCOMPARE(f.service.status().value(), RelayAuthStatus::enrollmentRequired);
        // The session must be gone from the store as well as from the service. Otherwise the next
        // run would pick it up and skip the bootstrap.
        QVERIFY(!f.store.stored);
        QCOMPARE(f.failure(), QString());
        QCOMPARE(f.apiCalls(), (QStringList{"identityBootstrapChallenge", "identityBootstrapComplete"}));
    }

    // Problems on the device's own side end the run before the relay is contacted. The status
    // column tells apart those that change the status and those that leave it unknown.
    void identityFailures_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("status");
        // A missing user or device means there is nothing to enrol yet, so the error asks for
        // enrolment and does not report the relay as unavailable.
        QTest::newRow("no user") << "noUser" << "RelayEnrollmentRequired" << int(RelayAuthStatus::unknown);
        QTest::newRow("device id 0") << "device0" << "RelayEnrollmentRequired" << int(RelayAuthStatus::unknown);
        // The identity reads differently after the first call. Material gathered for the old
        // device must not be sent for the new one.
        QTest::newRow("changed meanwhile") << "changed" << "RelayAuthenticationUnavailable" << int(RelayAuthStatus::unavailable);
        QTest::newRow("key thumbprint wrong") << "keyThumbprint" << "RelayAuthenticationUnavailable" << int(RelayAuthStatus::unknown);
        QTest::newRow("identity key 32 bytes") << "identityKey" << "RelayAuthenticationUnavailable" << int(RelayAuthStatus::unknown);
    }
    void identityFailures()
    {
        QFETCH(QString, problem);
        QFETCH(QString, failure);
        QFETCH(int, status);
        Fixture f;
        // A user id made of blanks counts as none.
        if (problem == QLatin1String("noUser"))
            f.identity.userId = QStringLiteral("  ");
        else if (problem == QLatin1String("device0"))
            f.identity.deviceId = 0;
        else if (problem == QLatin1String("changed"))
            f.identity.deviceIdAfterFirstCall = 9;
        else if (problem == QLatin1String("keyThumbprint"))
            f.key.thumbprintOverride = QString(43, QLatin1Char('t'));
        else
            f.proof.key = QByteArray(1, '\x05') + QByteArray(31, 'k');
        QCOMPARE(f.failure(), failure);
        QCOMPARE(int(f.service.status().value()), status);
        // In none of these cases may a request go out, since it would carry data that does not
        // belong together.
        QVERIFY(f.apiCalls().isEmpty());
    }

    // Fixes the stored form of a session and the rules for reading it back: which fields may vary,
    // and which faults make it no session.
    void sessionJson()
    {
        Fixture f;
        RelayAuthSession s = f.session(1000);
        const Json json = s.toJson();
        QCOMPARE(keysOf(json), (QStringList{"version", "userId", "deviceId", "keyThumbprint", "accessCredential",
                                            "refreshCredential", "credentialId", "audience", "scopes",
                                            "accessExpiresAtLocalMs", "refreshExpiresAtLocalMs", "serverOffsetMs",
                                            "identityKeyThumbprint", "identityGenerationId"}));
        QCOMPARE(json["version"].get<int>(), 3);
        const auto back = RelayAuthSession::fromJson(json);
        QVERIFY(back);
        // Comparing the JSON of both covers each written field at once, the key order included.
        QCOMPARE(back->toJson(), json);

        Json v1 = json;
        // The identity thumbprint is still present in this object. Reading it as version 1 ignores
        // the field, which later sends the service to a bootstrap.
        v1["version"] = 1;
        QVERIFY(RelayAuthSession::fromJson(v1)->identityKeyThumbprint.isEmpty());
        Json text = json;
        // The reader is lenient about number forms: a device id given as text is accepted, and
        // 12.9 is cut to 12, not rounded to 13.
        text["deviceId"] = "7";
        text["accessExpiresAtLocalMs"] = 12.9;
        QCOMPARE(RelayAuthSession::fromJson(text)->accessExpiresAtLocalMs, 12);
        // Takes away one field at a time from an otherwise good object, and the failure message
        // names the key whose absence went unnoticed.
        for (const char *key : {"version", "userId", "deviceId", "keyThumbprint", "scopes", "accessExpiresAtLocalMs"}) {
            Json broken = json;
            broken.erase(key);
            QVERIFY2(!RelayAuthSession::fromJson(broken), key);
        }
        Json blankScopes = json;
        // Both entries are empty after trimming, so no scope is left, and a session without scopes
        // is refused.
        blankScopes["scopes"] = Json::array({" ", ""});
        QVERIFY(!RelayAuthSession::fromJson(blankScopes));
        Json version4 = json;
        // Version 3 is the one written today. A higher number is refused and not read on the
        // chance that it fits.
        version4["version"] = 4;
        QVERIFY(!RelayAuthSession::fromJson(version4));
        Json longGeneration = json;
        // A generation id of 129 characters is refused together with the whole session; it is not
        // cut short.
        longGeneration["identityGenerationId"] = std::string(129, 'g');
        QVERIFY(!RelayAuthSession::fromJson(longGeneration));
        // Input that is not an object must give no session and must not throw.
        QVERIFY(!RelayAuthSession::fromJson(Json::array()));
    }
};

QTEST_GUILESS_MAIN(TestRelayAuthService)
#include "tst_relay_auth_service.moc"
