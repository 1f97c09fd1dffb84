// Closing the application while messages flow loses none: two profiles
// write to each other through the relay and helper stand-ins while one of
// them keeps opening its window (the root application of `oskel-devtool ui`,
// its mailbox sync started as the application starts it, the window coming
// and going to the foreground) and closing it again at once, its helper with
// it, at a different moment of its mailbox passes each time. In the end each
// message is stored exactly once on each side.
#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

using TestSupport::DevtoolHome;

namespace {

constexpr int kCloses = 100;

// The window's script: it keeps coming to the foreground and leaving it
// (each return reloads the conversation stores and asks for a pass), for
// longer than any window here stays open.
Json windowScript()
{
    Json steps = Json::array();
    for (int i = 0; i < 1000; ++i) {
        steps.push_back(Json{{"waitMs", 15}});
        steps.push_back(Json{{"lifecycle", "resumed"}});
        steps.push_back(Json{{"waitMs", 15}});
        steps.push_back(Json{{"lifecycle", "inactive"}});
    }
    return steps;
}

} // namespace

class TestMailboxInterruptionEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    QTemporaryDir m_scripts;

    static bool send(const DevtoolHome &home, const QString &chatId, const QString &text)
    {
        const auto [code, out] = home.run({QStringLiteral("send"), chatId, text});
        if (code != 0 || out["result"] != Json("sent")) {
            qWarning("%s", JsonCodec::encode(out).constData());
            return false;
        }
        return true;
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
    // Syncs until a pass finds the mailbox empty. Each run retries an
    // unclean pass as the running application does: a window closed in the
    // middle of a send can leave an envelope that never decodes, which only
    // the repeated failures of one run quarantine.
    static bool drain(const DevtoolHome &home)
    {
        for (int i = 0; i < 20; ++i) {
            const auto [code, out] = home.run({QStringLiteral("sync"), QStringLiteral("--retry-unclean")});
            if (code != 0) {
                qWarning("%s", JsonCodec::encode(out).constData());
                continue;
            }
            if (out["result"]["envelopesSeen"] == Json(0) && out["result"]["completed"] == Json(true))
                return true;
        }
        return false;
    }

    // Opens the window; it closes (the program and its helper end at once)
    // when the test says.
    struct Window
    {
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        QElapsedTimer opened;

        Window() = default;
        Window(Window &&) = default;
        ~Window()
        {
            if (process)
                close();
        }
        void close()
        {
            if (process->state() == QProcess::Running)
                ::kill(-pid_t(process->processId()), SIGKILL);
            process->waitForFinished(10000);
        }
    };
    Window open(const DevtoolHome &home)
    {
        Window window;
        const QString script = TestSupport::writeUiScript(m_scripts, windowScript());
        window.process->setProcessEnvironment(home.env());
        window.process->setChildProcessModifier([] { ::setpgid(0, 0); });
        window.process->start(QStringLiteral(OSKEL_DEVTOOL_PATH),
                              {QStringLiteral("ui"), QStringLiteral("ArdentorsMarskApp"), QStringLiteral("--script"), script});
        window.process->waitForStarted();
        window.process->closeWriteChannel();
        window.opened.start();
        return window;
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

    // Alice writes while Bob's window is open; Bob answers now and then
    // between his windows; every window is closed part-way.
    void closingTheWindowLosesNothing()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        const DevtoolHome &alice = profiles.alice;
        const DevtoolHome &bob = profiles.bob;
        const QString &aliceId = profiles.aliceId;
        const QString &bobId = profiles.bobId;
        const QString bobMailbox = JsonCodec::toQString(profiles.bobRegistration["mailboxId"]);
        QVERIFY(profiles.approveEachOther());
        const QString &chatAtAlice = profiles.chatAtAlice;
        const QString &chatAtBob = profiles.chatAtBob;

        QStringList fromAlice;
        QStringList fromBob;
        const QString fetch = QStringLiteral("GET /v1/mailboxes/") + bobMailbox;
        int fetchedWindows = 0;
        for (int close = 0; close < kCloses; ++close) {
            m_harness.takeLog();
            Window window = open(bob);
            // Alice writes while Bob's window opens and takes its mailbox.
            const QString text = QStringLiteral("alice %1").arg(fromAlice.size());
            QProcess aliceSends;
            aliceSends.setProcessEnvironment(alice.env());
            aliceSends.start(QStringLiteral(OSKEL_DEVTOOL_PATH), {QStringLiteral("send"), chatAtAlice, text});
            aliceSends.closeWriteChannel();
            // Closed at a different moment of its passes each time: up to
            // 1.5 s after its first mailbox fetch was seen.
            bool fetched = false;
            while (!fetched && window.opened.elapsed() < 10000 && window.process->state() == QProcess::Running) {
                for (const QString &line : m_harness.takeLog())
                    fetched = fetched || line.startsWith(fetch);
                if (!fetched)
                    QTest::qWait(20);
            }
            QTest::qWait((close * 397) % 1500);
            window.close();
            fetchedWindows += fetched ? 1 : 0;
            QVERIFY(aliceSends.state() == QProcess::NotRunning || aliceSends.waitForFinished(60000));
            const Json sent = JsonCodec::decode(aliceSends.readAllStandardOutput().trimmed());
            QVERIFY2(aliceSends.exitCode() == 0 && sent["result"] == Json("sent"), JsonCodec::encode(sent).constData());
            fromAlice.append(text);
            // Bob answers between his windows.
            if (close % 10 == 0) {
                const QString answer = QStringLiteral("bob %1").arg(fromBob.size());
                QVERIFY(send(bob, chatAtBob, answer));
                fromBob.append(answer);
            }
        }
        QVERIFY2(fetchedWindows > kCloses / 2, qPrintable(QString::number(fetchedWindows)));

        QVERIFY(drain(alice));
        QVERIFY(drain(bob));
        QCOMPARE(bodiesFrom(bob, chatAtBob, aliceId), fromAlice);
        QCOMPARE(bodiesFrom(alice, chatAtAlice, bobId), fromBob);
        QCOMPARE(bob.run({QStringLiteral("mailbox-fetch")}).second["page"]["envelopes"], Json::array());
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    // The hundred windows take longer than a test function may by default.
    qputenv("QTEST_FUNCTION_TIMEOUT", "880000");
    QCoreApplication app(argc, argv);
    TestMailboxInterruptionEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailbox_interruption_end_to_end.moc"
