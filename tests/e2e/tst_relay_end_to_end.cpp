#include "support/relay_profile_test.h"

#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/platform_relay_identity_proof_provider.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "support/fake_clock.h"
#include "core/relay/http_relay_auth_api.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_identity_source.h"
#include "core/relay/relay_auth_service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

// The client against the relay stand-in over TLS, through the devtool, in a
// network namespace of its own: the relay owns 127.0.0.1:443 under the
// compiled-in relay host (a hosts file bound over /etc/hosts), its
// certificate comes from a certificate authority made for this run and
// trusted through OSKEL_TEST_CA_FILE (see TestSupport::StandInHarness).
// Without root or unshare every test is skipped.
namespace {

// The local identity and the device registration of a store built after the
// service that asks them.
class StoreIdentity : public RelayAuthIdentitySource
{
public:
    // The store needs the relay client, which needs the transport, the service and in turn this
    // source. Taking the store later through the public pointer breaks that circle.
    explicit StoreIdentity(IdentityStore &identity) : m_identity(identity) { }
    QString localUserId() override { return m_identity.publicId(); }
    // Follows the pointer without a check, so it has to be set before the first request that needs
    // a device id.
    QCoro::Task<qint64> ensureLocalDeviceId() override { co_return co_await store->ensureLocalDeviceId(); }
    OskelStore *store = nullptr;

private:
    // Not owned; the identity store has to outlive this object.
    IdentityStore &m_identity;
};

// One GET through the relay transport; the status and the body.
QCoro::Task<std::pair<int, QString>> relayGet(OskelHttpTransport &transport, QString path)
{
    // The path is added as text and may carry a query of its own. It is a by-value parameter
    // because the coroutine outlives the caller's temporary; the transport is a reference and must
    // live until the task is done.
    QUrl url = OskelTransportPolicy::relayBaseUri();
    url = QUrl(url.toString() + path);
    auto client = OskelHttpTransport::newRelayHttpClient(url);
    auto request = co_await transport.openRelay(*client, QStringLiteral("GET"), url);
    // The deadline covers the wait for the response. The body is read afterwards, up to 1 MiB
    // (1,048,576 bytes).
    auto response = co_await Async::withDeadline(request->close(), OskelHttpTransport::kReadTimeoutMs,
                                                  QStringLiteral("HTTP response deadline exceeded."));
    const QString body = co_await OskelHttpTransport::readUtf8Bounded(response, 1024 * 1024);
    // Closed only after the whole body has been read over its connection.
    client->close(true);
    co_return std::make_pair(response->statusCode(), body);
}

} // namespace

// The base class supplies the harness, the profile home and the devtool call. A QCOMPARE that
// fails inside one of the helpers below returns from the helper only: the test counts as failed,
// yet the calling slot runs on.
class TestRelayEndToEnd : public TestSupport::RelayProfileTest
{
    Q_OBJECT

    Json control(const QByteArray &method, const QString &path, const Json &body = Json::object())
    {
        return m_harness.control(method, path, body);
    }
    // Returns the lines logged since the previous call. A test that ignores the enrolment's lines
    // calls it once and drops the result.
    QStringList takeLog() { return m_harness.takeLog(); }
    void enrol()
    {
        // The enrolment needs a local identity, so this has to come first.
        QCOMPARE(devtool({QStringLiteral("identity-init")}).first, 0);
        const auto [code, out] = devtool({QStringLiteral("relay-enroll")});
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::toQString(out["status"]), QStringLiteral("ready"));
    }
    // Checks two things apart: the exit code, whether the devtool got an answer at all, and the
    // status, what the relay said.
    void requestTurn(int expectedStatus = 200, const QString &path = QStringLiteral("/turn/credentials"))
    {
        const auto [code, out] = devtool({QStringLiteral("relay-request"), QStringLiteral("GET"), path});
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QCOMPARE(out["status"].get<int>(), expectedStatus);
        if (expectedStatus == 200)
            QCOMPARE(JsonCodec::toQString(out["body"]), QStringLiteral("{\"iceServers\":[]}"));
    }

private slots:
    void enrolsAndSignsRequests()
    {
        enrol();
        QCOMPARE(takeLog(), (QStringList{"POST /v1/auth/identity-bootstrap/challenges 200 verified",
                                         "POST /v1/auth/identity-bootstrap/complete 200 verified"}));
        requestTurn();
        // The stored session serves the next request; the query is signed in
        // its normalised form.
        requestTurn(200, QStringLiteral("/turn/credentials?b=2&a=x%20y&a=1"));
        // The log shows the query as it was sent, unsorted and with "a" twice. The signature
        // covers the normalised form, so "verified" shows that client and relay normalise it
        // alike. No authentication line appears, as the session is reused.
        QCOMPARE(takeLog(), (QStringList{"GET /turn/credentials 200 verified",
                                         "GET /turn/credentials?b=2&a=x%20y&a=1 200 verified"}));
        // The relay's state survives its restart.
        m_harness.stopRelay();
        // With the state kept, the relay still knows the session. The client must get through
        // without enrolling again, which the single log line below confirms.
        STAND_IN_VERIFY(m_harness.startRelay(TestSupport::StandInHarness::RelayState::Kept));
        requestTurn();
        QCOMPARE(takeLog(), QStringList{"GET /turn/credentials 200 verified"});
        // Neither the restart nor the repeated requests may add a second device.
        QVERIFY(control("GET", QStringLiteral("/state"))["devices"].size() == 1);
    }

    void proofsFollowTheRelaysClock()
    {
        // The relay's clock runs ten minutes ahead, beyond its proof window:
        // request and refresh proofs carry the relay's time.
        m_harness.setClockOffset(600000);
        // The short access lifetime forces a refresh before the request. Without it only the
        // request proof would be tested against the shifted clock.
        control("POST", QStringLiteral("/lifetimes"), Json{{"accessMs", 40000}});
        enrol();
        requestTurn();
        QCOMPARE(takeLog(), (QStringList{"POST /v1/auth/identity-bootstrap/challenges 200 verified",
                                         "POST /v1/auth/identity-bootstrap/complete 200 verified",
                                         "POST /v1/auth/refresh 200 verified", "GET /turn/credentials 200 verified"}));
    }

    void refreshesThenOpensNewSessions()
    {
        // An access lifetime inside the refresh margin: every resolution
        // refreshes.
        control("POST", QStringLiteral("/lifetimes"), Json{{"accessMs", 40000}});
        enrol();
        takeLog();
        // Changed after the enrolment, so it applies to credentials issued from now on. The
        // refresh during the next request still uses the enrolment's credential, and the one it
        // receives in return lasts 1000 ms.
        control("POST", QStringLiteral("/lifetimes"), Json{{"accessMs", 40000}, {"refreshMs", 1000}});
        requestTurn();
        QCOMPARE(takeLog(), (QStringList{"POST /v1/auth/refresh 200 verified", "GET /turn/credentials 200 verified"}));
        QTest::qWait(1100); // the refresh credential has expired
        requestTurn();
        // The device is still known to the relay, so an expired refresh credential leads to a new
        // session by challenge and not to another identity bootstrap.
        QCOMPARE(takeLog(), (QStringList{"POST /v1/auth/challenges 200 verified", "POST /v1/auth/sessions 200 verified",
                                         "GET /turn/credentials 200 verified"}));
    }

    void rejectedRefreshEnrolsAgain()
    {
        control("POST", QStringLiteral("/lifetimes"), Json{{"accessMs", 40000}});
        enrol();
        takeLog();
        control("POST", QStringLiteral("/script"),
                Json{{"path", "/v1/auth/refresh"}, {"status", 401}, {"body", Json::object()}, {"times", 1}});
        requestTurn();
        // "scripted" marks the prepared answer. Unlike an expired credential, a rejected one sends
        // the client through the whole identity bootstrap, after which the original request still
        // goes out within the same devtool run.
        QCOMPARE(takeLog(), (QStringList{"POST /v1/auth/refresh 401 scripted",
                                         "POST /v1/auth/identity-bootstrap/challenges 200 verified",
                                         "POST /v1/auth/identity-bootstrap/complete 200 verified",
                                         "GET /turn/credentials 200 verified"}));
    }

    void refusalsReachTheCaller_data()
    {
        // An empty path means that no answer is scripted and the status is unused; the refusal
        // then has to come from the client's own check of the lifetime.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("accessMs");
        QTest::addColumn<QString>("type");
        QTest::newRow("bootstrap rejected") << "/v1/auth/identity-bootstrap/complete" << 403 << qint64(600000)
                                            << "RelayEnrollmentRejected";
        QTest::newRow("rate limited") << "/v1/auth/identity-bootstrap/challenges" << 429 << qint64(600000)
                                      << "RelayAuthenticationUnavailable";
        // One millisecond more than the 600000 of the other rows. The relay grants it, and the
        // client turns the session down.
        QTest::newRow("access lifetime 600001") << "" << 0 << qint64(600001) << "RelayAuthenticationUnavailable";
    }
    void refusalsReachTheCaller()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(qint64, accessMs);
        QFETCH(QString, type);
        // Set before the enrolment, as the lifetime is fixed when the credential is issued.
        control("POST", QStringLiteral("/lifetimes"), Json{{"accessMs", accessMs}});
        if (!path.isEmpty())
            control("POST", QStringLiteral("/script"), Json{{"path", path.toStdString()}, {"status", status}, {"body", Json::object()}});
        QCOMPARE(devtool({QStringLiteral("identity-init")}).first, 0);
        const auto [code, out] = devtool({QStringLiteral("relay-enroll")});
        QCOMPARE(code, 1);
        QCOMPARE(JsonCodec::toQString(out["type"]), type);
        // No request leaves without a session.
        const auto [requestCode, requestOut] = devtool({QStringLiteral("relay-request"), QStringLiteral("GET"), QStringLiteral("/turn/credentials")});
        // The later request tries to get a session first and fails with the same type as the
        // enrolment did.
        QCOMPARE(requestCode, 1);
        QCOMPARE(JsonCodec::toQString(requestOut["type"]), type);
        for (const QString &line : takeLog())
            QVERIFY2(!line.startsWith(QLatin1String("GET /turn")), qPrintable(line));
    }

    void concurrentRequestsShareOneBootstrap()
    {
        // The service in this process (the engine through the helper
        // stand-in, a software device key): two requests started together.
        TestSupport::TempHome home;
        // Each object is handed to the ones after it, so this order of declaration also keeps them
        // alive long enough: locals are destroyed in reverse, the transport and the service before
        // what they use.
        TestSupport::SoftwareDeviceKey key;
        TestSupport::MemorySessionStore store;
        HttpRelayAuthApi api;
        // User and device id are fixed, so no store and no device registration are needed here.
        TestSupport::FixedIdentity identity(QStringLiteral("in-process-user"), 5);
        DesktopOskelHelperClient helper;
        DesktopOskelHelperBridge bridge(helper);
        PlatformRelayIdentityProofProvider proof(bridge);
        RelayAuthService service(key, store, api, identity, proof);
        OskelHttpTransport transport(service);
        auto first = relayGet(transport, QStringLiteral("/turn/credentials"));
        // QCoro tasks begin to run when they are called. Both requests are therefore under way
        // before the first await; awaiting the first one here would let it finish the bootstrap
        // alone.
        auto second = relayGet(transport, QStringLiteral("/turn/credentials?n=2"));
        const auto a = TestSupport::await(std::move(first));
        const auto b = TestSupport::await(std::move(second));
        QCOMPARE(a.first, 200);
        QCOMPARE(b.first, 200);
        QCOMPARE(b.second, QStringLiteral("{\"iceServers\":[]}"));
        QStringList log = takeLog();
        // One challenge and one completion come ahead of both requests: the second caller waited
        // for the bootstrap of the first.
        QCOMPARE(log.mid(0, 2), (QStringList{"POST /v1/auth/identity-bootstrap/challenges 200 verified",
                                             "POST /v1/auth/identity-bootstrap/complete 200 verified"}));
        log = log.mid(2);
        // The two requests may arrive in either order, so they are sorted. Comparing the whole
        // rest of the log also rules out a second bootstrap further on.
        log.sort();
        QCOMPARE(log, (QStringList{"GET /turn/credentials 200 verified", "GET /turn/credentials?n=2 200 verified"}));
        QCOMPARE(service.status().value(), RelayAuthStatus::ready);
        TestSupport::await(bridge.restartHelper());
    }

    void preKeysAreRefreshedAfterTwelveHours()
    {
        // The store in this process over the relay stand-in, on a clock the
        // test moves (and the relay's with it).
        TestSupport::TempHome home;
        // Starts at the real time, so that the first proofs agree with the relay's clock, which is
        // not shifted yet.
        FakeClock clock(Timestamp::nowUtc());
        AppContext context;
        // The order follows what each step needs: the storage supplies the preferences' store, the
        // preferences are loaded from it, and only then is the identity set up.
        TestSupport::await(context.platformStorage().initialize());
        context.preferences().install(context.platformStorage().preferencesStore());
        TestSupport::await(context.preferences().reload());
        TestSupport::await(context.identityStore().init());
        TestSupport::SoftwareDeviceKey key;
        TestSupport::MemorySessionStore sessions;
        HttpRelayAuthApi api;
        // Handed to the service now, but of use for device ids only once its store pointer is set
        // further down.
        StoreIdentity identity(context.identityStore());
        DesktopOskelHelperClient helper;
        DesktopOskelHelperBridge bridge(helper);
        PlatformRelayIdentityProofProvider proof(bridge);
        RelayAuthService service(key, sessions, api, identity, proof);
        OskelHttpTransport transport(service);
        OskelRelayClient relay(transport);
        OskelStore store(context.preferences(), context.identityStore(), context.integrityProtectedJsonStore(),
                         context.sealedRecordReader(), context.localSecurityMaterial(), relay, bridge);
        // Has to happen before the store is used: its requests need a session, and the session
        // asks this object for the device id.
        identity.store = &store;
        TestSupport::await(store.init());
        // Drains the log and leaves out the authentication lines, as sessions may be renewed while
        // the clock moves and that is not what is tested here. Each call covers only what happened
        // since the one before.
        const auto registrationRequests = [this] {
            QStringList out;
            for (const QString &line : takeLog()) {
                if (!line.contains(QLatin1String("/v1/auth/")))
                    out.append(line);
            }
            return out;
        };

        // Two callers at once: one registration, one upload.
        auto first = store.ensureReady();
        // Started before the first call is awaited, so that both find the store not yet ready.
        auto second = store.ensureReady();
        QVERIFY(TestSupport::await(std::move(first)));
        QVERIFY(TestSupport::await(std::move(second)));
        QCOMPARE(registrationRequests(), (QStringList{"POST /v1/devices/register 200 verified",
                                                      "POST /v1/prekeys/upload 200 verified"}));
        // The optional values may be read without a check because ensureReady has just succeeded.
        const qint64 uploaded = *store.lastPreKeyUploadAtMs();
        // An exact comparison works because the clock stands still until the test moves it.
        QCOMPARE(uploaded, Timestamp::now().millis());
        QCOMPARE(store.localAddress()->deviceId, *store.deviceId());

        // 12 hours are 43,200,000 ms; less one minute that is 43,140,000 ms.
        const qint64 almost = 12LL * 3600 * 1000 - 60000;
        clock.advance(almost);
        // The offset is counted from the real time and replaces the earlier one, while advance()
        // adds to the clock. That is why the next step passes the sum here but only 60000 there.
        // If the two clocks drifted apart, the relay could refuse the proofs.
        m_harness.setClockOffset(almost);
        QVERIFY(TestSupport::await(store.ensureReady()));
        // One minute before the limit nothing is sent, not even a registration.
        QCOMPARE(registrationRequests(), QStringList());

        clock.advance(60000);
        m_harness.setClockOffset(almost + 60000);
        QVERIFY(TestSupport::await(store.ensureReady()));
        // At exactly 12 hours the limit counts as reached, and registration and upload are both
        // repeated.
        QCOMPARE(registrationRequests(), (QStringList{"POST /v1/devices/register 200 verified",
                                                      "POST /v1/prekeys/upload 200 verified"}));
        // The new upload time is the first one plus 43,200,000 ms, so the moment of the second
        // upload was stored and not the old one kept.
        QCOMPARE(*store.lastPreKeyUploadAtMs(), uploaded + 12LL * 3600 * 1000);
        TestSupport::await(bridge.restartHelper());
    }

    void registersDevicesAndUploadsPreKeys()
    {
        // No registration: the subcommand fails.
        control("POST", QStringLiteral("/script"),
                Json{{"path", "/v1/devices/register"}, {"status", 503}, {"body", Json::object()}, {"times", 1}});
        // The answer is scripted for one request, so the registration further down reaches the
        // relay's normal handling.
        const auto [failedCode, failed] = devtool({QStringLiteral("register")});
        QCOMPARE(failedCode, 1);
        QCOMPARE(failed["type"], Json("StateError"));
        // Drops the lines of the failed run, its enrolment among them.
        takeLog();

        const Json first = TestSupport::registerIn(*m_home);
        QVERIFY(first.is_object());
        QCOMPARE(first["userId"].get<std::string>().size(), size_t(36));
        QVERIFY(first["deviceId"].get<qint64>() >= 1);
        QVERIFY(JsonCodec::toQString(first["mailboxId"]).startsWith(QLatin1String("mb_")));
        QVERIFY(first["lastPreKeyUploadAtMs"].is_number_integer());
        // No authentication lines: the failed run had already enrolled, and its session is used
        // again.
        QCOMPARE(takeLog(), (QStringList{"POST /v1/devices/register 200 verified", "POST /v1/prekeys/upload 200 verified"}));
        // Each start registers again; the pre-keys are fresh for 12 hours.
        const Json again = TestSupport::registerIn(*m_home);
        // The whole result is the same, the time of the last upload included, so the pre-keys were
        // not uploaded again.
        QCOMPARE(again, first);
        QCOMPARE(takeLog(), QStringList{"POST /v1/devices/register 200 verified"});
        // The directory lists the device; each bundle takes one one-time
        // pre-key, oldest first.
        const QString user = JsonCodec::toQString(first["userId"]);
        const QString device = QString::number(first["deviceId"].get<qint64>());
        const auto [status, directory] = TestSupport::relayRequest(*m_home, "GET", "/v1/devices/" + user);
        QCOMPARE(status, 200);
        QCOMPARE(directory["devices"].size(), size_t(1));
        // The directory must give the same address as the registration returned, since senders
        // take their destination from it.
        QCOMPARE(directory["devices"][0]["address"], TestSupport::addressOf(first));
        const auto [s1, bundle1] = TestSupport::relayRequest(*m_home, "GET", "/v1/prekeys/" + user + "/" + device);
        const auto [s2, bundle2] = TestSupport::relayRequest(*m_home, "GET", "/v1/prekeys/" + user + "/" + device);
        QCOMPARE(s1, 200);
        QCOMPARE(s2, 200);
        // Were the same one-time pre-key handed out twice, the two ids would be equal.
        QVERIFY(bundle1["oneTimePreKey"]["keyId"] != bundle2["oneTimePreKey"]["keyId"]);
        QCOMPARE(TestSupport::relayRequest(*m_home, "GET", "/v1/prekeys/" + user + "/99").first, 404);
        const auto turn = devtool({QStringLiteral("turn-servers")});
        QCOMPARE(turn.first, 0);
        // The same empty list that the relay puts into the body of "/turn/credentials", here read
        // by the client.
        QCOMPARE(turn.second, (Json{{"iceServers", Json::array()}}));
    }

    void preKeyUploadsAreChecked()
    {
        const Json registration = TestSupport::registerIn(*m_home);
        QVERIFY(registration.is_object());
        // Leaves only the lines of the uploads below, which are compared by position at the end.
        takeLog();
        // The profile's own engine makes the upload, so its signatures are real and each variant
        // below can spoil a single thing.
        const auto [code, out] = devtool({QStringLiteral("engine-call"), QStringLiteral("generatePreKeyUpload"),
                                          QString::fromUtf8(JsonCodec::encode(Json{{"userId", registration["userId"]},
                                                                                    {"deviceId", registration["deviceId"]},
                                                                                    {"oneTimePreKeyCount", 2}}))});
        QCOMPARE(code, 0);
        const Json upload = out["result"];
        // The unchanged upload has to pass first. Otherwise the refusals that follow could have
        // some other cause.
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/prekeys/upload", upload).first, 200);
        Json badSigned = upload;
        // Takes the signature of the other key: well formed, but made over different data. The
        // refusal thus comes from verifying it and not from decoding it.
        badSigned["signedPreKey"]["signatureB64"] = upload["kyberPreKey"]["signatureB64"];
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/prekeys/upload", badSigned).first, 400);
        Json badKyber = upload;
        badKyber["kyberPreKey"]["signatureB64"] = upload["signedPreKey"]["signatureB64"];
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/prekeys/upload", badKyber).first, 400);
        Json otherDevice = upload;
        // Only the address changes, to the next device id, which is not the one the session
        // belongs to.
        otherDevice["identity"]["address"]["deviceId"] = registration["deviceId"].get<qint64>() + 1;
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/prekeys/upload", otherDevice).first, 403);
        // Registration only for the session's own user and device.
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/devices/register",
                              Json{{"userId", "someone-else"}, {"platform", "windows"}}).first, 403);
        // The first line is the accepted upload and is skipped. The reasons show that each request
        // was refused for the one thing changed in it.
        QCOMPARE(takeLog().mid(1), (QStringList{"POST /v1/prekeys/upload 400 refused:signed_pre_key_signature",
                                                "POST /v1/prekeys/upload 400 refused:kyber_pre_key_signature",
                                                "POST /v1/prekeys/upload 403 refused:device_mismatch",
                                                "POST /v1/devices/register 403 refused:user_mismatch"}));
    }

    void envelopesTravelBetweenProfiles()
    {
        // Two profiles, one relay: one sends, the other fetches, sees the
        // envelope again until it acknowledges it, then no more.
        TestSupport::DevtoolHome other;
        const Json sender = TestSupport::registerIn(*m_home);
        const Json receiver = TestSupport::registerIn(other);
        QVERIFY(sender.is_object() && receiver.is_object());
        // The relay passes the ciphertext on without opening it, so these bytes need not be a real
        // message. Further down they must arrive unchanged.
        const Json ciphertext{{"messageType", "whisper"}, {"ciphertextB64", "AAECAw=="}};
        const Json send{{"source", TestSupport::addressOf(sender)},
                        {"messages", Json::array({Json{{"destination", TestSupport::addressOf(receiver)}, {"ciphertext", ciphertext}},
                                                  Json{{"destination", Json{{"userId", "nobody"}, {"deviceId", 3}}},
                                                       {"ciphertext", ciphertext}}})},
                        {"clientMessageId", "m-1"}};
        const auto [status, result] = TestSupport::relayRequest(*m_home, "POST", "/v1/messages/send", send);
        // One unknown destination does not fail the request: the status is 200, and each
        // destination is listed as accepted or rejected.
        QCOMPARE(status, 200);
        QCOMPARE(result["accepted"], Json::array({TestSupport::addressOf(receiver)}));
        QCOMPARE(result["rejected"], Json::array({Json{{"userId", "nobody"}, {"deviceId", 3}, {"reason", "unknown_device"}}}));
        // A body claiming another source is refused.
        Json claimed = send;
        // The session is the sender's while the body names the receiver as source, so the relay
        // answers 403 and no second envelope reaches the mailbox.
        claimed["source"] = TestSupport::addressOf(receiver);
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/messages/send", claimed).first, 403);
        // Only the owner reads a mailbox.
        QCOMPARE(TestSupport::relayRequest(*m_home, "GET", "/v1/mailboxes/" + JsonCodec::toQString(receiver["mailboxId"]) + "?limit=50").first, 403);

        const auto [fetched, page] = other.run({QStringLiteral("mailbox-fetch")});
        QCOMPARE(fetched, 0);
        QCOMPARE(page["page"]["mailboxId"], receiver["mailboxId"]);
        QCOMPARE(page["page"]["droppedCount"], Json(0));
        QCOMPARE(page["page"]["envelopes"].size(), size_t(1));
        const Json envelope = page["page"]["envelopes"][0];
        QCOMPARE(envelope["source"], TestSupport::addressOf(sender));
        QCOMPARE(envelope["ciphertext"], ciphertext);
        // Fetching alone removes nothing, so the same envelope comes back.
        QCOMPARE(other.run({QStringLiteral("mailbox-fetch")}).second["page"]["envelopes"], Json::array({envelope}));
        const auto [acking, acked] = other.run({QStringLiteral("mailbox-fetch"), QStringLiteral("--ack")});
        QCOMPARE(acking, 0);
        QCOMPARE(acked["acked"], Json(true));
        // The acknowledging run still returns the envelope it acknowledges; only the fetch after
        // it finds the mailbox empty.
        QCOMPARE(acked["page"]["envelopes"], Json::array({envelope}));
        QCOMPARE(other.run({QStringLiteral("mailbox-fetch")}).second["page"]["envelopes"], Json::array());

        // An enrolment the relay rejects: the failure, not a page.
        control("POST", QStringLiteral("/script"),
                Json{{"path", "/v1/mailboxes/" + receiver["mailboxId"].get<std::string>()}, {"status", 429},
                     {"headers", Json{{"Retry-After", "7"}}}, {"body", Json::object()}, {"times", 1}});
        // The 429 on the mailbox path is reported as a transient failure, and the Retry-After of 7
        // seconds becomes 7000 ms.
        QCOMPARE(other.run({QStringLiteral("mailbox-fetch")}).second,
                 (Json{{"failure", "transient"}, {"retryAfterMs", 7000}}));
    }

    void transportSendReachesTheContact()
    {
        // The sender approves the receiver's device and sends through the
        // outbound transport: one envelope, which the receiver, once it has
        // approved the sender, decrypts into the text.
        TestSupport::DevtoolHome other;
        const Json sender = TestSupport::registerIn(*m_home);
        const Json receiver = TestSupport::registerIn(other);
        QVERIFY(sender.is_object() && receiver.is_object());
        const QString receiverId = JsonCodec::toQString(receiver["userId"]);
        const QString senderId = JsonCodec::toQString(sender["userId"]);

        // Before any approval there is no chat to send in.
        const auto [early, earlyOut] = devtool({QStringLiteral("transport-send"), QStringLiteral("nowhere"), QStringLiteral("x")});
        // The subcommand ends with 0 even when nothing was sent; the outcome is in "result", so
        // both are checked throughout this test.
        QCOMPARE(early, 0);
        QCOMPARE(earlyOut["result"], Json("failed"));
        // A chat with the contact whose device nobody approved: nothing is
        // encrypted or sent.
        const QString direct = QStringLiteral("direct:") + receiverId;
        // The id has the form that contact-approve reports further down, so the approval concerns
        // this same chat.
        const Json unapproved{{"id", direct.toStdString()}, {"title", "Bob"}, {"contactId", receiver["userId"]},
                              {"createdAt", "2026-01-01T00:00:00.000Z"}};
        QCOMPARE(devtool({QStringLiteral("seed")}, JsonCodec::encode(Json{{"chats", Json::array({unapproved})}})).first, 0);
        // Drops the lines of the registrations, so that the loop below sees only what the
        // unapproved send caused.
        takeLog();
        const auto [unverified, unverifiedOut] =
            devtool({QStringLiteral("transport-send"), direct, QStringLiteral("x")});
        QCOMPARE(unverified, 0);
        QCOMPARE(unverifiedOut["result"], Json("verificationRequired"));
        for (const QString &line : takeLog())
            QVERIFY2(!line.contains(QLatin1String("/v1/messages/send")) && !line.contains(QLatin1String("/keys/")),
                     qPrintable(line));

        // After the approval the same chat has one device to send to, and transport-send no longer
        // asks for verification.
        const auto [approved, chat] = devtool({QStringLiteral("contact-approve"), receiverId, QStringLiteral("Bob")});
        QCOMPARE(approved, 0);
        QCOMPARE(chat["devices"].size(), size_t(1));
        QCOMPARE(chat["chatId"], Json(direct.toStdString()));
        const auto [sent, sendOut] =
            devtool({QStringLiteral("transport-send"), JsonCodec::toQString(chat["chatId"]), QStringLiteral("hello")});
        QCOMPARE(sent, 0);
        QCOMPARE(sendOut["result"], Json("sent"));

        // Fetched without an acknowledgement; the envelope is taken from the page and decoded by a
        // separate subcommand below.
        const auto [fetched, page] = other.run({QStringLiteral("mailbox-fetch")});
        QCOMPARE(fetched, 0);
        QCOMPARE(page["page"]["envelopes"].size(), size_t(1));
        const Json envelope = page["page"]["envelopes"][0];
        QCOMPARE(envelope["source"], TestSupport::addressOf(sender));
        // The receiver needs an approval of its own: the sender's covers only the other direction.
        // It has to come before the decoding.
        QCOMPARE(other.run({QStringLiteral("contact-approve"), senderId, QStringLiteral("Alice")}).first, 0);
        const auto [decoded, message] = other.run({QStringLiteral("envelope-decode")}, JsonCodec::encode(envelope));
        QCOMPARE(decoded, 0);
        QCOMPARE(message["ok"], Json(true));
        QCOMPARE(message["message"]["body"], Json("hello"));

        // A later run of the program keeps no cache: it fetches the
        // directory and a fresh bundle again and still sends.
        const auto [again, againOut] =
            devtool({QStringLiteral("transport-send"), JsonCodec::toQString(chat["chatId"]), QStringLiteral("again")});
        QCOMPARE(again, 0);
        QCOMPARE(againOut["result"], Json("sent"));

        // The relay's answer to the send request, mapped to one result.
        const Json rejected{{"ok", true}, {"accepted", Json::array()},
                            {"rejected", Json::array({Json{{"userId", receiver["userId"]}, {"deviceId", receiver["deviceId"]},
                                                           {"reason", "unknown_device"}}})}};
        // The first three rows are decided by the status. The last has status 200, so there the
        // body decides: no destination accepted and the only one rejected as unknown.
        const std::vector<std::tuple<int, Json, const char *>> answers{
            {429, Json::object(), "rateLimited"},
            {503, Json::object(), "backendError"},
            {400, Json::object(), "invalidEnvelope"},
            {200, rejected, "recipientNotFound"},
        };
        for (const auto &[status, body, expected] : answers) {
            // Each answer serves one send, so none is left over for the next row.
            control("POST", QStringLiteral("/script"),
                    Json{{"path", "/v1/messages/send"}, {"status", status}, {"body", body}, {"times", 1}});
            const auto [code, out] =
                devtool({QStringLiteral("transport-send"), JsonCodec::toQString(chat["chatId"]), QStringLiteral("mapped")});
            QCOMPARE(code, 0);
            // The message names the status and the output, which tells the rows apart when one
            // fails.
            QVERIFY2(out["result"] == Json(expected), qPrintable(QStringLiteral("%1: %2").arg(status).arg(
                                                          QString::fromUtf8(JsonCodec::encode(out)))));
        }
    }

    void groupsNeedAnInvitation()
    {
        TestSupport::DevtoolHome other;
        const Json owner = TestSupport::registerIn(*m_home);
        const Json joiner = TestSupport::registerIn(other);
        QVERIFY(owner.is_object() && joiner.is_object());
        // The title is sent with blanks around it and comes back trimmed, and the creator is the
        // first and only member.
        auto [ensured, group] = TestSupport::relayRequest(*m_home, "POST", "/v1/groups/ensure",
                                             Json{{"groupId", "g-1"}, {"title", " Team "}, {"creatorUserId", owner["userId"]}});
        QCOMPARE(ensured, 200);
        QCOMPARE(group, (Json{{"ok", true}, {"groupId", "g-1"}, {"title", "Team"}, {"createdByUserId", owner["userId"]},
                              {"memberUserIds", Json::array({owner["userId"]})}}));
        const auto [refused, detail] = TestSupport::relayRequest(other, "POST", "/v1/groups/g-1/join", Json{{"userId", joiner["userId"]}});
        QCOMPARE(refused, 403);
        QCOMPARE(detail["detail"], Json("fresh group invitation required"));
        // The joiner is not a member yet, so it can neither issue an invitation for itself nor
        // list the group's devices.
        QCOMPARE(TestSupport::relayRequest(other, "POST", "/v1/groups/g-1/invites", Json::object()).first, 403);
        QCOMPARE(TestSupport::relayRequest(other, "GET", "/v1/groups/g-1/devices").first, 403);
        const auto [invited, invitation] = TestSupport::relayRequest(*m_home, "POST", "/v1/groups/g-1/invites", Json::object());
        QCOMPARE(invited, 200);
        QCOMPARE(invitation["inviteToken"].get<std::string>().size(), size_t(43));
        // The token is the only difference from the join that was refused above.
        const Json join{{"userId", joiner["userId"]}, {"inviteToken", invitation["inviteToken"]}};
        const auto [joined, members] = TestSupport::relayRequest(other, "POST", "/v1/groups/g-1/join", join);
        QCOMPARE(joined, 200);
        // Members are listed in the order they joined, the owner first.
        QCOMPARE(members["memberUserIds"], Json::array({owner["userId"], joiner["userId"]}));
        const auto [listed, devices] = TestSupport::relayRequest(other, "GET", "/v1/groups/g-1/devices");
        QCOMPARE(listed, 200);
        // One device for each of the two members. The joiner may read the list now that it belongs
        // to the group.
        QCOMPARE(devices["devices"].size(), size_t(2));
        // The token was used up.
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/groups/g-1/join",
                              Json{{"userId", owner["userId"]}, {"inviteToken", invitation["inviteToken"]}}).first, 200);
        // The session is the owner's but the body names the joiner as creator, which the relay
        // refuses even though the group exists.
        QCOMPARE(TestSupport::relayRequest(*m_home, "POST", "/v1/groups/ensure",
                              Json{{"groupId", "g-1"}, {"title", "x"}, {"creatorUserId", joiner["userId"]}}).first, 403);
    }

    void unsignedRequestsAreRefused()
    {
        // The stand-in itself: a request without a proof, or with a body of
        // the wrong form, never passes.
        QNetworkAccessManager manager;
        // Sent with Qt's own network classes instead of the relay transport, so nothing adds a
        // credential or a proof.
        QNetworkRequest request(QUrl(QStringLiteral("https://relay.oskel.test/turn/credentials")));
        QNetworkReply *reply = manager.get(request);
        QEventLoop loop;
        // The reply can finish only while events are processed, so connecting before exec() cannot
        // miss the signal.
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        reply->deleteLater();
        QNetworkRequest post(QUrl(QStringLiteral("https://relay.oskel.test/v1/auth/challenges")));
        post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkReply *second = manager.post(post, QByteArray("{\"userId\":\"u\"}"));
        // The same loop serves again: exec() may be called anew once quit() has ended it.
        connect(second, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(second->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
        second->deleteLater();
        // The log gives the reasons: the GET lacks a credential, and the POST already fails on its
        // content type.
        QCOMPARE(takeLog(), (QStringList{"GET /turn/credentials 401 refused:no_credential",
                                         "POST /v1/auth/challenges 400 refused:content_type"}));
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestRelayEndToEnd test;
    // QTEST_MAIN would set this; a main written by hand has to do it so that Qt Test can find test
    // data by source path.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_relay_end_to_end.moc"
