#include "support/test_support.h"

#include "core/bytes.h"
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

// The client against the relay stand-in over TLS, through the devtool, in a
// network namespace of its own: the relay owns 127.0.0.1:443 under the
// compiled-in relay host (a hosts file bound over /etc/hosts), its
// certificate comes from a certificate authority made for this run and
// trusted through OSKEL_TEST_CA_FILE. The program enters the namespace itself
// (see main); without root or unshare every test is skipped.
namespace {

// Set just before the exec in enterNamespace and inherited by the new process. main reads it so as
// not to enter a second time, and initTestCase reads it to choose between running and skipping.
const char *kInside = "OSKEL_MAILBOX_E2E_INSIDE";
// Given to the relay on its command line in startRelay and used for the URL in control, so both
// ends follow this one value.
const int kControlPort = 8444;

// Root under which the relay script and the node_modules directories are looked up. With the
// variable unset it is empty, and those paths then begin at the root of the file system.
QString sourceDir()
{
    return QString::fromUtf8(qgetenv("OSKEL_SOURCE_DIR"));
}

// True only for a program that ended by itself with exit code 0. One that cannot be started gives
// false as well, because waitForFinished has nothing to wait for.
bool run(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, args);
    // After 60 seconds the return destroys the QProcess, and its destructor kills the child, so no
    // hanging process is left behind.
    if (!process.waitForFinished(60000))
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

namespace {

// Re-runs this program inside a network and mount namespace of its own (as
// root), with the hosts file bound over /etc/hosts and loopback up. Returns
// only when that cannot be done; the tests then skip.
void enterNamespace(int argc, char **argv)
{
    // The mount over /etc/hosts needs root, and ip is what brings loopback up inside. Returning
    // here leaves kInside unset, which is what makes initTestCase skip.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return;
    // The process id in the name keeps two runs at the same time from writing the same file.
    const QString hostsPath = QDir::temp().filePath(QStringLiteral("oskel-relay-e2e-hosts-%1").arg(getpid()));
    QFile file(hostsPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The client goes on using its compiled-in host name, so the TLS name check runs against the
    // certificate made in initTestCase while the connection stays on loopback.
    file.write("127.0.0.1 localhost relay.oskel.test www.oskel.test\n::1 localhost\n");
    file.close();
    // After sh -c, the first word behind the script becomes $0 and the rest $@: here the hosts
    // file and the command to run. A new network namespace starts with loopback down, hence the ip
    // step. The && chain stops at the first failure, so the command never runs with the machine's
    // own hosts file.
    const QByteArray enter = "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\"";
    // A namespace this process may not make (a confined container) leaves
    // the tests skipped rather than failed.
    const QByteArray probe = "unshare --net --mount -- /bin/sh -c '" + enter + "' '" + hostsPath.toLocal8Bit()
                             + "' true >/dev/null 2>&1";
    // The probe runs the same script with true as its command, in a namespace that ends with it.
    // It has to come before the real exec: once execvp has replaced this process, a mount failing
    // in the shell could no longer be turned into a skip.
    if (std::system(probe.constData()) != 0) {
        QFile::remove(hostsPath);
        qWarning("No network namespace can be made here: the relay end-to-end tests are skipped.");
        return;
    }
    // Both variables must be set before execvp, which hands the current environment on. The second
    // one tells initTestCase which file to delete.
    qputenv(kInside, "1");
    qputenv("OSKEL_RELAY_E2E_HOSTS", hostsPath.toLocal8Bit());
    // Owns the bytes that the pointers below borrow, so it must live until execvp. Started as
    // ./tst -v, the list ends in the script, the hosts path, ./tst and -v: the shell takes the
    // path as $0 and executes ./tst -v.
    std::vector<QByteArray> args{"unshare", "--net", "--mount", "--", "/bin/sh", "-c", enter, hostsPath.toLocal8Bit()};
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char *> pointers;
    for (QByteArray &arg : args)
        pointers.push_back(arg.data());
    // execvp finds the end of the argument list by this null entry.
    pointers.push_back(nullptr);
    execvp("unshare", pointers.data());
    qunsetenv(kInside); // exec failed: run here, every test skips
    QFile::remove(hostsPath);
}

} // namespace

// The temporary directory belongs to the object and lasts for the whole run: it holds the
// certificates, which are made once, and one relay state directory for each test.
class TestMailboxEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Null while no relay is running, which is how stopRelay knows that it has nothing to do.
    std::unique_ptr<QProcess> m_relay;
    // The first profile, Alice in the test below, made anew in init. Further profiles are locals
    // of a test.
    std::unique_ptr<TestSupport::DevtoolHome> m_home;
    // Must be set before startRelay, which passes it to the relay as its state directory.
    QString m_state;

    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Returns normally only after the relay has printed its ready line, so no client command runs
    // against a relay that is still starting. The certificate files must already exist.
    void startRelay()
    {
        m_relay = std::make_unique<QProcess>();
        // Standard error goes straight to the test's own output, while standard output stays
        // readable here for the ready line.
        m_relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_relay->start(QStringLiteral("node"),
                       {sourceDir() + QStringLiteral("/stand-ins/relay/oskel-relay.js"), QStringLiteral("--state"), m_state,
                        QStringLiteral("--cert"), file(QStringLiteral("relay.pem")), QStringLiteral("--key"),
                        file(QStringLiteral("relay.key")), QStringLiteral("--control-port"), QString::number(kControlPort)});
        QVERIFY(m_relay->waitForStarted());
        // A relay that exits at once or prints nothing for 20 seconds ends up here, for example
        // when it cannot bind its port.
        QVERIFY2(m_relay->waitForReadyRead(20000), "the relay stand-in did not start");
        QVERIFY(m_relay->readLine().contains("\"ready\":true"));
    }
    // Asks the relay to end, gives it five seconds, then kills it. The last wait collects a killed
    // process, so that its ports are free before the next test starts a relay; for one that has
    // already ended it returns at once.
    void stopRelay()
    {
        if (!m_relay)
            return;
        m_relay->terminate();
        if (!m_relay->waitForFinished(5000))
            m_relay->kill();
        m_relay->waitForFinished(5000);
        m_relay.reset();
    }

    // One call on the stand-in's control port.
    Json control(const QByteArray &method, const QString &path, const Json &body = Json::object())
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(kControlPort).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        // A GET goes out without a body; other methods send the JSON, which is an empty object
        // unless the caller gives one.
        QNetworkReply *reply = manager.sendCustomRequest(request, method, method == "GET" ? QByteArray() : JsonCodec::encode(body));
        // Makes the call synchronous: the local loop runs until the reply has finished. The signal
        // is connected before exec, because nothing would end the loop if it were missed.
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray bytes = reply->readAll();
        reply->deleteLater();
        return JsonCodec::decode(bytes);
    }
    // The paths of the relay requests logged since the last call, with
    // their status and verification.
    QStringList takeLog()
    {
        QStringList out;
        for (const Json &entry : control("GET", QStringLiteral("/log"))) {
            // The four fields are separated by single spaces, which lets a test search for the
            // status as " 200 " and not hit the same digits inside a path.
            out.append(QStringLiteral("%1 %2 %3 %4")
                           .arg(JsonCodec::toQString(entry["method"]), JsonCodec::toQString(entry["target"]))
                           .arg(entry["status"].get<int>())
                           .arg(JsonCodec::toQString(entry["verification"])));
        }
        // Emptied after reading, so a test can call takeLog just to drop old entries and then look
        // at the requests of one command alone.
        control("POST", QStringLiteral("/log/clear"));
        return out;
    }
    // Runs in the first profile and gives the exit code with the decoded output. Commands for Bob
    // go through his own home's run.
    std::pair<int, Json> devtool(const QStringList &args, const QByteArray &input = {})
    {
        return m_home->run(args, input);
    }
    // `register` in a profile; its output.
    Json registerIn(const TestSupport::DevtoolHome &home)
    {
        const auto [code, out] = home.run({QStringLiteral("register")});
        if (code != 0)
            qWarning("%s", JsonCodec::encode(out).constData());
        // A failure becomes a null value, which the caller's is_object check catches. The output
        // was logged above, so the reason can still be read.
        return code == 0 ? out : Json();
    }
    // One relay request from a profile: {status, body (decoded)}.
    std::pair<int, Json> relayRequest(const TestSupport::DevtoolHome &home, const QString &method, const QString &path,
                                      const std::optional<Json> &body = std::nullopt)
    {
        const auto [code, out] = home.run({QStringLiteral("relay-request"), method, path},
                                          body ? JsonCodec::encode(*body) : QByteArray());
        if (code != 0)
            return {-1, out};
        return {out["status"].get<int>(), JsonCodec::decode(JsonCodec::toQString(out["body"]))};
    }
    static Json address(const Json &registration)
    {
        return Json{{"userId", registration["userId"]}, {"deviceId", registration["deviceId"]}};
    }
    void enrol()
    {
        QCOMPARE(devtool({QStringLiteral("identity-init")}).first, 0);
        const auto [code, out] = devtool({QStringLiteral("relay-enroll")});
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::toQString(out["status"]), QStringLiteral("ready"));
    }
    void requestTurn(int expectedStatus = 200, const QString &path = QStringLiteral("/turn/credentials"))
    {
        const auto [code, out] = devtool({QStringLiteral("relay-request"), QStringLiteral("GET"), path});
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QCOMPARE(out["status"].get<int>(), expectedStatus);
        if (expectedStatus == 200)
            QCOMPARE(JsonCodec::toQString(out["body"]), QStringLiteral("{\"iceServers\":[]}"));
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase covers every test of the class, so the tests need no check of
        // their own.
        if (qEnvironmentVariableIsEmpty(kInside))
            QSKIP("needs root and unshare for a network namespace of its own");
        const QString hosts = qEnvironmentVariable("OSKEL_RELAY_E2E_HOSTS");
        // The bind mount holds on to the file itself, so /etc/hosts keeps its content after this
        // name is gone.
        if (!hosts.isEmpty())
            QFile::remove(hosts); // bound over /etc/hosts already
        // Checked up front so that a missing install is reported with its remedy and not as a
        // relay that failed to start.
        for (const char *dir : {"/stand-ins/relay/node_modules/@signalapp", "/stand-ins/helper/node_modules/@signalapp"}) {
            if (!QFileInfo(sourceDir() + QString::fromLatin1(dir)).isDir())
                QFAIL("stand-in dependencies are missing: run scripts/install-deps.sh");
        }
        // A certificate authority for this run only, and the relay's
        // certificate for the compiled-in host.
        const QString openssl = QStringLiteral("openssl");
        // The key is left without a passphrase (-nodes), as openssl would otherwise stop to ask
        // for one. The CA and keyCertSign extensions are what let a verifier accept this
        // certificate as the issuer of another.
        QVERIFY(run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "1", "-subj", "/CN=Oskel Test CA",
                              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
        // Makes the relay's key and a signing request; the certificate itself comes from the x509
        // call below, signed with the authority's key.
        QVERIFY(run(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                              file("relay.key"), "-out", file("relay.csr"), "-subj", "/CN=relay.oskel.test"}));
        QFile ext(file("ext.cnf"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        // The extensions are given to the signing call in a file. Host name checks go by
        // subjectAltName, so it has to carry the name that the client connects to.
        ext.write("subjectAltName=DNS:relay.oskel.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // Closing writes out the buffered text before openssl, a separate process, reads the file.
        ext.close();
        QVERIFY(run(openssl, {"x509", "-req", "-in", file("relay.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                              "-CAcreateserial", "-out", file("relay.pem"), "-days", "1", "-extfile", file("ext.cnf")}));
        // Set in this process's environment so that programs started from here on can inherit it.
        // It therefore has to come before the first devtool command.
        qputenv("OSKEL_TEST_CA_FILE", file("ca.pem").toUtf8());
        TransportFlavour::addTestAuthorities(file("ca.pem")); // for this program's own requests
    }
    void init()
    {
        // The time in the name gives each test a directory of its own, so its relay does not start
        // with the accounts or envelopes of an earlier one.
        m_state = file(QStringLiteral("state-") + QString::number(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(QDir().mkpath(m_state));
        m_home = std::make_unique<TestSupport::DevtoolHome>();
        startRelay();
    }
    // QtTest calls this after a failed test too, so a relay does not outlive its test and hold the
    // ports.
    void cleanup()
    {
        stopRelay();
        m_home.reset();
    }


    // Two profiles exchange text through the relay with real engine
    // encryption: stored once, acknowledged, answered with a delivered
    // receipt; a message of a device not approved waits as a request.
    void twoUsersExchangeText()
    {
        // Alice is the profile behind devtool; Bob is a second home with its own registration, and
        // both use the same relay.
        TestSupport::DevtoolHome bob;
        const Json alice = registerIn(*m_home);
        const Json bobRegistration = registerIn(bob);
        // Stops here if either registration failed, before the ids are read from a null value.
        QVERIFY(alice.is_object() && bobRegistration.is_object());
        const QString aliceId = JsonCodec::toQString(alice["userId"]);
        const QString bobId = JsonCodec::toQString(bobRegistration["userId"]);

        // Bob first hears from Alice before he approved her: a request.
        const auto [aliceApproves, aliceChat] = devtool({QStringLiteral("contact-approve"), bobId, QStringLiteral("Bob")});
        QVERIFY2(aliceApproves == 0, JsonCodec::encode(aliceChat).constData());
        // Alice's commands take the chat id from her own approval and Bob's take it from his, so
        // neither side relies on the other's id.
        const QString chatAtAlice = JsonCodec::toQString(aliceChat["chatId"]);
        const auto [posted, first] = devtool({QStringLiteral("send"), chatAtAlice, QStringLiteral("hello from alice")});
        QVERIFY2(posted == 0, JsonCodec::encode(first).constData());
        QCOMPARE(first["result"], Json("sent"));
        QCOMPARE(first["status"], Json("Sent"));
        const auto [synced, waiting] = bob.run({QStringLiteral("sync")});
        QVERIFY2(synced == 0, JsonCodec::encode(waiting).constData());
        // One envelope was seen, yet none counts as received: a message from a sender who is not
        // approved shows up under requests instead.
        QCOMPARE(waiting["received"], Json::array());
        QCOMPARE(waiting["result"]["envelopesSeen"], Json(1));
        const auto [listed, requests] = bob.run({QStringLiteral("requests")});
        QCOMPARE(listed, 0);
        QCOMPARE(requests["requests"].size(), size_t(1));
        QCOMPARE(requests["requests"][0]["sender"]["userId"], alice["userId"]);
        QCOMPARE(requests["requests"][0]["envelopeCount"], Json(1));
        // Staged and acknowledged: the relay holds nothing for Bob.
        QCOMPARE(bob.run({QStringLiteral("mailbox-fetch")}).second["page"]["envelopes"], Json::array());
        takeLog();

        // Bob approves Alice: the next sync stores the staged message from
        // the request store, without a relay acknowledgement.
        const auto [bobApproves, bobChat] = bob.run({QStringLiteral("contact-approve"), aliceId, QStringLiteral("Alice")});
        QVERIFY2(bobApproves == 0, JsonCodec::encode(bobChat).constData());
        const QString chatAtBob = JsonCodec::toQString(bobChat["chatId"]);
        // Drops whatever the approval itself sent, so the check below sees the requests of the
        // sync alone.
        takeLog();
        const auto [accepted, stored] = bob.run({QStringLiteral("sync")});
        QVERIFY2(accepted == 0, JsonCodec::encode(stored).constData());
        // The mailbox was already empty before the approval, so this message can only come from
        // what Bob staged locally.
        QCOMPARE(stored["received"].size(), size_t(1));
        QCOMPARE(stored["received"][0]["body"], Json("hello from alice"));
        // The staged message lands in the chat that the approval made, although it arrived before
        // that chat existed.
        QCOMPARE(stored["received"][0]["chatId"], Json(chatAtBob.toStdString()));
        for (const QString &line : takeLog())
            QVERIFY2(!line.contains(QLatin1String("/ack")), qPrintable(line));
        // The request is used up once its message has been stored; a second sync has nothing left
        // to take over.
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
        for (const QString &line : takeLog()) {
            // The acknowledgement must also have been accepted: a line with the right path but
            // another status does not count.
            acked = acked || (line.contains(QLatin1String("/ack")) && line.contains(QLatin1String(" 200 ")));
            receipted = receipted || (line.contains(QLatin1String("/v1/messages/send")) && line.contains(QLatin1String(" 200 ")));
        }
        QVERIFY(acked);
        QVERIFY(receipted);
        // A second sync stores nothing.
        const auto [idle, nothing] = bob.run({QStringLiteral("sync")});
        QCOMPARE(idle, 0);
        QCOMPARE(nothing["received"], Json::array());
        // No envelope seen means that the acknowledgement took the message off the relay, and not
        // merely that Bob ignored a duplicate.
        QCOMPARE(nothing["result"]["envelopesSeen"], Json(0));
        // Alice's sync takes the receipt: her message is delivered.
        const auto [aliceSyncs, receipt] = devtool({QStringLiteral("sync")});
        QVERIFY2(aliceSyncs == 0, JsonCodec::encode(receipt).constData());
        // A receipt is not a message, so it is missing from the received list; its effect shows on
        // the stored message instead.
        QCOMPARE(receipt["received"], Json::array());
        bool deliveredMark = false;
        for (const Json &message : devtool({QStringLiteral("messages"), chatAtAlice}).second) {
            // Found by the id that send returned, because the chat also holds the first message.
            // If the id is not there, the mark stays false and the test fails.
            if (message["id"] == second["messageId"])
                deliveredMark = message.contains("deliveredAt");
        }
        QVERIFY(deliveredMark);
        // Bob holds one copy of each.
        const Json atBob = bob.run({QStringLiteral("messages"), chatAtBob}).second;
        // One came by way of the request store and one straight from the mailbox. A message stored
        // again by one of the repeated syncs would raise the count.
        QCOMPARE(atBob.size(), size_t(2));
    }
};

// Runs twice when a namespace can be made: the first process is replaced inside enterNamespace,
// and the second finds the variable set and goes on to the tests.
int main(int argc, char **argv)
{
    // Comes before the application object, so the exec replaces a process that has not set up
    // anything of Qt yet. If the call returns, the tests still run and report themselves as
    // skipped.
    if (qEnvironmentVariableIsEmpty(kInside))
        enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestMailboxEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailbox_end_to_end.moc"
