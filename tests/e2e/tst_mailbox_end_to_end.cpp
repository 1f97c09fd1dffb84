#include "support/relay_profile_test.h"

#include <QCoreApplication>
#include <QtTest>

// Profiles exchanging messages through the relay stand-in over TLS, with the
// devtool, in a network namespace of its own (TestSupport::StandInHarness);
// without root or unshare every test is skipped.
class TestMailboxEndToEnd : public TestSupport::RelayProfileTest
{
    Q_OBJECT

private slots:
    // Two profiles exchange text through the relay with real engine
    // encryption: stored once, acknowledged, answered with a delivered
    // receipt; a message of a device not approved waits as a request.
    void twoUsersExchangeText()
    {
        TestSupport::DevtoolHome bob;
        const Json alice = TestSupport::registerIn(*m_home);
        const Json bobRegistration = TestSupport::registerIn(bob);
        QVERIFY(alice.is_object() && bobRegistration.is_object());
        const QString aliceId = JsonCodec::toQString(alice["userId"]);
        const QString bobId = JsonCodec::toQString(bobRegistration["userId"]);

        // Bob first hears from Alice before he approved her: a request.
        const auto [aliceApproves, aliceChat] = devtool({QStringLiteral("contact-approve"), bobId, QStringLiteral("Bob")});
        QVERIFY2(aliceApproves == 0, JsonCodec::encode(aliceChat).constData());
        const QString chatAtAlice = JsonCodec::toQString(aliceChat["chatId"]);
        const auto [posted, first] = devtool({QStringLiteral("send"), chatAtAlice, QStringLiteral("hello from alice")});
        QVERIFY2(posted == 0, JsonCodec::encode(first).constData());
        QCOMPARE(first["result"], Json("sent"));
        QCOMPARE(first["status"], Json("Sent"));
        const auto [synced, waiting] = bob.run({QStringLiteral("sync")});
        QVERIFY2(synced == 0, JsonCodec::encode(waiting).constData());
        QCOMPARE(waiting["received"], Json::array());
        QCOMPARE(waiting["result"]["envelopesSeen"], Json(1));
        const auto [listed, requests] = bob.run({QStringLiteral("requests")});
        QCOMPARE(listed, 0);
        QCOMPARE(requests["requests"].size(), size_t(1));
        QCOMPARE(requests["requests"][0]["sender"]["userId"], alice["userId"]);
        QCOMPARE(requests["requests"][0]["envelopeCount"], Json(1));
        // Staged and acknowledged: the relay holds nothing for Bob.
        QCOMPARE(bob.run({QStringLiteral("mailbox-fetch")}).second["page"]["envelopes"], Json::array());
        m_harness.takeLog();

        // Bob approves Alice: the next sync stores the staged message from
        // the request store, without a relay acknowledgement.
        const auto [bobApproves, bobChat] = bob.run({QStringLiteral("contact-approve"), aliceId, QStringLiteral("Alice")});
        QVERIFY2(bobApproves == 0, JsonCodec::encode(bobChat).constData());
        const QString chatAtBob = JsonCodec::toQString(bobChat["chatId"]);
        m_harness.takeLog();
        const auto [accepted, stored] = bob.run({QStringLiteral("sync")});
        QVERIFY2(accepted == 0, JsonCodec::encode(stored).constData());
        QCOMPARE(stored["received"].size(), size_t(1));
        QCOMPARE(stored["received"][0]["body"], Json("hello from alice"));
        QCOMPARE(stored["received"][0]["chatId"], Json(chatAtBob.toStdString()));
        for (const QString &line : m_harness.takeLog())
            QVERIFY2(!line.contains(QLatin1String("/ack")), qPrintable(line));
        QCOMPARE(bob.run({QStringLiteral("requests")}).second["requests"], Json::array());

        // Now approved both ways: Alice's next message is stored, acknowledged
        // and answered with a delivered receipt.
        const auto [postedAgain, second] = devtool({QStringLiteral("send"), chatAtAlice, QStringLiteral("hello again")});
        QVERIFY2(postedAgain == 0, JsonCodec::encode(second).constData());
        QCOMPARE(second["result"], Json("sent"));
        const auto [syncedAgain, delivered] = bob.run({QStringLiteral("sync")});
        QVERIFY2(syncedAgain == 0, JsonCodec::encode(delivered).constData());
        QCOMPARE(delivered["received"].size(), size_t(1));
        QCOMPARE(delivered["result"]["completed"], Json(true));
        QCOMPARE(delivered["result"]["failureKind"], Json("none"));
        bool acked = false;
        bool receipted = false;
        for (const QString &line : m_harness.takeLog()) {
            acked = acked || (line.contains(QLatin1String("/ack")) && line.contains(QLatin1String(" 200 ")));
            receipted = receipted || (line.contains(QLatin1String("/v1/messages/send")) && line.contains(QLatin1String(" 200 ")));
        }
        QVERIFY(acked);
        QVERIFY(receipted);
        // A second sync stores nothing.
        const auto [idle, nothing] = bob.run({QStringLiteral("sync")});
        QCOMPARE(idle, 0);
        QCOMPARE(nothing["received"], Json::array());
        QCOMPARE(nothing["result"]["envelopesSeen"], Json(0));
        // Alice's sync takes the receipt: her message is delivered.
        const auto [aliceSyncs, receipt] = devtool({QStringLiteral("sync")});
        QVERIFY2(aliceSyncs == 0, JsonCodec::encode(receipt).constData());
        QCOMPARE(receipt["received"], Json::array());
        bool deliveredMark = false;
        for (const Json &message : devtool({QStringLiteral("messages"), chatAtAlice}).second) {
            if (message["id"] == second["messageId"])
                deliveredMark = message.contains("deliveredAt");
        }
        QVERIFY(deliveredMark);
        // Bob holds one copy of each.
        const Json atBob = bob.run({QStringLiteral("messages"), chatAtBob}).second;
        QCOMPARE(atBob.size(), size_t(2));
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestMailboxEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailbox_end_to_end.moc"
