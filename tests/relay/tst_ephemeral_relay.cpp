/*
 * Runs real client stacks against a relay process started by this test, and checks both what the
 * clients report and what the relay logged. The program starts itself a second time inside a
 * private network and mount namespace, and an environment variable tells the two runs apart.
 * Inside, initTestCase makes certificates, starts the relay and opens both sessions, in that
 * order, since each step needs the one before. Tests then steer the relay through a plain HTTP
 * control port that moves its clock, sets one-time replies and hands out its log. The relay is
 * shared by all tests, so init resets it before each.
 */
#include "support/test_support.h"

#include "core/bytes.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/platform_relay_identity_proof_provider.h"
#include "core/relay/http_relay_auth_api.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/relay_auth_credential_store.h"
#include "core/relay/relay_auth_identity_source.h"
#include "core/relay/relay_auth_protocol.h"
#include "core/relay/relay_auth_service.h"
#include "core/relay/transport_flavour.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <unistd.h>

using TestSupport::await;

// The ephemeral client against the relay stand-in over TLS, in a network
// namespace of its own (see main): two devices in this process, each with
// its own session, lease one conversation, ask for active targets, send and
// poll. Scripted replies stand for a relay that answers badly. Without root
// or unshare every test is skipped.
namespace {

// Set just before the program is started again, and inherited by that second run. Its presence
// means that the namespace exists: main then goes straight to the tests, and initTestCase does not
// skip.
const char *kInside = "OSKEL_EPHEMERAL_E2E_INSIDE";
// Passed to the relay on its command line and used by control(), so both sides agree on it.
const int kControlPort = 8445;

QString sourceDir()
{
    return QString::fromUtf8(qgetenv("OSKEL_SOURCE_DIR"));
}

// Holds a P-256 key in memory for the life of the object, which owns it and frees it at the end. A
// new object means a new device key.
class SoftwareDeviceKey : public RelayAuthKey
{
public:
    SoftwareDeviceKey() : m_key(EVP_EC_gen("P-256")) { }
    ~SoftwareDeviceKey() override { EVP_PKEY_free(m_key); }
    QCoro::Task<RelayAuthPublicKey> getOrCreate() override
    {
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself. The bytes are copied into
        // spki before the buffer is released, and the key text and the thumbprint are both made
        // from that same copy.
        unsigned char *der = nullptr;
        const int length = i2d_PUBKEY(m_key, &der);
        const QByteArray spki(reinterpret_cast<const char *>(der), length);
        OPENSSL_free(der);
        co_return RelayAuthPublicKey{QStringLiteral("P-256"), Bytes::toBase64NonSecret(spki), RelayAuthProtocol::keyThumbprint(spki)};
    }
    QCoro::Task<QString> sign(QByteArray transcript) override
    {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        size_t length = 0;
        QByteArray signature;
        // The call without an output buffer asks for the largest possible signature size. If this
        // or the set-up fails, the signature stays empty.
        if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, m_key) == 1
            && EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(transcript.constData()), transcript.size()) == 1) {
            signature.resize(qsizetype(length));
            EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                           reinterpret_cast<const unsigned char *>(transcript.constData()), transcript.size());
            // An ECDSA signature in DER form varies in length, up to 72 bytes for P-256. The
            // second call puts the real length into length, for example 70, and the unused end
            // must be cut off before encoding.
            signature.resize(qsizetype(length));
        }
        EVP_MD_CTX_free(context);
        co_return Bytes::toBase64NonSecret(signature);
    }

private:
    EVP_PKEY *m_key;
};

// Keeps the session in memory, so nothing outlasts the test run and each device has a store of its
// own. An empty optional stands for no session, both before the first write and after clear().
class MemorySessionStore : public RelayAuthCredentialStore
{
public:
    QCoro::Task<std::optional<RelayAuthSession>> read() override { co_return std::optional<RelayAuthSession>(stored); }
    QCoro::Task<void> write(RelayAuthSession session) override
    {
        stored = session;
        co_return;
    }
    QCoro::Task<void> clear() override
    {
        stored.reset();
        co_return;
    }
    std::optional<RelayAuthSession> stored;
};

// Gives the same user and device number every time, which lets the relay see two different devices
// although both live in one process.
class FixedIdentity : public RelayAuthIdentitySource
{
public:
    FixedIdentity(QString user, qint64 device) : m_user(std::move(user)), m_device(device) { }
    QString localUserId() override { return m_user; }
    QCoro::Task<qint64> ensureLocalDeviceId() override { co_return m_device; }

private:
    QString m_user;
    qint64 m_device;
};

// One device of one user with its own relay session.
struct Device
{
    Device(QString user, qint64 device, OskelBridge &bridge)
        : address{user, device}, identity(user, device), proof(bridge), service(key, store, api, identity, proof),
          transport(service), client(transport)
    {
    }
    // The mailbox the stand-in gives a device until registration exists.
    QString mailbox() const { return QStringLiteral("mbx-%1-%2").arg(address.deviceId).arg(address.userId); }

    // Members are built in the order written here, whatever the initializer list says. The service
    // takes the key, store, api, identity and proof, the transport takes the service and the
    // client takes the transport, so each has to stand below the ones it is built from.
    OskelAddress address;
    SoftwareDeviceKey key;
    MemorySessionStore store;
    HttpRelayAuthApi api;
    FixedIdentity identity;
    PlatformRelayIdentityProofProvider proof;
    RelayAuthService service;
    OskelHttpTransport transport;
    OskelEphemeralClient client;
};

OskelOutboundEnvelope envelopeTo(const OskelAddress &address, QString ciphertext = QStringLiteral("AQID"))
{
    return OskelOutboundEnvelope{address, OskelCiphertext{QStringLiteral("whisper"), std::move(ciphertext)}};
}

// Makes one envelope as a relay would deliver it, numbered by n: inbound(3) has the id e3 and the
// timestamp 1003. The length is counted in base64 characters, not in decoded bytes, and 0 gives an
// empty ciphertext.
Json inbound(int n, qsizetype ciphertextChars = 4)
{
    return Json{{"envelopeId", "e" + std::to_string(n)},
                {"source", Json{{"userId", "alice"}, {"deviceId", 1}}},
                {"ciphertext", Json{{"messageType", "whisper"}, {"ciphertextB64", std::string(size_t(ciphertextChars), 'A')}}},
                {"serverTimestampMs", 1000 + n}};
}

// True only for a normal end with exit code 0 within 60 seconds. A program that cannot be started,
// crashes or takes longer gives false.
bool run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// The fixture is built once in initTestCase and kept for all tests. The devices use the bridge and
// the bridge uses the helper, so these are made from the bottom up and taken down in the opposite
// order.
class TestEphemeralRelay : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_relay;
    std::unique_ptr<TestSupport::TempHome> m_home;
    std::unique_ptr<DesktopOskelHelperClient> m_helper;
    std::unique_ptr<DesktopOskelHelperBridge> m_bridge;
    std::unique_ptr<Device> m_alice;
    std::unique_ptr<Device> m_bob;

    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Sends one request to the control port and waits in a local event loop, so the caller can
    // treat it as a plain call. The reply cannot finish before loop.exec() because its signals
    // need a running loop, which makes it fine to connect after sending. The body is left out for
    // GET.
    Json control(const QByteArray &method, const QString &path, const Json &body = Json::object())
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(kControlPort).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkReply *reply = manager.sendCustomRequest(request, method, method == "GET" ? QByteArray() : JsonCodec::encode(body));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray bytes = reply->readAll();
        reply->deleteLater();
        return JsonCodec::decode(bytes);
    }
    // The ephemeral requests logged since the last call: method, path,
    // status and verification.
    QStringList takeLog()
    {
        QStringList out;
        // Requests for other paths, such as those that make a session, are passed over. A line
        // looks like this: DELETE /v1/ephemeral/mailboxes/mbx-4-bob 200 verified.
        for (const Json &entry : control("GET", QStringLiteral("/log"))) {
            const QString target = JsonCodec::toQString(entry["target"]);
            if (!target.startsWith(QLatin1String("/v1/ephemeral")))
                continue;
            out.append(QStringLiteral("%1 %2 %3 %4")
                           .arg(JsonCodec::toQString(entry["method"]), target)
                           .arg(entry["status"].get<int>())
                           .arg(JsonCodec::toQString(entry["verification"])));
        }
        // Clearing is what makes the next call start from here. A test can therefore compare the
        // result with the full list of requests it caused.
        control("POST", QStringLiteral("/log/clear"));
        return out;
    }
    // Replaces the relay's next answer on this path, once. The body travels as raw text, so it may
    // be malformed on purpose or, with status 204, empty.
    void script(const QString &path, int status, const QByteArray &raw)
    {
        control("POST", QStringLiteral("/script"),
                Json{{"path", path.toStdString()}, {"status", status}, {"raw", raw.toStdString()}, {"times", 1}});
    }
    // Polls the device's own mailbox for one conversation, named by either a peer or a group. This
    // also opens the lease that makes the device active there. An empty optional means that the
    // poll was refused, which differs from a poll without envelopes.
    std::optional<EphemeralPoll> poll(Device &device, std::optional<QString> peer, std::optional<QString> group = std::nullopt)
    {
        return await(device.client.poll(group, {}, device.mailbox(), peer));
    }

private slots:
    void initTestCase()
    {
        // A skip here skips all the tests. It is reached whenever enterNamespace came back without
        // starting the program again.
        if (qEnvironmentVariableIsEmpty(kInside))
            QSKIP("needs root and unshare for a network namespace of its own");
        const QString hosts = qEnvironmentVariable("OSKEL_EPHEMERAL_E2E_HOSTS");
        // The file is already bound over /etc/hosts, and the mount keeps its content alive, so its
        // name in the temporary directory can go now.
        if (!hosts.isEmpty())
            QFile::remove(hosts);
        for (const char *dir : {"/stand-ins/relay/node_modules/@signalapp", "/stand-ins/helper/node_modules/@signalapp"}) {
            if (!QFileInfo(sourceDir() + QString::fromLatin1(dir)).isDir())
                QFAIL("stand-in dependencies are missing: run scripts/install-deps.sh");
        }
        // A throw-away authority signs a certificate for the relay's host name, both valid for one
        // day. The private keys stay in the temporary directory.
        const QString openssl = QStringLiteral("openssl");
        QVERIFY(run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "1", "-subj", "/CN=Oskel Test CA",
                              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
        QVERIFY(run(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                              file("relay.key"), "-out", file("relay.csr"), "-subj", "/CN=relay.oskel.test"}));
        // When it signs a request, openssl x509 does not take over extensions unless told to, so
        // they are supplied in a file. The host name must be in subjectAltName, where TLS clients
        // look for it.
        QFile ext(file("ext.cnf"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=DNS:relay.oskel.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        ext.close();
        QVERIFY(run(openssl, {"x509", "-req", "-in", file("relay.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                              "-CAcreateserial", "-out", file("relay.pem"), "-days", "1", "-extfile", file("ext.cnf")}));
        // Must come before the first connection of a device, which would otherwise not accept the
        // relay's certificate.
        TransportFlavour::addTestAuthorities(file("ca.pem"));

        const QString state = file(QStringLiteral("state"));
        QVERIFY(QDir().mkpath(state));
        m_relay = std::make_unique<QProcess>();
        // Error output goes through to the test's own output, while standard output stays readable
        // for the ready line below.
        m_relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_relay->start(QStringLiteral("node"),
                       {sourceDir() + QStringLiteral("/stand-ins/relay/oskel-relay.js"), QStringLiteral("--state"), state,
                        QStringLiteral("--cert"), file(QStringLiteral("relay.pem")), QStringLiteral("--key"),
                        file(QStringLiteral("relay.key")), QStringLiteral("--control-port"), QString::number(kControlPort)});
        QVERIFY(m_relay->waitForStarted());
        // Waiting for the ready line, up to 20 seconds, keeps the first request from arriving
        // before the relay listens.
        QVERIFY2(m_relay->waitForReadyRead(20000), "the relay stand-in did not start");
        QVERIFY(m_relay->readLine().contains("\"ready\":true"));

        m_home = std::make_unique<TestSupport::TempHome>();
        m_helper = std::make_unique<DesktopOskelHelperClient>();
        m_bridge = std::make_unique<DesktopOskelHelperBridge>(*m_helper);
        m_alice = std::make_unique<Device>(QStringLiteral("alice"), 1, *m_bridge);
        m_bob = std::make_unique<Device>(QStringLiteral("bob"), 4, *m_bridge);
        // Both sessions are made before the tests look at the log.
        QVERIFY(await(m_alice->client.supported()));
        QVERIFY(await(m_bob->client.supported()));
    }
    void init()
    {
        // Tests move the clock forward by up to 10001 ms, and leases and messages are timed by it,
        // so it is put back first. The log is emptied last, because closing the leases adds
        // requests of its own.
        control("POST", QStringLiteral("/clock"), Json{{"offsetMs", 0}});
        // Leases left by an earlier test end.
        await(m_alice->client.closeLease(m_alice->mailbox()));
        await(m_bob->client.closeLease(m_bob->mailbox()));
        takeLog();
    }
    void cleanupTestCase()
    {
        // The bridge is missing if initTestCase skipped or stopped early, and this method runs
        // even then.
        if (m_bridge)
            await(m_bridge->restartHelper());
        m_alice.reset();
        m_bob.reset();
        m_bridge.reset();
        m_helper.reset();
        if (m_relay) {
            // Asks the relay to end and gives it 5 seconds before ending it by force.
            m_relay->terminate();
            if (!m_relay->waitForFinished(5000))
                m_relay->kill();
        }
    }

    // Walks one direct conversation through its life: no lease, lease, delivery, expiry and
    // closing. The checks build on each other, so their order cannot be changed freely.
    void typingReachesOnlyLeasedDevices()
    {
        const OskelAddress bob4 = m_bob->address;
        const OskelAddress bob9{QStringLiteral("bob"), 9};
        // Nobody polls yet: nobody is active, and a send keeps nothing.
        QVERIFY(await(m_alice->client.activeTargets({bob4, bob9}, std::nullopt, {}, m_alice->address)).isEmpty());
        // Bob opens his conversation with Alice.
        auto first = poll(*m_bob, QStringLiteral("alice"));
        QVERIFY(first);
        QVERIFY(first->envelopes.isEmpty());
        // Both devices are asked about, but only device 4 has polled, so device 9 must be missing
        // from the answer.
        const auto active = await(m_alice->client.activeTargets({bob9, bob4}, std::nullopt, {}, m_alice->address));
        QCOMPARE(active.size(), 1);
        QCOMPARE(active.first().userId, QStringLiteral("bob"));
        QCOMPARE(active.first().deviceId, 4);
        // The group asks about another conversation.
        QVERIFY(await(m_alice->client.activeTargets({bob4}, QStringLiteral("g1"), {}, m_alice->address)).isEmpty());
        // The send counts as successful although device 9 has no lease.
        QVERIFY(await(m_alice->client.send(QStringLiteral("m1"), std::nullopt, {}, {envelopeTo(bob4), envelopeTo(bob9)},
                                           m_alice->address)));
        auto second = poll(*m_bob, QStringLiteral("alice"));
        QVERIFY(second);
        QCOMPARE(second->envelopes.size(), 1);
        const EphemeralEnvelope &got = second->envelopes.first();
        QCOMPARE(got.envelope.source.userId, QStringLiteral("alice"));
        QCOMPARE(got.envelope.source.deviceId, 1);
        QCOMPARE(got.envelope.ciphertext.ciphertextB64, QStringLiteral("AQID"));
        QVERIFY(!got.groupId);
        QVERIFY(got.envelope.serverTimestampMs <= second->serverTimestampMs);
        // Another conversation of Bob's sees none of it.
        auto other = poll(*m_bob, QStringLiteral("carol"));
        // Bob's poll for carol is a valid poll without envelopes. He then polls for alice again
        // before the clock moves.
        QVERIFY(other && other->envelopes.isEmpty());
        // A message lives 8 s on the relay's clock.
        poll(*m_bob, QStringLiteral("alice"));
        control("POST", QStringLiteral("/clock"), Json{{"offsetMs", 7000}});
        // The message was already delivered by an earlier poll and is still there, so polling does
        // not use it up. At 7000 ms it has almost a second left, which covers the real time the
        // test itself takes.
        QCOMPARE(poll(*m_bob, QStringLiteral("alice"))->envelopes.size(), 1);
        // One millisecond past the 8000 ms a message lives. The offset counts from the real clock
        // and not from the previous offset.
        control("POST", QStringLiteral("/clock"), Json{{"offsetMs", 8001}});
        QVERIFY(poll(*m_bob, QStringLiteral("alice"))->envelopes.isEmpty());
        // Closing the lease ends Bob's activity at once.
        await(m_bob->client.closeLease(m_bob->mailbox()));
        QVERIFY(await(m_alice->client.activeTargets({bob4}, std::nullopt, {}, m_alice->address)).isEmpty());
        const QStringList log = takeLog();
        // No request in this test may have been refused, repeated with another status or left
        // unverified.
        for (const QString &line : log)
            QVERIFY2(line.endsWith(QLatin1String(" 200 verified")), qPrintable(line));
        QVERIFY(log.contains(QStringLiteral("DELETE /v1/ephemeral/mailboxes/mbx-4-bob 200 verified")));
    }

    // A lease for a group counts for that group alone: Bob is active in g1 and not in his direct
    // conversation with Alice. The lease ends after 10000 ms, so an offset of 10001 is past it
    // without waiting.
    void leaseLastsTenSecondsAndGroupsStayApart()
    {
        const OskelAddress bob4 = m_bob->address;
        QVERIFY(poll(*m_bob, std::nullopt, QStringLiteral("g1")));
        QVERIFY(await(m_alice->client.activeTargets({bob4}, std::nullopt, {}, m_alice->address)).isEmpty());
        QCOMPARE(await(m_alice->client.activeTargets({bob4}, QStringLiteral("g1"), {}, m_alice->address)).size(), 1);
        QVERIFY(await(m_alice->client.send(QStringLiteral("m2"), QStringLiteral("g1"), {}, {envelopeTo(bob4)}, m_alice->address)));
        const auto polled = poll(*m_bob, std::nullopt, QStringLiteral("g1"));
        QCOMPARE(polled->envelopes.size(), 1);
        QCOMPARE(polled->envelopes.first().groupId, std::optional<QString>(QStringLiteral("g1")));
        control("POST", QStringLiteral("/clock"), Json{{"offsetMs", 10001}});
        QVERIFY(await(m_alice->client.activeTargets({bob4}, QStringLiteral("g1"), {}, m_alice->address)).isEmpty());
    }

    // Both calls are well-formed and are sent with Bob's valid session, so the refusal is the
    // relay's. The client turns the 403 into an empty poll result or false.
    void relayRefusesOtherDevicesMailboxesAndSources()
    {
        // Bob's session cannot lease Alice's mailbox nor send as Alice.
        QVERIFY(!await(m_bob->client.poll(std::nullopt, {}, m_alice->mailbox(), QStringLiteral("bob"))));
        QVERIFY(!await(m_bob->client.send(QStringLiteral("m3"), std::nullopt, {}, {envelopeTo(m_alice->address)},
                                          m_alice->address)));
        // Comparing the whole log also shows that each refused call was made once and not tried
        // again.
        QCOMPARE(takeLog(), (QStringList{"POST /v1/ephemeral/mailboxes/mbx-1-alice/poll 403 refused:not_own_mailbox",
                                         "POST /v1/ephemeral/send 403 refused:source"}));
    }

    // Three sends that the client must turn down by itself: 33 envelopes, none at all, and one
    // ciphertext of 16385 characters. The empty log proves that no request was made.
    void sendLimitsNeedNoRequest()
    {
        QList<OskelOutboundEnvelope> many;
        for (int i = 0; i < 33; ++i)
            many.append(envelopeTo(OskelAddress{QStringLiteral("bob"), i + 1}));
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {}, many, m_alice->address)));
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {}, {}, m_alice->address)));
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {},
                                            {envelopeTo(m_bob->address, QString(16385, QLatin1Char('A')))}, m_alice->address)));
        QVERIFY(takeLog().isEmpty());
    }

    void abandonedRequestsSendNothing()
    {
        // Stale before opening, and stale once opened: nothing reaches the relay.
        QVERIFY(!await(m_bob->client.poll(std::nullopt, [] { return false; }, m_bob->mailbox(), QStringLiteral("alice"))));
        int asked = 0;
        // The predicate says whether the request is still wanted. It gives true when asked first
        // (1 < 2) and false the second time (2 < 2 fails), which stands for a conversation left
        // while the request was being prepared.
        QVERIFY(!await(m_bob->client.poll(std::nullopt, [&asked] { return ++asked < 2; }, m_bob->mailbox(), QStringLiteral("alice"))));
        QCOMPARE(asked, 2);
        QVERIFY(takeLog().isEmpty());
        // The lease was never opened.
        QVERIFY(await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address)).isEmpty());
    }

    // The accepted answer has version 1 as a number, noPush true, ttlMs 8000 and leaseMs 10000.
    // Rows with a body break one of these, except the last, whose body is right so that the status
    // 500 alone must refuse it.
    void capabilitiesMustMatchExactly_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("ttl 9000") << 200 << QByteArray(R"({"ok":true,"protocolVersion":1,"noPush":true,"ttlMs":9000,"leaseMs":10000})");
        QTest::newRow("no noPush") << 200 << QByteArray(R"({"ok":true,"protocolVersion":1,"ttlMs":8000,"leaseMs":10000})");
        QTest::newRow("version as text") << 200 << QByteArray(R"({"ok":true,"protocolVersion":"1","noPush":true,"ttlMs":8000,"leaseMs":10000})");
        QTest::newRow("204 without body") << 204 << QByteArray();
        QTest::newRow("server error") << 500 << QByteArray(R"({"ok":true,"protocolVersion":1,"noPush":true,"ttlMs":8000,"leaseMs":10000})");
    }
    void capabilitiesMustMatchExactly()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        script(QStringLiteral("/v1/ephemeral/capabilities"), status, body);
        QVERIFY(!await(m_alice->client.supported()));
        // The scripted answer is used up, so this one comes from the relay itself. It must be
        // accepted: a refusal is not remembered.
        QVERIFY(await(m_alice->client.supported()));
    }

    // Two kinds of trouble are kept apart. An envelope whose ciphertext is too long or empty is
    // dropped and the rest is kept, while a wrong type or a missing part anywhere spoils the whole
    // reply.
    void pollRepliesAreCheckedWhole_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kept"); // -1: no poll at all
        Json list = Json::array();
        for (int i = 0; i < 64; ++i)
            list.push_back(inbound(i));
        Json reply{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", list}};
        QTest::newRow("64 envelopes") << JsonCodec::encode(reply) << 64;
        // The same reply with one envelope more goes from 64 kept to none at all; it is not cut
        // down to 64.
        reply["envelopes"].push_back(inbound(64));
        QTest::newRow("65 envelopes") << JsonCodec::encode(reply) << -1;
        // The lengths are 4, 20000, 16384 and 0 characters. The first and third stay, which makes
        // 2 and shows that 16384 is still allowed.
        const Json longOne = Json::array({inbound(1), inbound(2, 20000), inbound(3, 16384), inbound(4, 0)});
        QTest::newRow("long and empty ciphertexts dropped")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", longOne}}) << 2;
        QTest::newRow("timestamp as text")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", "123"}, {"envelopes", Json::array()}}) << -1;
        Json grouped = inbound(1);
        grouped["groupId"] = 7;
        QTest::newRow("group id a number")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", Json::array({grouped})}}) << -1;
        QTest::newRow("element not an object")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", Json::array({inbound(1), 5})}}) << -1;
        Json broken = inbound(1);
        broken["source"] = "alice";
        QTest::newRow("unreadable envelope")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", Json::array({broken})}}) << -1;
        QTest::newRow("ok false") << QByteArray(R"({"ok":false,"serverTimestampMs":2000,"envelopes":[]})") << -1;
        QTest::newRow("no envelopes") << QByteArray(R"({"ok":true,"serverTimestampMs":2000})") << -1;
        QTest::newRow("a list") << QByteArray("[]") << -1;
    }
    void pollRepliesAreCheckedWhole()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, kept);
        // The path has to match what mailbox() gives for Bob, or the script would not be met by
        // his poll.
        script(QStringLiteral("/v1/ephemeral/mailboxes/mbx-4-bob/poll"), 200, body);
        const auto result = poll(*m_bob, QStringLiteral("alice"));
        // Any kept count from 0 up means that a poll result must exist; -1 means that there must
        // be none.
        QCOMPARE(result.has_value(), kept >= 0);
        if (result) {
            QCOMPARE(result->envelopes.size(), kept);
            QCOMPARE(result->serverTimestampMs, 2000);
        }
    }

    // The client does not take the relay's word for who is active. The first reply names devices 9
    // and 4, but Alice asked about 4, so 9 is dropped. One element that is not an object makes the
    // whole list count as empty, and a 204 without a body is no success for any of the three
    // calls.
    void targetsNameOnlyDevicesAsked()
    {
        script(QStringLiteral("/v1/ephemeral/targets"), 200,
               R"({"ok":true,"active":[{"userId":"bob","deviceId":9},{"userId":"bob","deviceId":4}]})");
        const auto active = await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address));
        QCOMPARE(active.size(), 1);
        QCOMPARE(active.first().deviceId, 4);
        script(QStringLiteral("/v1/ephemeral/targets"), 200, R"({"ok":true,"active":[{"userId":"bob","deviceId":4},"x"]})");
        QVERIFY(await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address)).isEmpty());
        script(QStringLiteral("/v1/ephemeral/targets"), 204, QByteArray());
        QVERIFY(await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address)).isEmpty());
        script(QStringLiteral("/v1/ephemeral/send"), 204, QByteArray());
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {}, {envelopeTo(m_bob->address)}, m_alice->address)));
        script(QStringLiteral("/v1/ephemeral/mailboxes/mbx-4-bob/poll"), 204, QByteArray());
        QVERIFY(!poll(*m_bob, QStringLiteral("alice")));
    }
};

namespace {

// Returns only when the namespace cannot be entered, and the caller then goes on outside it. On
// success the process is replaced and main begins anew in the second run.
void enterNamespace(int argc, char **argv)
{
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return;
    // The process number keeps runs at the same time from sharing one file.
    const QString hostsPath = QDir::temp().filePath(QStringLiteral("oskel-ephemeral-e2e-hosts-%1").arg(getpid()));
    QFile file(hostsPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Points the relay's host names at the loopback address, so the clients can use the real names
    // and the certificate fits.
    file.write("127.0.0.1 localhost relay.oskel.test www.oskel.test\n::1 localhost\n");
    file.close();
    // With sh -c, the first argument after the script becomes $0, here the hosts file, and the
    // rest become $@, here the program with its own arguments. The loopback device is down in a
    // new network namespace and has to be brought up. The mount stays within the new mount
    // namespace.
    const QByteArray enter = "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\"";
    // Tries the same steps with the command true first. After execvp there is no way back, so a
    // system that forbids namespaces must be noticed here, while the tests can still be skipped.
    // The single quotes keep $0 and $@ for the inner shell.
    const QByteArray probe = "unshare --net --mount -- /bin/sh -c '" + enter + "' '" + hostsPath.toLocal8Bit()
                             + "' true >/dev/null 2>&1";
    if (std::system(probe.constData()) != 0) {
        QFile::remove(hostsPath);
        qWarning("No network namespace can be made here: the ephemeral relay tests are skipped.");
        return;
    }
    // Both variables have to be set before execvp, which hands the current environment on.
    qputenv(kInside, "1");
    qputenv("OSKEL_EPHEMERAL_E2E_HOSTS", hostsPath.toLocal8Bit());
    std::vector<QByteArray> args{"unshare", "--net", "--mount", "--", "/bin/sh", "-c", enter, hostsPath.toLocal8Bit()};
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The pointers refer to the bytes held in args, so they are collected after the last argument
    // was added. The list must end with a null pointer.
    std::vector<char *> pointers;
    for (QByteArray &arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execvp("unshare", pointers.data());
    // Reached only if execvp failed. Without removing the mark, the tests would run in the
    // ordinary network instead of being skipped.
    qunsetenv(kInside);
    QFile::remove(hostsPath);
}

} // namespace

// Written out instead of using a Qt Test macro, because the switch into the namespace has to come
// before the application object exists and needs the untouched arguments.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty(kInside))
        enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestEphemeralRelay test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ephemeral_relay.moc"
