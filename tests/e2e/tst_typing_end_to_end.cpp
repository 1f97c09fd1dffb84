#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <memory>
#include <optional>

// Typing indicators between profiles through the relay stand-in's ephemeral
// interface, with the devtool (typing-watch in one profile while another
// runs typing-send), in a network namespace of its own
// (TestSupport::StandInHarness); without root or unshare every test is
// skipped. Timings are checked for order and with wide margins only: the
// runs share a busy machine.
namespace {

using TestSupport::DevtoolHome;

const QString kEphemeral = QStringLiteral("/v1/ephemeral");

// A registered profile.
struct Profile
{
    DevtoolHome home;
    QString userId;
    QString mailboxId;
};

// One relay request as the stand-in logged it, in the order it handled them.
struct Logged
{
    QString method;
    QString target;
    int status = 0;
    qint64 atMs = 0;
};

// A devtool run in the background (the watching profile).
class Background
{
public:
    Background(const DevtoolHome &home, const QStringList &args)
    {
        m_process.setProcessEnvironment(home.env());
        m_process.start(QStringLiteral(OSKEL_DEVTOOL_PATH), args);
        m_process.waitForStarted();
        m_process.closeWriteChannel();
    }
    ~Background()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    // The exit code and the decoded JSON line.
    std::pair<int, Json> finish()
    {
        if (!m_process.waitForFinished(120000))
            return {-1, Json()};
        const QByteArray out = m_process.readAllStandardOutput().trimmed();
        if (m_process.exitStatus() != QProcess::NormalExit)
            return {-1, Json()};
        return {m_process.exitCode(), JsonCodec::decode(out)};
    }
    // Ends the run if it still goes; what it wrote.
    QByteArray stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        return m_process.readAllStandardError() + m_process.readAllStandardOutput();
    }

private:
    QProcess m_process;
};

QString text(const Json &value)
{
    return value.is_string() ? JsonCodec::toQString(value) : QString();
}

QString pollTarget(const Profile &profile)
{
    return kEphemeral + QStringLiteral("/mailboxes/") + QString::fromUtf8(QUrl::toPercentEncoding(profile.mailboxId))
           + QStringLiteral("/poll");
}

bool isPollOf(const Logged &entry, const Profile &profile)
{
    return entry.method == QLatin1String("POST") && entry.target == pollTarget(profile);
}

bool isSend(const Logged &entry)
{
    return entry.method == QLatin1String("POST") && entry.target == kEphemeral + QStringLiteral("/send");
}

} // namespace

class TestTypingEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

    // The relay's whole request log so far (not cleared).
    QList<Logged> relayLog()
    {
        QList<Logged> out;
        for (const Json &entry : m_harness.control("GET", QStringLiteral("/log"))) {
            Logged logged;
            logged.method = text(entry["method"]);
            logged.target = text(entry["target"]);
            logged.status = entry["status"].is_number_integer() ? entry["status"].get<int>() : 0;
            logged.atMs = entry.contains("atMs") && entry["atMs"].is_number_integer() ? entry["atMs"].get<qint64>() : 0;
            out.append(logged);
        }
        return out;
    }
    void clearLog() { m_harness.control("POST", QStringLiteral("/log/clear")); }

    // Registers the profile and turns its typing setting on; "" or the failure.
    QString prepareProfile(Profile &profile)
    {
        const Json registration = TestSupport::registerIn(profile.home);
        if (!registration.is_object())
            return QStringLiteral("register failed");
        profile.userId = text(registration["userId"]);
        profile.mailboxId = text(registration["mailboxId"]);
        if (profile.userId.isEmpty() || profile.mailboxId.isEmpty())
            return QStringLiteral("register gave no address or mailbox: ") + QString::fromUtf8(JsonCodec::encode(registration));
        const QString unlocked = setAppLock(profile, false);
        return unlocked.isEmpty() ? setTyping(profile, true) : unlocked;
    }
    // The app lock's own setting: off, a run comes up unlocked; on (the
    // default), a run comes up locked, as at a cold start.
    QString setAppLock(const Profile &profile, bool enabled)
    {
        const auto [code, out] = profile.home.run({QStringLiteral("prefs-set"), QStringLiteral("am_app_lock_enabled"),
                                                   enabled ? QStringLiteral("true") : QStringLiteral("false")});
        if (code != 0 || out["saved"] != Json(true))
            return QStringLiteral("prefs-set failed: ") + QString::fromUtf8(JsonCodec::encode(out));
        return QString();
    }
    QString setTyping(const Profile &profile, bool enabled)
    {
        const auto [code, out] = profile.home.run(
            {QStringLiteral("store-op"), QStringLiteral("typingIndicators"), QStringLiteral("setEnabled")},
            JsonCodec::encode(Json{{"value", enabled}}));
        if (code != 0 || out["state"]["enabled"] != Json(enabled))
            return QStringLiteral("setEnabled failed: ") + QString::fromUtf8(JsonCodec::encode(out));
        return QString();
    }
    // `owner` accepts `peer` (a direct grant, with its contact and direct
    // chat) and, with `deviceApproval`, also confirms the peer's safety
    // number (a device approval). The chat id at `owner`, or none.
    std::optional<QString> approve(const Profile &owner, const Profile &peer, bool deviceApproval)
    {
        const auto [code, out] = owner.home.run({QStringLiteral("contact-approve"), peer.userId, QStringLiteral("Peer")});
        if (code != 0 || out["devices"].size() != 1) {
            qWarning("contact-approve: %s", JsonCodec::encode(out).constData());
            return std::nullopt;
        }
        if (deviceApproval) {
            const auto [verified, devices] = owner.home.run({QStringLiteral("contact-verify"), peer.userId});
            if (verified != 0 || devices["devices"].size() != 1) {
                qWarning("contact-verify: %s", JsonCodec::encode(devices).constData());
                return std::nullopt;
            }
        }
        return text(out["chatId"]);
    }
    // Waits until the profile's poll has reached the relay and been taken.
    bool waitForPoll(const Profile &profile, Background &watch)
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && watch.running()) {
            for (const Logged &entry : relayLog()) {
                if (isPollOf(entry, profile) && entry.status == 200)
                    return true;
            }
            QThread::msleep(200);
        }
        return false;
    }
    // `typist` types in `typistChat` for `keys` seconds once `watcher`,
    // with `watcherChat` open, has polled (the relay's log is cleared
    // then); both outputs, or nulls.
    std::pair<Json, Json> typeWhileWatched(const Profile &typist, const QString &typistChat, const Profile &watcher,
                                           const QString &watcherChat, int keys = 7, int watchSeconds = 25)
    {
        Background watch(watcher.home, {QStringLiteral("typing-watch"), watcherChat, QString::number(watchSeconds)});
        if (!waitForPoll(watcher, watch)) {
            for (const Logged &entry : relayLog())
                qWarning("%s %s %d", qPrintable(entry.method), qPrintable(entry.target), entry.status);
            qWarning("the watcher never polled: %s", watch.stop().constData());
            return {};
        }
        clearLog();
        const auto [sendCode, sent] = typist.home.run({QStringLiteral("typing-send"), typistChat, QString::number(keys)});
        if (sendCode != 0) {
            qWarning("typing-send: %s", JsonCodec::encode(sent).constData());
            return {};
        }
        const auto [watchCode, watched] = watch.finish();
        if (watchCode != 0) {
            qWarning("typing-watch: %s %s", JsonCodec::encode(watched).constData(), watch.stop().constData());
            return {};
        }
        return {sent, watched};
    }
    // Two registered profiles, unlocked, with the typing setting on, where
    // each has accepted the other (`deviceApproval`: also with a device
    // approval); the chat ids at each.
    bool pair(Profile &first, Profile &second, bool firstApproves, bool secondApproves, QString &chatAtFirst,
              QString &chatAtSecond)
    {
        for (Profile *profile : {&first, &second}) {
            const QString failure = prepareProfile(*profile);
            if (!failure.isEmpty()) {
                qWarning("%s", qPrintable(failure));
                return false;
            }
        }
        const std::optional<QString> atFirst = approve(first, second, firstApproves);
        const std::optional<QString> atSecond = approve(second, first, secondApproves);
        if (!atFirst || !atSecond)
            return false;
        chatAtFirst = *atFirst;
        chatAtSecond = *atSecond;
        return true;
    }
    static QList<Logged> sendsIn(const QList<Logged> &log)
    {
        QList<Logged> out;
        for (const Logged &entry : log) {
            if (isSend(entry))
                out.append(entry);
        }
        return out;
    }

    // Keystrokes every second for 7 s: announcements at about 0, 3 and 6 s,
    // at least 3 s apart, then one stop at least 4 s after the last key.
    static void checkDispatchPattern(const Json &dispatches, bool sent)
    {
        QCOMPARE(dispatches.size(), size_t(4));
        for (size_t i = 0; i < 4; ++i) {
            QCOMPARE(dispatches[i]["active"], Json(i < 3));
            QCOMPARE(dispatches[i]["sent"], Json(sent));
        }
        const qint64 first = dispatches[0]["atMs"].get<qint64>();
        const qint64 second = dispatches[1]["atMs"].get<qint64>();
        const qint64 third = dispatches[2]["atMs"].get<qint64>();
        const qint64 stop = dispatches[3]["atMs"].get<qint64>();
        QVERIFY2(first >= 0 && first < 1000, qPrintable(QString::number(first)));
        QVERIFY2(second - first >= 3000 && second - first < 5500, qPrintable(QString::number(second - first)));
        QVERIFY2(third - second >= 3000 && third - second < 5500, qPrintable(QString::number(third - second)));
        QVERIFY2(stop - third >= 3900 && stop - third < 7000, qPrintable(QString::number(stop - third)));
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
    void cleanup() { m_harness.stopRelay(); }

    // Device approvals both ways: the watcher lists the typist from its
    // first poll after the first announcement until its first poll after
    // the stop, well before the last announcement would have expired.
    void approvedPeersSeeTyping()
    {
        Profile alice, bob;
        QString chatAtAlice, chatAtBob;
        QVERIFY(pair(alice, bob, true, true, chatAtAlice, chatAtBob));

        const auto [sent, watched] = typeWhileWatched(alice, chatAtAlice, bob, chatAtBob);
        QVERIFY(sent.is_object() && watched.is_object());
        checkDispatchPattern(sent["dispatches"], true);
        if (QTest::currentTestFailed()) {
            qWarning("dispatches: %s", JsonCodec::encode(sent).constData());
            return;
        }

        QCOMPARE(watched["availability"], Json("available"));
        const Json &changes = watched["changes"];
        QCOMPARE(changes.size(), size_t(2));
        QCOMPARE(changes[0]["typing"], Json::array({alice.userId.toStdString()}));
        QCOMPARE(changes[1]["typing"], Json::array());

        // The relay took four sends of Alice's; Bob's polls after the first
        // and after the last bracket what he saw.
        const QList<Logged> log = relayLog();
        QList<qsizetype> sends;
        for (qsizetype i = 0; i < log.size(); ++i) {
            if (isSend(log[i])) {
                QCOMPARE(log[i].status, 200);
                sends.append(i);
            }
        }
        QCOMPARE(sends.size(), qsizetype(4));
        const auto nextPollOfBob = [&](qsizetype after) -> std::optional<Logged> {
            for (qsizetype i = after + 1; i < log.size(); ++i) {
                if (isPollOf(log[i], bob) && log[i].status == 200)
                    return log[i];
            }
            return std::nullopt;
        };
        const std::optional<Logged> afterFirst = nextPollOfBob(sends.first());
        const std::optional<Logged> afterStop = nextPollOfBob(sends.last());
        QVERIFY(afterFirst && afterStop);
        // Bob polls every 2 s: his next poll follows each send within a few
        // seconds.
        QVERIFY2(afterFirst->atMs - log[sends.first()].atMs < 4000,
                 qPrintable(QString::number(afterFirst->atMs - log[sends.first()].atMs)));
        QVERIFY2(afterStop->atMs - log[sends.last()].atMs < 4000,
                 qPrintable(QString::number(afterStop->atMs - log[sends.last()].atMs)));
        // Listed at the poll after the first announcement and dropped at the
        // poll after the stop: the time between the two changes is the time
        // between those polls (polls are 2 s apart, so another poll would be
        // off by 2 s or more; an expiry of the last announcement instead of
        // the stop would come later).
        const qint64 shown = changes[1]["atMs"].get<qint64>() - changes[0]["atMs"].get<qint64>();
        const qint64 polled = afterStop->atMs - afterFirst->atMs;
        QVERIFY2(qAbs(shown - polled) < 1000, qPrintable(QStringLiteral("shown %1 ms, polled %2 ms apart").arg(shown).arg(polled)));
    }

    // Typing goes only to devices with a device approval: Alice holds only
    // a direct grant for Carol's device, which polls for her; her
    // announcements and stop find Carol active but encrypt nothing for her,
    // so nothing is sent.
    void directGrantGetsNoTyping()
    {
        Profile alice, carol;
        QString chatAtAlice, chatAtCarol;
        QVERIFY(pair(alice, carol, false, true, chatAtAlice, chatAtCarol));

        const auto [sent, watched] = typeWhileWatched(alice, chatAtAlice, carol, chatAtCarol);
        QVERIFY(sent.is_object() && watched.is_object());
        checkDispatchPattern(sent["dispatches"], false);
        if (QTest::currentTestFailed()) {
            qWarning("dispatches: %s", JsonCodec::encode(sent).constData());
            return;
        }
        QCOMPARE(watched["availability"], Json("available"));
        QCOMPARE(watched["changes"], Json::array());
        const QList<Logged> log = relayLog();
        qsizetype targets = 0;
        for (const Logged &entry : log)
            targets += entry.target == kEphemeral + QStringLiteral("/targets") && entry.status == 200 ? 1 : 0;
        QCOMPARE(targets, qsizetype(4)); // Carol's device was asked about each time
        QCOMPARE(sendsIn(log).size(), qsizetype(0));
    }

    // Typing is taken only from devices with a device approval: Carol holds
    // only a direct grant for Alice's device; Alice (who approved Carol's
    // device) sends, the relay hands it to Carol's polls, and Carol shows
    // nothing.
    void typingFromADirectGrantIsIgnored()
    {
        Profile alice, carol;
        QString chatAtAlice, chatAtCarol;
        QVERIFY(pair(alice, carol, true, false, chatAtAlice, chatAtCarol));

        const auto [sent, watched] = typeWhileWatched(alice, chatAtAlice, carol, chatAtCarol);
        QVERIFY(sent.is_object() && watched.is_object());
        checkDispatchPattern(sent["dispatches"], true);
        if (QTest::currentTestFailed()) {
            qWarning("dispatches: %s", JsonCodec::encode(sent).constData());
            return;
        }
        QCOMPARE(watched["availability"], Json("available"));
        QCOMPARE(watched["changes"], Json::array());
        // Carol polled while Alice's messages were live.
        const QList<Logged> log = relayLog();
        const QList<Logged> sends = sendsIn(log);
        QCOMPARE(sends.size(), qsizetype(4));
        bool polledAfter = false;
        for (const Logged &entry : log)
            polledAfter = polledAfter || (isPollOf(entry, carol) && entry.status == 200 && entry.atMs > sends.first().atMs);
        QVERIFY(polledAfter);
    }

    // A relay whose capabilities differ from the ones typing needs: the
    // watcher reports typing unavailable and neither polls nor asks again
    // within the minute.
    void differentCapabilitiesLeaveTypingUnavailable()
    {
        Profile alice, bob;
        QString chatAtAlice, chatAtBob;
        QVERIFY(pair(alice, bob, true, true, chatAtAlice, chatAtBob));
        m_harness.control("POST", QStringLiteral("/script"),
                          Json{{"path", "/v1/ephemeral/capabilities"},
                               {"status", 200},
                               {"raw", R"({"ok":true,"protocolVersion":1,"noPush":true,"ttlMs":9000,"leaseMs":10000})"}});
        clearLog();
        const auto [code, watched] = bob.home.run({QStringLiteral("typing-watch"), chatAtBob, QStringLiteral("6")});
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::encode(watched), QByteArray(R"({"availability":"unavailable","changes":[]})"));
        QStringList requests;
        for (const Logged &entry : relayLog())
            requests.append(entry.method + QLatin1Char(' ') + entry.target);
        QCOMPARE(requests, QStringList{QStringLiteral("GET /v1/ephemeral/capabilities")});
    }

    // With the typist's setting off, or its application locked, none of its
    // typing reaches the relay, while its peer polls for it: the relay sees
    // only the peer's polls and lease close.
    void nothingReachesTheRelay_data()
    {
        QTest::addColumn<bool>("settingOff");
        QTest::newRow("setting off") << true;
        QTest::newRow("locked") << false;
    }
    void nothingReachesTheRelay()
    {
        QFETCH(bool, settingOff);
        Profile alice, bob;
        QString chatAtAlice, chatAtBob;
        QVERIFY(pair(alice, bob, true, true, chatAtAlice, chatAtBob));
        const QString failure = settingOff ? setTyping(alice, false) : setAppLock(alice, true);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        const auto [sent, watched] = typeWhileWatched(alice, chatAtAlice, bob, chatAtBob, 3, 16);
        QVERIFY(sent.is_object() && watched.is_object());
        QCOMPARE(sent["dispatches"], Json::array());
        QCOMPARE(watched["availability"], Json("available"));
        QCOMPARE(watched["changes"], Json::array());
        const QString bobsLease = kEphemeral + QStringLiteral("/mailboxes/")
                                  + QString::fromUtf8(QUrl::toPercentEncoding(bob.mailboxId));
        for (const Logged &entry : relayLog()) {
            const bool bobs = isPollOf(entry, bob) || (entry.method == QLatin1String("DELETE") && entry.target == bobsLease);
            QVERIFY2(bobs, qPrintable(entry.method + QLatin1Char(' ') + entry.target));
        }
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestTypingEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_typing_end_to_end.moc"
