/*
 * Runs whole conversations between three profiles, one for Alice and two for Bob, and checks who
 * receives what and which trust records exist afterwards. Each test registers the profiles first,
 * then approves contacts, then sends and syncs; an approval covers the devices registered at that
 * moment, so the order of registering and approving decides the outcome. Ids found while
 * registering are kept in members for the later steps. Profiles and relay are started anew for
 * each test.
 */
#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include "core/oskel/oskel_local_trust.h"
#include "features/identity/local_identity.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

// Two devices of one user (two profiles registered under one user id) and a
// peer, through the relay stand-in over TLS with real engine encryption, in
// a network namespace of its own (TestSupport::StandInHarness); without root
// or unshare every test is skipped.
namespace {

QString idOf(const Json &registration)
{
    return JsonCodec::toQString(registration["userId"]);
}

// Registers `device` as another device of the user `userId`.
Json registerAs(const TestSupport::DevtoolHome &device, const QString &userId)
{
    // The user id has to be saved before registering, because the registration is meant to take it
    // over instead of getting a new one. The preference value is passed as encoded JSON, so the id
    // goes in as a quoted string.
    const auto [code, out] = device.run(
        {QStringLiteral("prefs-set"), LocalIdentityKeys::userId(), QString::fromUtf8(JsonCodec::encode(JsonCodec::str(userId)))});
    // A null value marks the failure; callers find it with is_object().
    if (code != 0 || out["saved"] != Json(true))
        return Json();
    return TestSupport::registerIn(device);
}

// Names of the entries in the profile's secure storage, compared below with the keys that
// OskelLocalTrust builds.
QStringList secureKeys(const TestSupport::DevtoolHome &profile)
{
    const Json listed = profile.run({QStringLiteral("secure-keys")}).second;
    QStringList keys;
    for (const Json &key : listed["keys"])
        keys << JsonCodec::toQString(key);
    return keys;
}

// Keeps the order and any repeats, so comparing with a one-element list also proves that nothing
// else arrived.
QStringList bodies(const Json &received)
{
    QStringList out;
    for (const Json &message : received)
        out << JsonCodec::toQString(message["body"]);
    return out;
}

} // namespace

// Each device is a DevtoolHome of its own, held by pointer so that init() can replace it between
// tests. The helpers report failure through empty or zero values, which the tests check, since a
// QVERIFY inside a helper would return from that helper alone.
class TestTwoDevicesEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    std::unique_ptr<TestSupport::DevtoolHome> m_alice;
    std::unique_ptr<TestSupport::DevtoolHome> m_bobFirst;
    std::unique_ptr<TestSupport::DevtoolHome> m_bobSecond;
    QString m_aliceId;
    QString m_bobId;
    // Set by registerAliceAndBob() and compared with the second device's id to tell the two apart.
    qint64 m_bobFirstDevice = 0;

    // Alice and the first device of Bob, registered.
    bool registerAliceAndBob()
    {
        const Json alice = TestSupport::registerIn(*m_alice);
        const Json bob = TestSupport::registerIn(*m_bobFirst);
        // Both results are checked before any member is set, so a failed registration leaves the
        // ids as they were.
        if (!alice.is_object() || !bob.is_object())
            return false;
        m_aliceId = idOf(alice);
        m_bobId = idOf(bob);
        m_bobFirstDevice = bob["deviceId"].get<qint64>();
        return true;
    }
    // Bob's second device, registered under his user id; its device id.
    qint64 registerBobsSecondDevice()
    {
        // Needs m_bobId, so registerAliceAndBob() has to come first.
        const Json second = registerAs(*m_bobSecond, m_bobId);
        // Zero stands for failure, including a registration that came back under another user id;
        // the tests therefore ask for an id above zero.
        if (!second.is_object() || idOf(second) != m_bobId)
            return 0;
        return second["deviceId"].get<qint64>();
    }
    // `contact-approve`: the direct chat and the devices approved.
    std::pair<QString, Json> approve(const TestSupport::DevtoolHome &profile, const QString &userId, const QString &name)
    {
        const auto [code, out] = profile.run({QStringLiteral("contact-approve"), userId, name});
        if (code != 0) {
            // Prints the tool's own error, as the caller sees no more than an empty chat id.
            qWarning("%s", JsonCodec::encode(out).constData());
            return {};
        }
        return {JsonCodec::toQString(out["chatId"]), out["devices"]};
    }
    // A failed sync is logged and its output still returned, so the test fails at its own
    // comparison with the reason printed above it.
    Json sync(const TestSupport::DevtoolHome &profile)
    {
        const auto [code, out] = profile.run({QStringLiteral("sync")});
        if (code != 0)
            qWarning("%s", JsonCodec::encode(out).constData());
        return out;
    }
    // The exit code is dropped; callers judge the send by "result", and one test also uses
    // "messageId".
    Json send(const TestSupport::DevtoolHome &profile, const QString &chatId, const QString &text)
    {
        return profile.run({QStringLiteral("send"), chatId, text}).second;
    }

private slots:
    // Qt Test calls this once before the tests, and a skip or failure raised here keeps all of
    // them from running.
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    // Called before each test: new profiles and a started relay keep registrations and approvals
    // of one test out of the next.
    void init()
    {
        m_alice = std::make_unique<TestSupport::DevtoolHome>();
        m_bobFirst = std::make_unique<TestSupport::DevtoolHome>();
        m_bobSecond = std::make_unique<TestSupport::DevtoolHome>();
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    // Also runs after a failed test. The relay stops before the profiles are destroyed.
    void cleanup()
    {
        m_harness.stopRelay();
        m_alice.reset();
        m_bobFirst.reset();
        m_bobSecond.reset();
    }

    // A message to Bob reaches each of his devices that approved Alice, as
    // one envelope per device in one send.
    void bothDevicesReceive()
    {
        QVERIFY(registerAliceAndBob());
        // Bob's second device is registered before Alice approves him, so her single approval
        // takes in both devices.
        const qint64 secondDevice = registerBobsSecondDevice();
        QVERIFY(secondDevice > 0);
        QVERIFY(secondDevice != m_bobFirstDevice);

        const auto [chatAtAlice, approved] = approve(*m_alice, m_bobId, QStringLiteral("Bob"));
        // The directory lists them by device id.
        QCOMPARE(approved, (Json{std::min(m_bobFirstDevice, secondDevice), std::max(m_bobFirstDevice, secondDevice)}));
        // Trust is kept per profile, so each of Bob's devices has to approve Alice for itself and
        // gets its own chat id.
        const QString chatAtFirst = approve(*m_bobFirst, m_aliceId, QStringLiteral("Alice")).first;
        const QString chatAtSecond = approve(*m_bobSecond, m_aliceId, QStringLiteral("Alice")).first;
        QVERIFY(!chatAtFirst.isEmpty() && !chatAtSecond.isEmpty());
        // Takes out what registering and approving logged, so that the count below covers the send
        // alone.
        m_harness.takeLog();

        const Json sent = send(*m_alice, chatAtAlice, QStringLiteral("hello bob"));
        QCOMPARE(sent["result"], Json("sent"));
        const QStringList sends = m_harness.takeLog(QStringLiteral("/v1/messages/send"));
        // One request although two devices are addressed: the envelopes travel together.
        QCOMPARE(sends.size(), 1);
        // The spaces around 200 keep the digits from matching inside a longer number.
        QVERIFY2(sends.first().contains(QLatin1String(" 200 ")), qPrintable(sends.first()));

        for (const auto &[device, chatId] : {std::pair{m_bobFirst.get(), chatAtFirst}, std::pair{m_bobSecond.get(), chatAtSecond}}) {
            const Json received = sync(*device)["received"];
            QCOMPARE(bodies(received), QStringList{QStringLiteral("hello bob")});
            // The message has to land in the chat this device opened when it approved Alice.
            QCOMPARE(received[0]["chatId"], JsonCodec::str(chatId));
            QCOMPARE(received[0]["senderId"], JsonCodec::str(m_aliceId));
            // A second sync brings nothing, so the message is delivered once to each device.
            QCOMPARE(sync(*device)["received"], Json::array());
        }
    }

    // What Bob sends from one device reaches Alice and, as his own message
    // in his chat with her, his other device.
    void sentCopyReachesTheOtherDevice()
    {
        QVERIFY(registerAliceAndBob());
        QVERIFY(registerBobsSecondDevice() > 0);
        QVERIFY(!approve(*m_alice, m_bobId, QStringLiteral("Bob")).first.isEmpty());
        const QString chatAtFirst = approve(*m_bobFirst, m_aliceId, QStringLiteral("Alice")).first;
        const QString chatAtSecond = approve(*m_bobSecond, m_aliceId, QStringLiteral("Alice")).first;
        QVERIFY(!chatAtFirst.isEmpty() && !chatAtSecond.isEmpty());
        // Bob's devices confirmed each other's safety numbers.
        for (const TestSupport::DevtoolHome *device : {m_bobFirst.get(), m_bobSecond.get()}) {
            // Bob verifies his own user id here, which works on his devices and not on Alice's.
            // Both are registered by now, so each can find the other.
            const auto [code, out] = device->run({QStringLiteral("contact-verify"), m_bobId});
            QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        }

        const Json sent = send(*m_bobFirst, chatAtFirst, QStringLiteral("from the first device"));
        QCOMPARE(sent["result"], Json("sent"));

        const Json atAlice = sync(*m_alice)["received"];
        QCOMPARE(bodies(atAlice), QStringList{QStringLiteral("from the first device")});
        QCOMPARE(atAlice[0]["senderId"], JsonCodec::str(m_bobId));

        const Json copy = sync(*m_bobSecond)["received"];
        QCOMPARE(bodies(copy), QStringList{QStringLiteral("from the first device")});
        // The copy belongs to the second device's chat with Alice, yet its sender is Bob himself.
        QCOMPARE(copy[0]["chatId"], JsonCodec::str(chatAtSecond));
        QCOMPARE(copy[0]["senderId"], JsonCodec::str(m_bobId));
        // The copy carries the id that the first device reported for its send, which ties the two
        // together as one message.
        QCOMPARE(copy[0]["protocolMessageId"], sent["messageId"]);
        // The sending device keeps its one copy.
        QCOMPARE(m_bobFirst->run({QStringLiteral("messages"), chatAtFirst}).second.size(), size_t(1));
    }

    // Alice approved and verified Bob's first device before his second one
    // was registered: the second has neither record, gets nothing she sends,
    // and what it sends her waits as a message request.
    void trustOfOneDeviceStaysWithIt()
    {
        QVERIFY(registerAliceAndBob());
        // Only the first device is registered at this point, so the approval and the verification
        // below each return that one id.
        const auto [chatAtAlice, approved] = approve(*m_alice, m_bobId, QStringLiteral("Bob"));
        QCOMPARE(approved, (Json{m_bobFirstDevice}));
        const auto [verified, verifiedOut] = m_alice->run({QStringLiteral("contact-verify"), m_bobId});
        QVERIFY2(verified == 0, JsonCodec::encode(verifiedOut).constData());
        QCOMPARE(verifiedOut["devices"], (Json{m_bobFirstDevice}));
        QVERIFY(!approve(*m_bobFirst, m_aliceId, QStringLiteral("Alice")).first.isEmpty());
        // Registered only after Alice approved and verified Bob; moving this up would bring the
        // second device into her approval and defeat the test.
        const qint64 secondDevice = registerBobsSecondDevice();
        QVERIFY(secondDevice > 0);
        const QString chatAtSecond = approve(*m_bobSecond, m_aliceId, QStringLiteral("Alice")).first;
        QVERIFY(!chatAtSecond.isEmpty());

        // Approving and verifying left Alice a device record and a direct record for the first
        // device. Both must be absent for the second, although the user id is the same.
        const QStringList keys = secureKeys(*m_alice);
        QVERIFY(keys.contains(OskelLocalTrust::device(m_bobId, m_bobFirstDevice)));
        QVERIFY(keys.contains(OskelLocalTrust::direct(m_bobId, m_bobFirstDevice)));
        QVERIFY(!keys.contains(OskelLocalTrust::device(m_bobId, secondDevice)));
        QVERIFY(!keys.contains(OskelLocalTrust::direct(m_bobId, secondDevice)));

        QCOMPARE(send(*m_alice, chatAtAlice, QStringLiteral("to the first device"))["result"], Json("sent"));
        QCOMPARE(bodies(sync(*m_bobFirst)["received"]), QStringList{QStringLiteral("to the first device")});
        const Json atSecond = sync(*m_bobSecond);
        QCOMPARE(atSecond["received"], Json::array());
        // Zero envelopes seen means that nothing was addressed to this device, which is stronger
        // than a message that arrived and was dropped.
        QCOMPARE(atSecond["result"]["envelopesSeen"], Json(0));

        // The second device approved Alice itself, so its send succeeds; what happens next depends
        // on her side.
        QCOMPARE(send(*m_bobSecond, chatAtSecond, QStringLiteral("from the second device"))["result"], Json("sent"));
        QCOMPARE(sync(*m_alice)["received"], Json::array());
        const Json requests = m_alice->run({QStringLiteral("requests")}).second["requests"];
        QCOMPARE(requests.size(), size_t(1));
        // The request names the device as well as the user, so it can be told from a message of
        // the approved first device.
        QCOMPARE(requests[0]["sender"], (Json{{"userId", JsonCodec::str(m_bobId)}, {"deviceId", secondDevice}}));
        // Two records in all, the device approval and the direct grant of the first device:
        // receiving the request has added no trust.
        QCOMPARE(secureKeys(*m_alice).filter(QRegularExpression(QStringLiteral("^oskel_local_(device_approval|direct_grant)"))).size(), 2);
    }
};

// Written out in place of a Qt Test main macro because the process has to enter its network
// namespace first, before the application object is created.
int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestTwoDevicesEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_two_devices_end_to_end.moc"
