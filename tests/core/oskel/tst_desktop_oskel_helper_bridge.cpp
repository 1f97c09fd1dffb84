/*
 * Runs the bridge over its client against a scripted helper process and checks both directions:
 * the JSON arguments that go out and what the bridge makes of the replies, a value or an error
 * with a code. A test scripts its replies, awaits a bridge call and then reads the recorded
 * requests back from the fixture. The last test follows the state generation counter, first right
 * after an operation is sent and again once it has ended. Client and bridge persist across test
 * functions, so the helper process is ended after each one.
 */
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/helper_test_support.h"
#include "support/test_support.h"

#include <csignal>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

// What failureOf answers when the bridge call succeeds.
OskelBridgeError noBridgeFailure()
{
    // No expected code equals no_error, so a call that should have failed but did not shows up as
    // a code mismatch.
    return OskelBridgeError(QStringLiteral("no_error"));
}

// The two addresses differ in both user and device, so swapping local and remote would show in the
// encoded arguments.
const OskelAddress kLocal{QStringLiteral("alice"), 1};
const OskelAddress kPeer{QStringLiteral("bob"), 2};

} // namespace

// The bridge's requests and its reading of replies, against the scripted
// fake helper.
class TstDesktopOskelHelperBridge : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHelperFixture> m_helper;
    // The order of declaration counts: m_bridge is initialised with m_client, and both are
    // destroyed before the fixture.
    DesktopOskelHelperClient m_client;
    DesktopOskelHelperBridge m_bridge{m_client};

    void script(const char *method, Json replies) { m_helper->setScript(Json{{method, std::move(replies)}}); }

private slots:
    void init() { m_helper = std::make_unique<FakeHelperFixture>(); }
    void cleanup()
    {
        // A running helper would be reused by the next test, which has a new fixture; it is
        // therefore ended while its own fixture still exists.
        await(m_bridge.restartHelper());
        m_helper.reset();
    }

    void requestsCarryTheDeclaredArguments()
    {
        // The echoed request is no upload: its reading fails, the request is what counts.
        QVERIFY_THROWS_EXCEPTION(OskelTypeError, await(m_bridge.generatePreKeyUpload(QStringLiteral("alice"), 1, 50)));
        // The comparison is on encoded text, so the order of the members counts as well as their
        // values.
        QCOMPARE(JsonCodec::encode(m_helper->requests().last()["args"]),
                 QByteArray(R"({"userId":"alice","deviceId":1,"oneTimePreKeyCount":50})"));
        await(m_bridge.requireRemoteIdentity(kLocal, kPeer, QStringLiteral("BQ==")));
        QCOMPARE(JsonCodec::encode(m_helper->requests().last()["args"]),
                 QByteArray(R"({"localAddress":{"userId":"alice","deviceId":1},"remoteAddress":{"userId":"bob","deviceId":2},"identityPublicKeyB64":"BQ=="})"));
        // A single storageCapabilities handshake shows that both calls went to the same helper,
        // and that the unreadable upload was not requested again.
        QCOMPARE(m_helper->methods(), (QStringList{"storageCapabilities", "generatePreKeyUpload", "requireRemoteIdentity"}));
    }

    void decryptResultValues_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QList<qint64>>("values");
        // Text is parsed as a number and reals lose their fraction towards zero: 33.9 gives 33 and
        // -1.5 gives -1, not -2. Negative values are passed through.
        QTest::newRow("numbers, text and reals") << QByteArray(R"({"result":[104,"105",33.9,-1.5]})") << "" << QList<qint64>{104, 105, 33, -1};
        // One bad element fails the whole call; the valid 104 before it is not returned.
        QTest::newRow("a boolean value") << QByteArray(R"({"result":[104,true]})") << "oskel_invalid_argument" << QList<qint64>{};
        QTest::newRow("text that is no number") << QByteArray(R"({"result":["1a"]})") << "oskel_invalid_argument" << QList<qint64>{};
        QTest::newRow("no result") << QByteArray(R"({"noResult":true})") << "oskel_null_plaintext" << QList<qint64>{};
        QTest::newRow("object result") << QByteArray(R"({"result":{}})") << "oskel_null_plaintext" << QList<qint64>{};
    }
    void decryptResultValues()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, code);
        QFETCH(QList<qint64>, values);
        script("decrypt", Json::array({JsonCodec::decode(reply)}));
        const OskelInboundEnvelope envelope{QStringLiteral("e"), kPeer, {QStringLiteral("whisper"), QStringLiteral("AQ==")}, 5};
        if (code.isEmpty()) {
            QCOMPARE(await(m_bridge.decrypt(kLocal, envelope)), values);
        } else {
            QCOMPARE(failureOf(m_bridge.decrypt(kLocal, envelope), noBridgeFailure()).bridgeCode(), code);
        }
        const Json args = m_helper->requests().last()["args"];
        QCOMPARE(JsonCodec::encode(args),
                 QByteArray(R"({"localAddress":{"userId":"alice","deviceId":1},"envelope":{"envelopeId":"e","source":{"userId":"bob","deviceId":2},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":5}})"));
    }

    void missingPayloads()
    {
        script("encrypt", Json::array({Json{{"result", Json::array({1})}}}));
        // The length is given because the first byte is zero; without it the array would end
        // before that byte and be empty. Bytes travel as unsigned numbers, so 0xff is sent as 255.
        const OskelBridgeError encrypt = failureOf(m_bridge.encrypt(kLocal, kPeer, QByteArray("\x00\xff", 2)), noBridgeFailure());
        QCOMPARE(encrypt.bridgeCode(), QStringLiteral("oskel_null_result"));
        QCOMPARE(encrypt.bridgeMessage(), QStringLiteral("Desktop Oskel helper method encrypt returned no payload"));
        QCOMPARE(JsonCodec::encode(m_helper->requests().last()["args"]["plaintext"]), QByteArray("[0,255]"));

        script("createIdentityBootstrapProof", Json::array({Json{{"result", "   "}}}));
        const OskelBridgeError proof =
            failureOf(m_bridge.createIdentityBootstrapProof(QStringLiteral("alice"), 1, QStringLiteral("c2s="), QByteArray("ab")), noBridgeFailure());
        QCOMPARE(proof.bridgeCode(), QStringLiteral("oskel_null_result"));
        QCOMPARE(proof.bridgeMessage(), QStringLiteral("Desktop Oskel helper returned no identity proof"));
        QCOMPARE(JsonCodec::encode(m_helper->requests().last()["args"]),
                 QByteArray(R"({"userId":"alice","deviceId":1,"serverPublicKeyB64":"c2s=","transcript":[97,98]})"));

        script("getOrCreateIdentity", Json::array({Json{{"noResult", true}}}));
        QCOMPARE(failureOf(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_null_result"));
    }

    void stateOperations()
    {
        m_helper->setScript(JsonCodec::decode(QByteArray(
            R"({"exportState":[{"result":{"schemaVersion":1,"values":{}}}],"reset":[{"result":"ignored"}]})")));
        QCOMPARE(JsonCodec::encode(await(m_bridge.exportState())), QByteArray(R"({"schemaVersion":1,"values":{}})"));
        QCOMPARE(m_helper->requests().last()["args"], Json::object());

        // The state is wrapped in a member named state; the echoed request that comes back is
        // ignored.
        await(m_bridge.validateImportState(Json{{"schemaVersion", 1}}));
        QCOMPARE(JsonCodec::encode(m_helper->requests().last()["args"]), QByteArray(R"({"state":{"schemaVersion":1}})"));

        // reset completes only after the helper has been restarted.
        QVERIFY(m_client.processIdForTests() != 0);
        await(m_bridge.reset());
        QCOMPARE(m_client.processIdForTests(), 0);
    }

    // The state generation moves with every helper that ends and with every
    // import or reset, already while it is sent and again when it ends;
    // requests that only read or use the state leave it.
    void stateGenerationMoves_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("movesWhenSent");
        QTest::addColumn<bool>("moves");
        QTest::newRow("pin") << "requireRemoteIdentity" << false << false;
        QTest::newRow("export") << "exportState" << false << false;
        QTest::newRow("import checked") << "validateImportState" << false << false;
        QTest::newRow("import") << "importState" << true << true;
        QTest::newRow("import refused") << "refusedImport" << true << true;
        QTest::newRow("reset") << "reset" << true << true;
        QTest::newRow("restart") << "restartHelper" << true << true;
        QTest::newRow("helper exited on its own") << "exit" << false << true;
    }
    void stateGenerationMoves()
    {
        QFETCH(QString, operation);
        QFETCH(bool, movesWhenSent);
        QFETCH(bool, moves);
        m_helper->setScript(Json{{"importState", Json::array({operation == QLatin1String("refusedImport")
                                                                  ? Json{{"error", {{"code", "oskel_invalid_state"}}}}
                                                                  : Json{{"result", nullptr}}})},
                                 {"reset", Json::array({Json{{"result", nullptr}}})}});
        // The helper is started before the first reading so that the start itself cannot be
        // mistaken for a move.
        await(m_client.start());
        const quint64 before = m_bridge.stateGeneration();
        const Json state{{"schemaVersion", 1}};
        // Stays empty for the row in which the helper exits on its own. QCoro tasks run at once up
        // to their first suspension, so a created task has already done its first steps without
        // being awaited.
        std::optional<QCoro::Task<void>> sent;
        if (operation == QLatin1String("requireRemoteIdentity"))
            sent = m_bridge.requireRemoteIdentity(kLocal, kPeer, QStringLiteral("BQkey"));
        else if (operation == QLatin1String("exportState"))
            sent = TestSupport::discard(m_bridge.exportState());
        else if (operation == QLatin1String("validateImportState"))
            sent = m_bridge.validateImportState(state);
        else if (operation == QLatin1String("importState") || operation == QLatin1String("refusedImport"))
            sent = m_bridge.importState(state);
        else if (operation == QLatin1String("reset"))
            sent = m_bridge.reset();
        else if (operation == QLatin1String("restartHelper"))
            sent = m_bridge.restartHelper();
        // No event loop has run since the operation was created, so a change here was made while
        // sending.
        QCOMPARE(m_bridge.stateGeneration() != before, movesWhenSent);
        const quint64 whenSent = m_bridge.stateGeneration();
        if (sent) {
            const QString failure = failureOf(std::move(*sent));
            QCOMPARE(failure.isEmpty(), operation != QLatin1String("refusedImport"));
        } else {
            // The awaited start provides a real process id here; kill with 0 would signal the
            // whole process group of the test.
            QVERIFY(::kill(pid_t(m_client.processIdForTests()), SIGKILL) == 0);
            // The exit is noticed from the event loop, so the counter is read only after the id
            // has gone to 0.
            QTRY_COMPARE(m_client.processIdForTests(), qint64(0));
        }
        QCOMPARE(m_bridge.stateGeneration() != before, moves);
        // An import or a reset counts again once it has ended.
        if (movesWhenSent && operation != QLatin1String("restartHelper"))
            QVERIFY(m_bridge.stateGeneration() != whenSent);
    }
};

QTEST_GUILESS_MAIN(TstDesktopOskelHelperBridge)
#include "tst_desktop_oskel_helper_bridge.moc"
