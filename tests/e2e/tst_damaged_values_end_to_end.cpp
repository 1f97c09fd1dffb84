#include "core/bytes.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/store/set_aside.h"
#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QtTest>

// A damaged value in one of the stores the message pipeline reads, in a
// profile that has exchanged messages before: the profile still starts,
// sends and receives through the relay stand-in, and the damaged value is
// kept aside under its side key, byte for byte. Runs in a network namespace
// of its own (TestSupport::StandInHarness); without root or unshare every
// test is skipped.
class TestDamagedValuesEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    std::unique_ptr<TestSupport::DevtoolHome> m_alice;
    std::unique_ptr<TestSupport::DevtoolHome> m_bob;
    Json m_aliceAddress;
    QString m_chatAtAlice;
    QString m_chatAtBob;
    int m_round = 0;

    // Runs the devtool in `profile`: its output, or an empty object after a
    // failure (which is logged).
    static Json ok(const TestSupport::DevtoolHome &profile, const QStringList &args, const QByteArray &input = {})
    {
        const auto [code, out] = profile.run(args, input);
        if (code != 0 || !out.is_object()) {
            qWarning("%s: %s", qPrintable(args.join(QLatin1Char(' '))), JsonCodec::encode(out).constData());
            return Json::object();
        }
        return out;
    }
    // A member of a devtool output; null when it has none.
    static Json member(const Json &out, const char *name) { return out.is_object() ? out.value(name, Json()) : Json(); }

    // The stored form of `plaintext` sealed in Bob's profile under another
    // context than the store's own: an integrity record or a history text.
    QString sealedElsewhere(const QString &purpose, const QString &context, const QByteArray &plaintext)
    {
        const Json sealed = member(ok(*m_bob, {QStringLiteral("seal"), purpose, context}, plaintext), "envelopeB64");
        const QString envelope = sealed.is_string() ? JsonCodec::toQString(sealed) : QString();
        if (purpose == QLatin1String("history"))
            return QStringLiteral("oskel-sealed:1:") + envelope;
        Json record = Json::object();
        record["version"] = 2;
        record["sealed"] = JsonCodec::str(envelope);
        return JsonCodec::encodeToString(record);
    }

    // One message each way: Bob sends, Alice receives; Alice sends, Bob
    // receives through a mailbox pass.
    void exchange()
    {
        const QString toAlice = QStringLiteral("to alice %1").arg(++m_round);
        QCOMPARE(member(ok(*m_bob, {QStringLiteral("send"), m_chatAtBob, toAlice}), "result"), Json("sent"));
        const Json atAlice = member(ok(*m_alice, {QStringLiteral("sync")}), "received");
        QCOMPARE(atAlice.size(), size_t(1));
        QCOMPARE(member(atAlice[0], "body"), Json(toAlice.toStdString()));

        const QString toBob = QStringLiteral("to bob %1").arg(m_round);
        QCOMPARE(member(ok(*m_alice, {QStringLiteral("send"), m_chatAtAlice, toBob}), "result"), Json("sent"));
        const Json atBob = ok(*m_bob, {QStringLiteral("sync")});
        QCOMPARE(member(member(atBob, "result"), "completed"), Json(true));
        const Json received = member(atBob, "received");
        QCOMPARE(received.size(), size_t(1));
        QCOMPARE(member(received[0], "body"), Json(toBob.toStdString()));
    }

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
        STAND_IN_VERIFY(m_harness.startRelay());
        m_alice = std::make_unique<TestSupport::DevtoolHome>();
        m_bob = std::make_unique<TestSupport::DevtoolHome>();
        const Json alice = TestSupport::registerIn(*m_alice);
        const Json bob = TestSupport::registerIn(*m_bob);
        QVERIFY(alice.is_object() && bob.is_object());
        m_aliceAddress = TestSupport::addressOf(alice);
        const Json chatAtAlice = member(ok(*m_alice, {QStringLiteral("contact-approve"), JsonCodec::toQString(bob["userId"]), QStringLiteral("Bob")}), "chatId");
        const Json chatAtBob = member(ok(*m_bob, {QStringLiteral("contact-approve"), JsonCodec::toQString(alice["userId"]), QStringLiteral("Alice")}), "chatId");
        QVERIFY(chatAtAlice.is_string() && chatAtBob.is_string());
        m_chatAtAlice = JsonCodec::toQString(chatAtAlice);
        m_chatAtBob = JsonCodec::toQString(chatAtBob);
        QVERIFY(!m_chatAtAlice.isEmpty() && !m_chatAtBob.isEmpty());
        // Every store has written its value once.
        exchange();
    }
    void cleanupTestCase()
    {
        m_harness.stopRelay();
    }

    void damagedValueIsSetAsideAndMessagesFlow_data()
    {
        QTest::addColumn<QString>("storage"); // "prefs" or "secure"
        QTest::addColumn<QString>("key");     // "device approval": Alice's device approval at Bob
        QTest::addColumn<QString>("sealAs");  // "", or "<purpose> <another context>" to seal `value` under
        QTest::addColumn<QByteArray>("value"); // the JSON of the preference, or the text in secure storage

        const QByteArray queue = "[{\"chatId\":\"c\",\"messageId\":\"m\",\"retryCount\":0}]";
        QTest::newRow("outbox queue, garbage envelope") << "prefs" << "am_outbox_queue_v1" << "" << QByteArray("\"oskel-sealed:1:AAAA\"");
        QTest::newRow("outbox queue, sealed under another key") << "prefs" << "am_outbox_queue_v1" << "history am_messages_v1" << queue;
        QTest::newRow("outbox queue, plain object") << "prefs" << "am_outbox_queue_v1" << "" << JsonCodec::encode(JsonCodec::str(QStringLiteral("{\"chatId\":\"c\"}")));
        QTest::newRow("outbox queue, a number") << "prefs" << "am_outbox_queue_v1" << "" << QByteArray("42");

        const QByteArray peers = "{\"x\":{\"userId\":\"x\",\"deviceId\":1}}";
        QTest::newRow("peer addresses, garbage") << "prefs" << "oskel_peer_addresses_v1" << "" << QByteArray("\"{bob\"");
        QTest::newRow("peer addresses, sealed under another key") << "prefs" << "oskel_peer_addresses_v1" << "integrity am_other_v1" << peers;
        QTest::newRow("peer addresses, plain map") << "prefs" << "oskel_peer_addresses_v1" << "" << JsonCodec::encode(JsonCodec::str(QString::fromLatin1(peers)));
        QTest::newRow("peer addresses, a number") << "prefs" << "oskel_peer_addresses_v1" << "" << QByteArray("42");

        QTest::newRow("replay guard, garbage") << "prefs" << "am_replay_guard_v1" << "" << QByteArray("\"{\"");
        QTest::newRow("replay guard, sealed under another key") << "prefs" << "am_replay_guard_v1" << "integrity am_other_v1" << QByteArray("{\"version\":2,\"entries\":{}}");
        QTest::newRow("replay guard, sealed of another shape") << "prefs" << "am_replay_guard_v1" << "integrity am_replay_guard_v1" << QByteArray("{\"version\":3,\"entries\":[]}");
        QTest::newRow("replay guard, a number") << "prefs" << "am_replay_guard_v1" << "" << QByteArray("42");

        QTest::newRow("device approval, garbage") << "secure" << "device approval" << "" << QByteArray("{\"userId\":");
        QTest::newRow("device approval, a list") << "secure" << "device approval" << "" << QByteArray("[1,2]");
        QTest::newRow("device approval, of another device") << "secure" << "device approval" << "" << QByteArray("{\"userId\":\"zed\",\"deviceId\":9}");

        QTest::newRow("typing switch, text") << "prefs" << "am_typing_indicators_v1" << "" << QByteArray("\"yes\"");
        QTest::newRow("backup reminder frequency, unknown") << "prefs" << "am_backup_reminder_frequency_v1" << "" << QByteArray("\"Weekly\"");
        QTest::newRow("backup reminder status, garbage") << "prefs" << "am_backup_reminder_device_v1" << "" << QByteArray("\"{nope\"");
    }
    void damagedValueIsSetAsideAndMessagesFlow()
    {
        QFETCH(QString, storage);
        QFETCH(QString, key);
        QFETCH(QString, sealAs);
        QFETCH(QByteArray, value);
        if (key == QLatin1String("device approval"))
            key = OskelLocalTrust::device(JsonCodec::toQString(m_aliceAddress["userId"]), m_aliceAddress["deviceId"].get<qint64>());
        Json stored = storage == QLatin1String("prefs") ? JsonCodec::decode(value) : Json();
        if (!sealAs.isEmpty())
            stored = JsonCodec::str(sealedElsewhere(sealAs.section(QLatin1Char(' '), 0, 0), sealAs.section(QLatin1Char(' '), 1), value));

        QString side;
        if (storage == QLatin1String("prefs")) {
            QCOMPARE(member(ok(*m_bob, {QStringLiteral("prefs-set"), key, JsonCodec::encodeToString(stored)}), "saved"), Json(true));
            const std::optional<PreferenceValue> preference = OskelNonRoamingPreferencesStore::valueFromJson(stored);
            QVERIFY(preference);
            side = SetAside::sideKey(key, SetAside::bytesOf(*preference));
        } else {
            QCOMPARE(ok(*m_bob, {QStringLiteral("secure-set"), key, QString::fromUtf8(value)}), Json::object());
            side = SetAside::sideKey(key, value);
        }

        exchange();

        // Kept aside verbatim, listed once; its own key no longer holds it.
        if (storage == QLatin1String("prefs")) {
            QCOMPARE(member(ok(*m_bob, {QStringLiteral("prefs-get"), side}), "value"), stored);
            QVERIFY(member(ok(*m_bob, {QStringLiteral("prefs-get"), key}), "value") != stored);
        } else {
            QCOMPARE(member(ok(*m_bob, {QStringLiteral("secure-get"), side}), "value"), Json(value.toStdString()));
            QCOMPARE(member(ok(*m_bob, {QStringLiteral("secure-get"), key}), "value"), Json());
        }
        const Json recovered = member(ok(*m_bob, {QStringLiteral("recovered-values")}), "values");
        int listed = 0;
        for (const Json &copy : recovered)
            listed += member(copy, "setAsideAs") == Json(side.toStdString()) && member(copy, "key") == Json(key.toStdString());
        QVERIFY2(listed == 1, JsonCodec::encode(recovered).constData());

        // The next start finds nothing more to set aside, and messages still flow.
        exchange();
        QCOMPARE(member(ok(*m_bob, {QStringLiteral("recovered-values")}), "values"), recovered);
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    // Every row syncs both profiles, and each sync starts the profile photo
    // exchange: the rows together take longer than a function may by default.
    qputenv("QTEST_FUNCTION_TIMEOUT", "880000");
    QCoreApplication app(argc, argv);
    TestDamagedValuesEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_damaged_values_end_to_end.moc"
