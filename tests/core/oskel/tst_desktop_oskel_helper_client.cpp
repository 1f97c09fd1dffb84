/*
 * Tests the client that starts a helper process, agrees on protected storage with it and passes
 * requests to it, using a scripted helper and a clock the test moves by hand. A request first
 * waits for a start, opened by a storageCapabilities handshake, and is then matched to its reply
 * by id. Lost replies, exits and restarts cost a request one retry in a new process, while a
 * helper error such as oskel_no_session reaches the caller at once. The tests read this from the
 * fixture's record of methods, ids and process ids.
 */
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/helper_test_support.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <csignal>
#include <sys/types.h>

using TestSupport::await;

namespace {

Json reply(const char *key, Json value)
{
    return Json{{key, std::move(value)}};
}

// Meant for calls expected to fail: a call that succeeds yields the code no_error, which then
// fails the caller's comparison, and other exception types pass through.
OskelBridgeError bridgeError(SharedFuture<Json> future)
{
    try {
        await(awaitShared(future));
    } catch (const OskelBridgeError &error) {
        return error;
    }
    return OskelBridgeError(QStringLiteral("no_error"));
}

// Signal 0 delivers nothing and merely asks whether the process exists. A child that has ended but
// was not yet reaped still exists, so this also requires the client to have collected it.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0;
}

} // namespace

class TstDesktopOskelHelperClient : public QObject
{
    Q_OBJECT

private slots:
    void concurrentRequestsShareOneStart()
    {
        FakeHelperFixture helper;
        FakeClock clock;
        DesktopOskelHelperClient client;
        // Both calls are made before the event loop runs, so the second meets a start still under
        // way and must join it rather than open another.
        auto first = Async::share(client.invoke(QStringLiteral("one"), Json{{"n", 1}}));
        auto second = Async::share(client.invoke(QStringLiteral("two"), Json{{"n", 2}}));
        // A method without a script is answered with the request itself, which is how the test can
        // read args and method here.
        QCOMPARE(await(awaitShared(first))["args"]["n"], 1);
        QCOMPARE(await(awaitShared(second))["method"], "two");

        const QList<Json> requests = helper.requests();
        QCOMPARE(helper.methods(), (QStringList{"storageCapabilities", "one", "two"}));
        QCOMPARE(requests[0]["id"], "1");
        QCOMPARE(requests[0]["args"], Json::object());
        QCOMPARE(requests[1]["id"], "2");
        QCOMPARE(requests[2]["id"], "3");
        QCOMPARE(helper.pids().size(), 1);

        // A running helper is reused; identifiers keep counting.
        await(client.invoke(QStringLiteral("three"), Json::object()));
        QCOMPARE(helper.requests().last()["id"], "4");
        QCOMPARE(helper.pids().size(), 1);
    }

    // A failed start says what happened after the fixed text, in words of
    // its own (the helper's error code reduced).
    void handshake_data()
    {
        const QString unaccepted = QStringLiteral("The helper did not report protected storage that this program accepts.");
        QTest::addColumn<QByteArray>("handshake");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("detail");
        QTest::newRow("protocol 2, platform backend") << QByteArray(R"({"result":{"protocol":2,"backend":"linux-key-file"}})") << true << QString();
        QTest::newRow("protocol as text") << QByteArray(R"({"result":{"protocol":"2","backend":"linux-key-file"}})") << false << unaccepted;
        QTest::newRow("memory backend") << QByteArray(R"({"result":{"protocol":2,"backend":"memory"}})") << false << unaccepted;
        QTest::newRow("other platform's backend") << QByteArray(R"({"result":{"protocol":2,"backend":"windows-dpapi"}})") << false << unaccepted;
        QTest::newRow("protocol 1") << QByteArray(R"({"result":{"protocol":1,"backend":"linux-key-file"}})") << false << unaccepted;
        QTest::newRow("no result") << QByteArray(R"({"noResult":true})") << false << unaccepted;
        QTest::newRow("error reply") << QByteArray(R"({"error":{"code":"locked","message":"no"}})") << false
                                     << QStringLiteral("The helper refused the storage handshake (code locked).");
        // The code is lower-cased and each blank or sign turns into one underscore: the blank and
        // bracket after Key give the two in key__file, and the closing quote and exclamation mark
        // the two at the end.
        QTest::newRow("error code reduced") << QByteArray(R"({"error":{"code":"Key <file> is 'open'!"}})") << false
                                            << QStringLiteral("The helper refused the storage handshake (code key__file__is__open__).");
        QTest::newRow("no reply in time") << QByteArray(R"({"silent":true})") << false
                                          << QStringLiteral("The helper did not answer the storage handshake within 10 s.");
        QTest::newRow("exits") << QByteArray(R"({"exit":3})") << false
                               << QStringLiteral("The helper exited during the storage handshake (code 3).");
    }
    void handshake()
    {
        QFETCH(QByteArray, handshake);
        QFETCH(bool, accepted);
        QFETCH(QString, detail);
        FakeHelperFixture helper;
        helper.setScript(Json{{"storageCapabilities", Json::array({JsonCodec::decode(handshake)})}});
        FakeClock clock;
        DesktopOskelHelperClient client;
        auto call = Async::share(client.invoke(QStringLiteral("encrypt"), Json::object()));
        QTRY_VERIFY(!helper.requests().isEmpty());
        // The pid is taken from the recorded handshake, because a refused helper is gone by the
        // time it is checked and the client then reports 0.
        const qint64 pid = helper.requests().first()["pid"].get<qint64>();
        // Only the silent row needs the clock. One millisecond short of the limit the call must
        // still be open, and the last millisecond ends it; events are drained in between so that
        // an early failure would show.
        if (handshake.contains("silent")) {
            clock.advance(DesktopOskelHelperClient::kHandshakeTimeoutMs - 1);
            TestSupport::drainEvents();
            QVERIFY(!call.isDone());
            clock.advance(1);
        }
        if (accepted) {
            QCOMPARE(await(awaitShared(call))["method"], "encrypt");
            return;
        }
        const OskelBridgeError error = bridgeError(call);
        QCOMPARE(error.bridgeCode(), QStringLiteral("oskel_storage_unavailable"));
        QCOMPARE(error.bridgeMessage(), QStringLiteral("This desktop Oskel helper cannot open protected Signal state. ") + detail);
        // A refused helper is ended, the waiting request is never sent to it, and the start is not
        // tried again: one handshake is all that was recorded.
        QVERIFY(processGone(pid));
        QCOMPARE(helper.methods(), QStringList{"storageCapabilities"});
        QCOMPARE(client.processIdForTests(), 0);
    }

    void replyTimeoutRetriesOnce_data()
    {
        QTest::addColumn<bool>("secondAnswers");
        QTest::newRow("second attempt answers") << true;
        QTest::newRow("second attempt times out too") << false;
    }
    void replyTimeoutRetriesOnce()
    {
        QFETCH(bool, secondAnswers);
        FakeHelperFixture helper;
        // One reply for each attempt. The second attempt goes to a new process, so the place in
        // the list is kept across helper processes.
        helper.setScript(Json{{"slow", Json::array({reply("silent", true), secondAnswers ? reply("result", 7) : reply("silent", true)})}});
        FakeClock clock;
        DesktopOskelHelperClient client;
        auto call = Async::share(client.invoke(QStringLiteral("slow"), Json::object()));
        // Waits until the helper has recorded the request, so that the time moved next counts
        // against the reply and not against the start.
        QTRY_COMPARE(helper.methods().count("slow"), 1);
        clock.advance(DesktopOskelHelperClient::kReplyTimeoutMs - 1);
        TestSupport::drainEvents();
        QVERIFY(!call.isDone());
        clock.advance(1);
        QTRY_COMPARE(helper.methods().count("slow"), 2);
        QCOMPARE(helper.pids().size(), 2);
        if (secondAnswers) {
            QCOMPARE(await(awaitShared(call)), 7);
            return;
        }
        // The second attempt has the full time limit again; when it runs out too, the caller gets
        // the error and no third request follows.
        clock.advance(DesktopOskelHelperClient::kReplyTimeoutMs);
        const OskelBridgeError error = bridgeError(call);
        QCOMPARE(error.bridgeCode(), QStringLiteral("oskel_bridge_error"));
        QCOMPARE(error.bridgeMessage(), QStringLiteral("Timed out waiting for Desktop Oskel helper response (slow)"));
        QCOMPARE(helper.methods().count("slow"), 2);
    }

    void errorReplies_data()
    {
        QTest::addColumn<QByteArray>("replies");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("attempts");
        QTest::newRow("helper code reaches the caller at once")
            << QByteArray(R"([{"error":{"code":"oskel_no_session","message":"none","details":{"k":1}}}])") << "oskel_no_session" << 1;
        QTest::newRow("missing code is a transport failure, retried")
            << QByteArray(R"([{"error":{"message":"lost"}},{"result":5}])") << "" << 2;
        // The single scripted reply serves both attempts, since the last entry of a list is used
        // again.
        QTest::newRow("bridge error twice reaches the caller")
            << QByteArray(R"([{"error":{"code":"oskel_bridge_error","message":"lost"}}])") << "oskel_bridge_error" << 2;
    }
    void errorReplies()
    {
        QFETCH(QByteArray, replies);
        QFETCH(QString, code);
        QFETCH(int, attempts);
        FakeHelperFixture helper;
        helper.setScript(Json{{"op", JsonCodec::decode(replies)}});
        FakeClock clock;
        DesktopOskelHelperClient client;
        auto call = Async::share(client.invoke(QStringLiteral("op"), Json::object()));
        if (code.isEmpty()) {
            QCOMPARE(await(awaitShared(call)), 5);
        } else {
            const OskelBridgeError error = bridgeError(call);
            QCOMPARE(error.bridgeCode(), code);
            if (attempts == 1) {
                QCOMPARE(error.bridgeMessage(), QStringLiteral("none"));
                QCOMPARE(*error.details(), (Json{{"k", 1}}));
            }
        }
        QCOMPARE(helper.methods().count("op"), attempts);
        // As many processes as attempts: a retry runs on a new helper even when the old one
        // answered with an error.
        QCOMPARE(helper.pids().size(), attempts);
    }

    void unexpectedExitFailsEveryPendingRequest()
    {
        FakeHelperFixture helper;
        // The helper exits with code 3 once two requests wait, so both are certain to be pending
        // whichever arrives first; that is why a and b get the same script. The retries meet the
        // same exit, which brings the error to the callers.
        const Json exitWithTwoWaiting = Json::array({Json{{"exitAfter", 2}, {"code", 3}}});
        helper.setScript(Json{{"a", exitWithTwoWaiting}, {"b", exitWithTwoWaiting}});
        FakeClock clock;
        DesktopOskelHelperClient client;
        auto first = Async::share(client.invoke(QStringLiteral("a"), Json::object()));
        auto second = Async::share(client.invoke(QStringLiteral("b"), Json::object()));
        for (const auto &call : {first, second}) {
            const OskelBridgeError error = bridgeError(call);
            QCOMPARE(error.bridgeCode(), QStringLiteral("oskel_bridge_error"));
            QCOMPARE(error.bridgeMessage(), QStringLiteral("Desktop Oskel helper exited unexpectedly (code 3)"));
        }
        // Each retried once, through one shared new start.
        QCOMPARE(helper.methods().count("storageCapabilities"), 2);
        QCOMPARE(helper.methods().count("a"), 2);
        QCOMPARE(helper.methods().count("b"), 2);
        QCOMPARE(client.processIdForTests(), 0);
    }

    void restartFailsPendingRequests()
    {
        FakeHelperFixture helper;
        helper.setScript(Json{{"slow", Json::array({reply("silent", true)})}});
        FakeClock clock;
        DesktopOskelHelperClient client;
        auto call = Async::share(client.invoke(QStringLiteral("slow"), Json::object()));
        QTRY_COMPARE(helper.methods().count("slow"), 1);
        const qint64 firstPid = client.processIdForTests();
        QCOMPARE(client.restartGeneration(), 0u);
        await(client.restart());
        QCOMPARE(client.restartGeneration(), 1u);
        QVERIFY(processGone(firstPid));
        // The request goes out once more to a new helper; a second restart
        // reaches the caller.
        QTRY_COMPARE(helper.methods().count("slow"), 2);
        QVERIFY(client.processIdForTests() != firstPid);
        await(client.restart());
        QCOMPARE(client.restartGeneration(), 2u);
        const OskelBridgeError error = bridgeError(call);
        QCOMPARE(error.bridgeCode(), QStringLiteral("oskel_bridge_error"));
        QCOMPARE(error.bridgeMessage(), QStringLiteral("Desktop Oskel helper restarted"));
        // With the retry used up, nothing is left to send, so no new helper is started after the
        // second restart.
        QCOMPARE(client.processIdForTests(), 0);
    }

    void strayLinesAreIgnoredAndStderrIsReduced()
    {
        FakeHelperFixture helper;
        // Lines that match no waiting request: a blank one, text that is no JSON, an array, an
        // unknown id, no id and an empty id. Had one been taken for the reply, the result would
        // not be 42.
        const Json noise = Json::array({"  ", "not json", "[1,2]", R"({"id":"999","result":1})", R"({"result":2})", R"({"id":""})"});
        helper.setScript(Json{{"op", Json::array({Json{{"before", noise}, {"stderr", "Secret Key: AbC/+="}, {"result", 42}}})}});
        FakeClock clock;
        LogCapture logs;
        DesktopOskelHelperClient client;
        QCOMPARE(await(client.invoke(QStringLiteral("op"), Json::object())), 42);
        // Stderr arrives apart from the reply and may come later, hence the waiting check. Secret
        // Key: AbC/+= is reduced to secret_key__abc___, with capitals lowered and each other sign
        // replaced by an underscore.
        QTRY_VERIFY(logs.lines().contains(QStringLiteral("[OskelHelper] secret_key__abc___")));
        QCOMPARE(logs.lines().filter(QStringLiteral("[OskelHelper] Failed to parse helper output: ")).size(), 1);
        for (const QString &line : logs.lines())
            QVERIFY2(!line.contains(QStringLiteral("AbC/+=")) && !line.contains(QStringLiteral("not json")), qPrintable(line));
    }

    void missingHelperIsUnimplemented()
    {
        QTemporaryDir emptyPath;
        const QByteArray savedPath = qgetenv("PATH");
        // An empty directory as PATH leaves no runtime to be found, and the variable set to blanks
        // counts as not set.
        qputenv("PATH", emptyPath.path().toUtf8());
        qputenv("OSKEL_WINDOWS_JAVA_EXE", "   ");
        FakeClock clock;
        DesktopOskelHelperClient client;
        QVERIFY(!client.isConfiguredSync());
        auto call = Async::share(client.invoke(QStringLiteral("encrypt"), Json::object()));
        const OskelBridgeError error = bridgeError(call);
        // The environment is put back before the comparisons, because a failed QCOMPARE leaves the
        // function at once and later tests would inherit the empty PATH.
        qputenv("PATH", savedPath);
        qunsetenv("OSKEL_WINDOWS_JAVA_EXE");
        QCOMPARE(error.bridgeCode(), QStringLiteral("UNIMPLEMENTED"));
        QCOMPARE(error.bridgeMessage(), QStringLiteral("Desktop Oskel helper files are not bundled yet (encrypt)"));
    }

    void runtimeThatCannotLaunchFailsWithThePlatformError()
    {
        FakeHelperFixture helper;
        QTemporaryDir dir;
        // The file exists but is created without execute permission, so it is found as a runtime
        // and then fails to launch.
        const QString notExecutable = dir.filePath(QStringLiteral("node"));
        QFile file(notExecutable);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("OSKEL_WINDOWS_JAVA_EXE", notExecutable.toUtf8());
        FakeClock clock;
        DesktopOskelHelperClient client;
        QVERIFY_THROWS_EXCEPTION(HelperLaunchError, await(client.invoke(QStringLiteral("encrypt"), Json::object())));
        QVERIFY(helper.requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstDesktopOskelHelperClient)
#include "tst_desktop_oskel_helper_client.moc"
