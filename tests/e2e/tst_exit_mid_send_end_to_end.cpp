// Quitting while a send is under way loses nothing: Alice types a message
// into the conversation (`oskel-devtool ui ThreadScreen`, undo-send off),
// sends it with Enter and the program quits at once or a little later, at
// a different moment of the send each time (preparing it, waiting on the
// helper or on the relay). Every run exits cleanly; a later run resends
// what was left in the outbox, and Bob gets each message exactly once.
#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

constexpr int kRuns = 12;

} // namespace

class TestExitMidSendEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    QTemporaryDir m_scripts;

    // Opens Alice's conversation with Bob and runs `steps` in it; the
    // program quits when they are done.
    static TestSupport::ProcessResult conversation(const TestSupport::TwoProfiles &profiles, const QString &script)
    {
        const Json input{{"chatId", profiles.chatAtAlice.toStdString()},
                         {"title", "Bob"},
                         {"contactId", profiles.bobId.toStdString()}};
        return TestSupport::runDevtool({QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--input"),
                                        JsonCodec::encodeToString(input), QStringLiteral("--script"), script},
                                       {}, profiles.alice.env());
    }
    // The bodies of a chat's messages from `senderId`, in stored order.
    static QStringList bodiesFrom(const DevtoolHome &home, const QString &chatId, const QString &senderId)
    {
        QStringList bodies;
        for (const Json &message : home.run({QStringLiteral("messages"), chatId}).second) {
            if (message["senderId"] == Json(senderId.toStdString()))
                bodies.append(JsonCodec::toQString(message["body"]));
        }
        return bodies;
    }
    static Json queue(const DevtoolHome &home)
    {
        return home.run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("loadAll")}, "{}")
            .second["state"];
    }
    // Syncs until a pass finds the mailbox empty.
    static bool drain(const DevtoolHome &home)
    {
        for (int i = 0; i < 20; ++i) {
            const auto [code, out] = home.run({QStringLiteral("sync")});
            if (code == 0 && out["result"]["envelopesSeen"] == Json(0) && out["result"]["completed"] == Json(true))
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    void init()
    {
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
    }

    void quittingMidSendLosesNothing()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(profiles.approveEachOther());
        QCOMPARE(profiles.alice.run({QStringLiteral("seed")}, R"({"undoSend": false})").first, 0);

        QStringList typed;
        for (int run = 0; run < kRuns; ++run) {
            const QString text = QStringLiteral("on my way %1").arg(run);
            const Json steps = Json::array({
                Json{{"type", Json::array({"composer-field", text.toStdString()})}},
                Json{{"key", Json::array({"composer-field", "Return"})}},
                Json{{"waitMs", (run * 137) % 900}},
            });
            QTemporaryDir dir;
            const TestSupport::ProcessResult result = conversation(profiles, TestSupport::writeUiScript(dir, steps));
            QVERIFY2(result.exitCode == 0, qPrintable(QStringLiteral("run %1 ended with %2: %3")
                                                         .arg(run)
                                                         .arg(result.exitCode)
                                                         .arg(QString::fromUtf8(result.err.right(2000)))));
            typed.append(text);
        }
        // The history kept every message typed.
        QCOMPARE(bodiesFrom(profiles.alice, profiles.chatAtAlice, profiles.aliceId), typed);

        // A later run resends what was left queued, until nothing is.
        for (int attempt = 0; attempt < 10 && !queue(profiles.alice).empty(); ++attempt) {
            QTemporaryDir dir;
            const Json wait = Json::array({Json{{"waitMs", 3000}}});
            QCOMPARE(conversation(profiles, TestSupport::writeUiScript(dir, wait)).exitCode, 0);
        }
        QCOMPARE(queue(profiles.alice), Json::array());
        QVERIFY(drain(profiles.bob));
        QCOMPARE(bodiesFrom(profiles.bob, profiles.chatAtBob, profiles.aliceId), typed);
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    qputenv("QTEST_FUNCTION_TIMEOUT", "880000");
    QCoreApplication app(argc, argv);
    TestExitMidSendEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_exit_mid_send_end_to_end.moc"
