/*
 * Drives two ephemeral clients, alice's device 1 and bob's device 4, through leases, target
 * queries, sends and polls, and checks both the results and the requests the relay logged. The
 * relay, the helper and both devices are built once in initTestCase() and serve the whole run, so
 * init() has to clear leases, clock offset and log before each test. Expiry is reached by shifting
 * the relay's clock, not by waiting. The client reports refused, stale or malformed exchanges as a
 * false, empty or missing result, and the tests rely on that instead of catching failures.
 */
#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/platform_relay_identity_proof_provider.h"
#include "core/relay/http_relay_auth_api.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/relay_auth_service.h"

#include <QCoreApplication>
#include <QtTest>

using TestSupport::await;

// The ephemeral client against the relay stand-in over TLS, in a network
// namespace of its own (see main): two devices in this process, each with
// its own session, lease one conversation, ask for active targets, send and
// poll. Scripted replies stand for a relay that answers badly (see
// TestSupport::StandInHarness). Without root or unshare every test is skipped.
namespace {

// One device of one user with its own relay session.
struct Device
{
    // Each layer is built from earlier members: the service from key, store, api, identity and
    // proof, the transport from the service, the client from the transport. C++ initialises
    // members in the order of their declaration, whatever this list says, so a field must stay
    // below those it is built from. The bridge is shared by both devices and has to outlive them.
    Device(QString user, qint64 device, OskelBridge &bridge)
        : address{user, device}, identity(user, device), proof(bridge), service(key, store, api, identity, proof),
          transport(service), client(transport)
    {
    }
    // The mailbox the stand-in gives a device until registration exists.
    QString mailbox() const { return QStringLiteral("mbx-%1-%2").arg(address.deviceId).arg(address.userId); }

    OskelAddress address;
    TestSupport::SoftwareDeviceKey key;
    TestSupport::MemorySessionStore store;
    HttpRelayAuthApi api;
    TestSupport::FixedIdentity identity;
    PlatformRelayIdentityProofProvider proof;
    RelayAuthService service;
    OskelHttpTransport transport;
    OskelEphemeralClient client;
};

OskelOutboundEnvelope envelopeTo(const OskelAddress &address, QString ciphertext = QStringLiteral("AQID"))
{
    return OskelOutboundEnvelope{address, OskelCiphertext{QStringLiteral("whisper"), std::move(ciphertext)}};
}

Json inbound(int n, qsizetype ciphertextChars = 4)
{
    // One envelope in the form of a poll reply, numbered so that entries differ: inbound(3, 16384)
    // has id e3, time 1003 and 16384 characters of ciphertext. The length counts base64
    // characters, not decoded bytes.
    return Json{{"envelopeId", "e" + std::to_string(n)},
                {"source", Json{{"userId", "alice"}, {"deviceId", 1}}},
                {"ciphertext", Json{{"messageType", "whisper"}, {"ciphertextB64", std::string(size_t(ciphertextChars), 'A')}}},
                {"serverTimestampMs", 1000 + n}};
}

} // namespace

class TestEphemeralRelay : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    // The helper, the bridge and the devices build on one another in this order, and
    // cleanupTestCase() releases them in reverse.
    std::unique_ptr<TestSupport::TempHome> m_home;
    std::unique_ptr<DesktopOskelHelperClient> m_helper;
    std::unique_ptr<DesktopOskelHelperBridge> m_bridge;
    std::unique_ptr<Device> m_alice;
    std::unique_ptr<Device> m_bob;

    Json control(const QByteArray &method, const QString &path, const Json &body = Json::object())
    {
        return m_harness.control(method, path, body);
    }
    // The ephemeral requests logged since the last call.
    QStringList takeLog() { return m_harness.takeLog(QStringLiteral("/v1/ephemeral")); }
    // Replaces the relay's answer for one request to this path; after that the relay answers for
    // itself again. The body is passed on as raw text, so a test can send JSON of the wrong shape
    // or no body at all.
    void script(const QString &path, int status, const QByteArray &raw)
    {
        control("POST", QStringLiteral("/script"),
                Json{{"path", path.toStdString()}, {"status", status}, {"raw", raw.toStdString()}, {"times", 1}});
    }
    // Polls the device's own mailbox for one conversation, named by either a peer or a group. A
    // poll does more than fetch: it also takes the lease that makes the device an active target.
    // The empty callback means the request is never considered stale.
    std::optional<EphemeralPoll> poll(Device &device, std::optional<QString> peer, std::optional<QString> group = std::nullopt)
    {
        return await(device.client.poll(group, {}, device.mailbox(), peer));
    }

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
        STAND_IN_VERIFY(m_harness.startRelay());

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
        // Earlier tests move the relay's clock by up to 10001 ms, which would end new leases and
        // messages too early.
        m_harness.setClockOffset(0);
        // Leases left by an earlier test end.
        await(m_alice->client.closeLease(m_alice->mailbox()));
        await(m_bob->client.closeLease(m_bob->mailbox()));
        // Emptied last, so that the two lease closings above do not show up in the log a test
        // checks.
        takeLog();
    }
    void cleanupTestCase()
    {
        // QtTest calls this even when initTestCase() was skipped or failed, and the bridge may not
        // exist then.
        if (m_bridge)
            await(m_bridge->restartHelper());
        // The devices hold proof providers built on the bridge, and the bridge is built on the
        // helper client, so they go in this order.
        m_alice.reset();
        m_bob.reset();
        m_bridge.reset();
        m_helper.reset();
        m_harness.stopRelay();
    }

    void typingReachesOnlyLeasedDevices()
    {
        const OskelAddress bob4 = m_bob->address;
        // A device that never polls. It is asked about and sent to alongside device 4, to show
        // that only a lease makes a device active.
        const OskelAddress bob9{QStringLiteral("bob"), 9};
        // Nobody polls yet: nobody is active, and a send keeps nothing.
        QVERIFY(await(m_alice->client.activeTargets({bob4, bob9}, std::nullopt, {}, m_alice->address)).isEmpty());
        // Bob opens his conversation with Alice.
        auto first = poll(*m_bob, QStringLiteral("alice"));
        QVERIFY(first);
        QVERIFY(first->envelopes.isEmpty());
        // Device 9 comes first in the question this time, so an answer that simply took the first
        // device asked would fail.
        const auto active = await(m_alice->client.activeTargets({bob9, bob4}, std::nullopt, {}, m_alice->address));
        QCOMPARE(active.size(), 1);
        QCOMPARE(active.first().userId, QStringLiteral("bob"));
        QCOMPARE(active.first().deviceId, 4);
        // The group asks about another conversation.
        QVERIFY(await(m_alice->client.activeTargets({bob4}, QStringLiteral("g1"), {}, m_alice->address)).isEmpty());
        // The send succeeds although one of its two recipients has no lease.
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
        // Both times come from the relay's clock, so a message cannot be newer than the reply that
        // delivers it.
        QVERIFY(got.envelope.serverTimestampMs <= second->serverTimestampMs);
        // Another conversation of Bob's sees none of it.
        auto other = poll(*m_bob, QStringLiteral("carol"));
        QVERIFY(other && other->envelopes.isEmpty());
        // A message lives 8 s on the relay's clock.
        poll(*m_bob, QStringLiteral("alice"));
        // Polling does not use a message up: the one read above comes back here and is gone only
        // at 8001. Stopping at 7000 leaves 1000 ms for the time the steps since the send have
        // taken. The poll just before returns Bob to this conversation after the one with carol.
        m_harness.setClockOffset(7000);
        QCOMPARE(poll(*m_bob, QStringLiteral("alice"))->envelopes.size(), 1);
        m_harness.setClockOffset(8001);
        QVERIFY(poll(*m_bob, QStringLiteral("alice"))->envelopes.isEmpty());
        // Closing the lease ends Bob's activity at once.
        await(m_bob->client.closeLease(m_bob->mailbox()));
        QVERIFY(await(m_alice->client.activeTargets({bob4}, std::nullopt, {}, m_alice->address)).isEmpty());
        const QStringList log = takeLog();
        // The client hides failed requests behind empty results, so the log is what shows that
        // each request was accepted and verified.
        for (const QString &line : log)
            QVERIFY2(line.endsWith(QLatin1String(" 200 verified")), qPrintable(line));
        QVERIFY(log.contains(QStringLiteral("DELETE /v1/ephemeral/mailboxes/mbx-4-bob 200 verified")));
    }

    void leaseLastsTenSecondsAndGroupsStayApart()
    {
        const OskelAddress bob4 = m_bob->address;
        QVERIFY(poll(*m_bob, std::nullopt, QStringLiteral("g1")));
        // No group means the direct conversation. Bob's lease is for g1, so he is not active here,
        // though the next line finds him under g1.
        QVERIFY(await(m_alice->client.activeTargets({bob4}, std::nullopt, {}, m_alice->address)).isEmpty());
        QCOMPARE(await(m_alice->client.activeTargets({bob4}, QStringLiteral("g1"), {}, m_alice->address)).size(), 1);
        QVERIFY(await(m_alice->client.send(QStringLiteral("m2"), QStringLiteral("g1"), {}, {envelopeTo(bob4)}, m_alice->address)));
        const auto polled = poll(*m_bob, std::nullopt, QStringLiteral("g1"));
        QCOMPARE(polled->envelopes.size(), 1);
        QCOMPARE(polled->envelopes.first().groupId, std::optional<QString>(QStringLiteral("g1")));
        // The lease runs 10000 ms from the last poll, so this is one past its end. Another poll
        // before the check would renew it.
        m_harness.setClockOffset(10001);
        QVERIFY(await(m_alice->client.activeTargets({bob4}, QStringLiteral("g1"), {}, m_alice->address)).isEmpty());
    }

    void relayRefusesOtherDevicesMailboxesAndSources()
    {
        // Bob's session cannot lease Alice's mailbox nor send as Alice.
        QVERIFY(!await(m_bob->client.poll(std::nullopt, {}, m_alice->mailbox(), QStringLiteral("bob"))));
        // The session is Bob's but the source given is Alice's address.
        QVERIFY(!await(m_bob->client.send(QStringLiteral("m3"), std::nullopt, {}, {envelopeTo(m_alice->address)},
                                          m_alice->address)));
        // The two 403 lines show that the relay makes these refusals. The client sends both
        // requests without comparing mailbox or source with its session, and turns the status into
        // a missing or false result.
        QCOMPARE(takeLog(), (QStringList{"POST /v1/ephemeral/mailboxes/mbx-1-alice/poll 403 refused:not_own_mailbox",
                                         "POST /v1/ephemeral/send 403 refused:source"}));
    }

    void sendLimitsNeedNoRequest()
    {
        QList<OskelOutboundEnvelope> many;
        // The 33 recipients are all different, with device ids 1 to 33, so it is their number that
        // is refused and not a repeated or zero device.
        for (int i = 0; i < 33; ++i)
            many.append(envelopeTo(OskelAddress{QStringLiteral("bob"), i + 1}));
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {}, many, m_alice->address)));
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {}, {}, m_alice->address)));
        // One character more than the 16384 that pollRepliesAreCheckedWhole() still accepts in the
        // other direction.
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {},
                                            {envelopeTo(m_bob->address, QString(16385, QLatin1Char('A')))}, m_alice->address)));
        // The false results alone could also come from the relay. The empty log proves that the
        // client turned all three down itself.
        QVERIFY(takeLog().isEmpty());
    }

    void abandonedRequestsSendNothing()
    {
        // Stale before opening, and stale once opened: nothing reaches the relay.
        QVERIFY(!await(m_bob->client.poll(std::nullopt, [] { return false; }, m_bob->mailbox(), QStringLiteral("alice"))));
        // The callback answers true on the first question, as 1 < 2, and false on the second, as 2
        // < 2. The poll thus passes its first check and is given up at the next one, before the
        // request goes out.
        int asked = 0;
        QVERIFY(!await(m_bob->client.poll(std::nullopt, [&asked] { return ++asked < 2; }, m_bob->mailbox(), QStringLiteral("alice"))));
        QCOMPARE(asked, 2);
        QVERIFY(takeLog().isEmpty());
        // The lease was never opened.
        QVERIFY(await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address)).isEmpty());
    }

    void capabilitiesMustMatchExactly_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The client accepts only ok, version 1 as a number, noPush, ttlMs 8000 and leaseMs 10000.
        // The first three rows break one field each; the last one has a perfect body, so there the
        // status alone must decide.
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
        // initTestCase() has already had a true answer, so a false one here shows that the client
        // asks again and does not reuse it. The next call reaches the relay's real reply and must
        // be true, so a bad answer is not remembered either.
        QVERIFY(!await(m_alice->client.supported()));
        QVERIFY(await(m_alice->client.supported()));
    }

    void pollRepliesAreCheckedWhole_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kept"); // -1: no poll at all
        Json list = Json::array();
        for (int i = 0; i < 64; ++i)
            list.push_back(inbound(i));
        Json reply{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", list}};
        QTest::newRow("64 envelopes") << JsonCodec::encode(reply) << 64;
        // The first row is already encoded, so this changes only the second. One envelope above 64
        // voids the whole poll; the list is not cut down to the limit.
        reply["envelopes"].push_back(inbound(64));
        QTest::newRow("65 envelopes") << JsonCodec::encode(reply) << -1;
        // The ciphertext lengths are 4, 20000, 16384 and 0. The first and third are kept, which
        // makes 2. A bad length costs only that envelope, whereas a wrong type in the rows below
        // costs the whole reply.
        const Json longOne = Json::array({inbound(1), inbound(2, 20000), inbound(3, 16384), inbound(4, 0)});
        QTest::newRow("long and empty ciphertexts dropped")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", longOne}}) << 2;
        QTest::newRow("timestamp as text")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", "123"}, {"envelopes", Json::array()}}) << -1;
        Json grouped = inbound(1);
        grouped["groupId"] = 7;
        QTest::newRow("group id a number")
            << JsonCodec::encode(Json{{"ok", true}, {"serverTimestampMs", 2000}, {"envelopes", Json::array({grouped})}}) << -1;
        // The first element is valid and would be kept on its own, but it is lost with the broken
        // one beside it.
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
        script(QStringLiteral("/v1/ephemeral/mailboxes/mbx-4-bob/poll"), 200, body);
        const auto result = poll(*m_bob, QStringLiteral("alice"));
        // A kept count of -1 means that the poll gives no result, which is different from a result
        // with an empty list.
        QCOMPARE(result.has_value(), kept >= 0);
        if (result) {
            QCOMPARE(result->envelopes.size(), kept);
            QCOMPARE(result->serverTimestampMs, 2000);
        }
    }

    void targetsNameOnlyDevicesAsked()
    {
        script(QStringLiteral("/v1/ephemeral/targets"), 200,
               R"({"ok":true,"active":[{"userId":"bob","deviceId":9},{"userId":"bob","deviceId":4}]})");
        // The reply names device 9, which was not asked about, ahead of device 4. Only device 4
        // may come back, or the relay could add recipients of its own choosing.
        const auto active = await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address));
        QCOMPARE(active.size(), 1);
        QCOMPARE(active.first().deviceId, 4);
        script(QStringLiteral("/v1/ephemeral/targets"), 200, R"({"ok":true,"active":[{"userId":"bob","deviceId":4},"x"]})");
        // Device 4 is listed correctly, but the text element next to it voids the whole answer.
        QVERIFY(await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address)).isEmpty());
        // A 204 is a success status without a body. Targets, send and poll must each treat it as
        // no answer, since the ok field they look for is absent.
        script(QStringLiteral("/v1/ephemeral/targets"), 204, QByteArray());
        QVERIFY(await(m_alice->client.activeTargets({m_bob->address}, std::nullopt, {}, m_alice->address)).isEmpty());
        script(QStringLiteral("/v1/ephemeral/send"), 204, QByteArray());
        QVERIFY(!await(m_alice->client.send(QStringLiteral("m"), std::nullopt, {}, {envelopeTo(m_bob->address)}, m_alice->address)));
        script(QStringLiteral("/v1/ephemeral/mailboxes/mbx-4-bob/poll"), 204, QByteArray());
        QVERIFY(!poll(*m_bob, QStringLiteral("alice")));
    }
};

int main(int argc, char **argv)
{
    // This comes before the application object, so that sockets opened from here on belong to the
    // new network namespace. It is also why main is written out and not left to a QtTest macro.
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestEphemeralRelay test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ephemeral_relay.moc"
