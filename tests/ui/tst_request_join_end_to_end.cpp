// The message request views and the join chat screen against the relay and
// helper stand-ins, through `oskel-devtool ui` over real profiles: a request
// from a device the user never approved is listed, opened (its waiting
// message lands in the sender's chat) or declined (its later messages are
// dropped); a group invitation is joined (the conversation opens), refused
// as used up, or fails on a relay error.
#include "support/test_support.h"

#include "core/relay/transport_flavour.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <cstdlib>
#include <unistd.h>

using TestSupport::DevtoolHome;

namespace {

// Set just before the program is run again. It keeps main() from entering a namespace twice and
// tells initTestCase() that the relay's host name resolves.
const char *kInside = "OSKEL_VIEWS_E2E_INSIDE";
// A fixed port will do because loopback belongs to this run's own network namespace, so programs
// outside it cannot hold the port.
const int kControlPort = 8444;
// Real time for work that waits on the relay and the helper.
const int kWaitMs = 60000;

QString sourceDir()
{
    return QString::fromUtf8(qgetenv("OSKEL_SOURCE_DIR"));
}

// True only for a normal exit with code 0. A program that cannot be started, or that takes over a
// minute, counts as failed.
bool run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Re-runs this program inside a network and mount namespace of its own (as
// root), with a hosts file for the relay and web hosts bound over
// /etc/hosts and loopback up. Returns only when that cannot be done; the
// tests then skip.
void enterNamespace(int argc, char **argv)
{
    // Without root or either tool there is nothing to try, so the caller goes on outside the
    // namespace with kInside unset.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return;
    // The process id keeps runs going on at the same time from sharing a hosts file.
    const QString hostsPath = QDir::temp().filePath(QStringLiteral("oskel-views-e2e-hosts-%1").arg(getpid()));
    QFile file(hostsPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write("127.0.0.1 localhost relay.oskel.test www.oskel.test\n::1 localhost\n");
    file.close();
    // With `sh -c`, the first argument after the script becomes $0 and the rest become $@. So $0
    // is the hosts file and $@ is the command to run, and the && chain stops before that command
    // if the mount or the loopback step fails.
    const QByteArray enter = "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\"";
    // A dry run of the same steps with `true` as the command. It is needed because a successful
    // execvp never comes back to report that the mount failed later. The single quotes keep the
    // outer shell from expanding $0 and $@ too early.
    const QByteArray probe = "unshare --net --mount -- /bin/sh -c '" + enter + "' '" + hostsPath.toLocal8Bit()
                             + "' true >/dev/null 2>&1";
    if (std::system(probe.constData()) != 0) {
        QFile::remove(hostsPath);
        qWarning("No network namespace can be made here: the relay end-to-end tests are skipped.");
        return;
    }
    // Both variables must be set before execvp, since the new process image inherits the
    // environment as it stands then.
    qputenv(kInside, "1");
    qputenv("OSKEL_RELAY_E2E_HOSTS", hostsPath.toLocal8Bit());
    // Everything after the hosts path is this program's own command line, argv[0] included, so
    // test names and options given by the caller still apply inside.
    std::vector<QByteArray> args{"unshare", "--net", "--mount", "--", "/bin/sh", "-c", enter, hostsPath.toLocal8Bit()};
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    // These point into the buffers of `args`, which must stay alive and unchanged until execvp.
    // The closing null ends the list, as execvp requires.
    std::vector<char *> pointers;
    for (QByteArray &arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execvp("unshare", pointers.data());
    // Reached only when execvp failed. The marker is taken back so that initTestCase() skips
    // instead of running against the machine's real network.
    qunsetenv(kInside);
    QFile::remove(hostsPath);
}

// Compares the whole text, not a part of it, and passes over widgets whose text is not a string.
bool showsText(const Json &tree, const QString &text)
{
    for (const Json &widget : tree.at("widgets")) {
        if (widget.at("text").is_string() && JsonCodec::toQString(widget.at("text")) == text)
            return true;
    }
    return false;
}

// The result points into `tree`, so the tree must outlive it. Null means that no widget has the
// key, which the tests also use to check that a card is gone.
const Json *widgetKeyed(const Json &tree, const QString &key)
{
    for (const Json &widget : tree.at("widgets")) {
        if (widget.at("key").is_string() && JsonCodec::toQString(widget.at("key")) == key)
            return &widget;
    }
    return nullptr;
}

QStringList snackBars(const Json &tree)
{
    QStringList out;
    for (const Json &text : tree.at("snackBars"))
        out.append(JsonCodec::toQString(text));
    return out;
}

// The join screen's texts for a refused join.
namespace JoinTexts {
// These must match the screen's wording exactly: the scripts wait for them, and checkRefused()
// compares them with the snack bar.
const char *const fresh = "Ask a group member for a new invite link or QR code. Each invite is for one person.";
const char *const failed = "Couldn't join that group chat yet.";
} // namespace JoinTexts

} // namespace

class TestRequestJoinEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Holds the pictures apart from the certificates and relay state in m_dir, so that they alone
    // can be kept after a run.
    QTemporaryDir m_scripts;
    std::unique_ptr<QProcess> m_relay;
    // The relay's state directory for the current test. init() sets it before startRelay() reads
    // it.
    QString m_state;

    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Returns once the relay has printed its ready line, so a test's first request does not race
    // its start. The certificate files from initTestCase() and the state directory must exist by
    // then. Its error output goes straight to the test's own.
    void startRelay()
    {
        m_relay = std::make_unique<QProcess>();
        m_relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_relay->start(QStringLiteral("node"),
                       {sourceDir() + QStringLiteral("/stand-ins/relay/oskel-relay.js"), QStringLiteral("--state"), m_state,
                        QStringLiteral("--cert"), file(QStringLiteral("relay.pem")), QStringLiteral("--key"),
                        file(QStringLiteral("relay.key")), QStringLiteral("--control-port"), QString::number(kControlPort)});
        QVERIFY(m_relay->waitForStarted());
        QVERIFY2(m_relay->waitForReadyRead(20000), "the relay stand-in did not start");
        QVERIFY(m_relay->readLine().contains("\"ready\":true"));
    }
    // Asks the relay to end, and kills it after five seconds if it has not. Does nothing when no
    // relay was started, so cleanup() may call it after a failed init().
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
        // Blocks in a local event loop until the reply is finished, so the call reads as a plain
        // function. The HTTP status is not looked at: the caller gets the decoded body whatever
        // the outcome. A GET carries no body, even though `body` has a default.
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(kControlPort).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkReply *reply = manager.sendCustomRequest(request, method, method == "GET" ? QByteArray() : JsonCodec::encode(body));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray bytes = reply->readAll();
        reply->deleteLater();
        return JsonCodec::decode(bytes);
    }

    // A registered profile, unlocked (no app lock), named when `name` is
    // given; its registration {userId, deviceId, mailboxId}.
    Json profile(const DevtoolHome &home, const QString &name = {})
    {
        // Registration comes first because its output, not the seed's, is what the callers need.
        // Either step failing gives a null value, which the tests catch with is_object().
        const auto [code, out] = home.run({QStringLiteral("register")});
        if (code != 0) {
            qWarning("%s", JsonCodec::encode(out).constData());
            return Json();
        }
        // With the app lock off, the later runs can open the profile without anyone there to
        // unlock it.
        Json seed{{"security", Json{{"appLock", false}}}};
        if (!name.isEmpty())
            seed["identity"] = Json{{"displayName", name.toStdString()}};
        const auto [seeded, seedOut] = home.run({QStringLiteral("seed")}, JsonCodec::encode(seed));
        if (seeded != 0) {
            qWarning("%s", JsonCodec::encode(seedOut).constData());
            return Json();
        }
        return out;
    }
    // Runs `ui VIEW` in a profile with the input and script; the run's output.
    Json ui(const DevtoolHome &home, const QString &view, const Json &input, const Json &script, const QString &png)
    {
        QTemporaryDir dir;
        // The window settles (page and card transitions end) before its picture.
        Json steps = script;
        // Added after the caller's steps, so the final tree and the picture show the view 600 ms
        // after the last wait was met.
        steps.push_back(Json{{"advanceMs", 600}});
        const QString scriptPath = TestSupport::writeUiScript(dir, steps);
        QStringList args{QStringLiteral("ui"), view, QStringLiteral("--input"), JsonCodec::encodeToString(input),
                         QStringLiteral("--script"), scriptPath};
        if (!png.isEmpty())
            args << QStringLiteral("--png") << m_scripts.filePath(png);
        const auto [code, out] = home.run(args);
        if (code != 0)
            qWarning("%s", JsonCodec::encode(out).constData());
        // A failed run gives null in place of its error output, which has been logged by then.
        // Callers check is_object() before they read dumps or the final tree.
        return code == 0 ? out : Json();
    }
    // `sender` approves `receiverId` as a contact and posts `text` to it;
    // the sender's chat id.
    QString post(const DevtoolHome &sender, const QString &receiverId, const QString &text, QString chatId = {})
    {
        // Approving is needed for the first message only. Passing the chat id of an earlier post
        // skips it, as the second message from eve does.
        if (chatId.isEmpty()) {
            const auto [approved, chat] = sender.run({QStringLiteral("contact-approve"), receiverId, QStringLiteral("Ann")});
            if (approved != 0) {
                qWarning("%s", JsonCodec::encode(chat).constData());
                return {};
            }
            chatId = JsonCodec::toQString(chat["chatId"]);
        }
        const auto [posted, out] = sender.run({QStringLiteral("mailbox-post"), chatId, text});
        // The receiver has one registered device here, so exactly one accepted delivery is
        // expected. Any other count is a failure and gives an empty id.
        if (posted != 0 || out["accepted"].size() != 1) {
            qWarning("%s", JsonCodec::encode(out).constData());
            return {};
        }
        return chatId;
    }
    // The chats of a profile whose contact is `userId`.
    static QStringList chatsWith(const DevtoolHome &home, const QString &userId)
    {
        // Chats without a contactId are passed over. The contains() check has to come first,
        // because reading a missing key of a const object is not allowed.
        QStringList ids;
        const Json list = home.run({QStringLiteral("chats-list")}).second;
        for (const Json &chat : list["chats"]) {
            if (chat.contains("contactId") && chat["contactId"] == Json(userId.toStdString()))
                ids.append(JsonCodec::toQString(chat["id"]));
        }
        return ids;
    }

    // One signed relay request from a profile: {status, body (decoded)}.
    static std::pair<int, Json> relayRequest(const DevtoolHome &home, const QString &method, const QString &path,
                                             const std::optional<Json> &body = std::nullopt)
    {
        // Two outcomes are kept apart: a devtool run that fails gives status -1, while an HTTP
        // error from the relay comes back as its own status. The body arrives as a string inside
        // the devtool's JSON, hence the second decode. No body means empty input, whereas an empty
        // object is sent as {}.
        const auto [code, out] = home.run({QStringLiteral("relay-request"), method, path}, body ? JsonCodec::encode(*body) : QByteArray());
        if (code != 0) {
            qWarning("%s", JsonCodec::encode(out).constData());
            return {-1, out};
        }
        return {out["status"].get<int>(), JsonCodec::decode(JsonCodec::toQString(out["body"]))};
    }
    // The stored title of a profile's chat, or nothing without that chat.
    static std::optional<QString> chatTitle(const DevtoolHome &home, const QString &chatId)
    {
        // Nothing means that the profile has no such chat, which the tests use as proof that a
        // refused join stored none.
        const Json list = home.run({QStringLiteral("chats-list")}).second;
        for (const Json &chat : list["chats"]) {
            if (chat["id"] == Json(chatId.toStdString()))
                return JsonCodec::toQString(chat["title"]);
        }
        return std::nullopt;
    }
    // A join that ended in `message`: no conversation, the invitation still
    // in the field, the button ready again.
    static void checkRefused(const Json &out, const QString &invite, const QString &message)
    {
        // The card is null while no conversation is open; after a join it would be the thread's
        // path. A failed check leaves only this helper, so the calling test carries on to its next
        // line with the failure recorded.
        const Json &final = out["final"];
        QCOMPARE(snackBars(final), QStringList{message});
        QCOMPARE(final["card"], Json());
        QCOMPARE(TestSupport::keyedText(final, "join-invite-field"), std::optional<QString>(invite));
        const Json *button = widgetKeyed(final, QStringLiteral("join-submit"));
        QVERIFY(button);
        QCOMPARE((*button)["text"], Json("Join"));
        QCOMPARE((*button)["enabled"], Json(true));
    }

private slots:
    // Skipping or failing here keeps the test functions from running. The certificates are made
    // once and shared by the relays of both tests.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty(kInside))
            QSKIP("needs root and unshare for a network namespace of its own");
        const QString hosts = qEnvironmentVariable("OSKEL_RELAY_E2E_HOSTS");
        if (!hosts.isEmpty())
            QFile::remove(hosts); // bound over /etc/hosts already
        for (const char *dir : {"/stand-ins/relay/node_modules/@signalapp", "/stand-ins/helper/node_modules/@signalapp"}) {
            if (!QFileInfo(sourceDir() + QString::fromLatin1(dir)).isDir())
                QFAIL("stand-in dependencies are missing: run scripts/install-deps.sh");
        }
        const QString openssl = QStringLiteral("openssl");
        // The tests' own authority, valid for one day. Its key signs the relay's certificate
        // below, so this step has to come first.
        QVERIFY(run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "1", "-subj", "/CN=Oskel Test CA",
                              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
        QVERIFY(run(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                              file("relay.key"), "-out", file("relay.csr"), "-subj", "/CN=relay.oskel.test"}));
        // The host name is given as a subject alternative name because TLS clients match that
        // field. It must equal the relay's name in the hosts file, relay.oskel.test.
        QFile ext(file("ext.cnf"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=DNS:relay.oskel.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        ext.close();
        // Signs the relay's request with the authority's key. The relay is started with the
        // resulting relay.pem and relay.key.
        QVERIFY(run(openssl, {"x509", "-req", "-in", file("relay.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                              "-CAcreateserial", "-out", file("relay.pem"), "-days", "1", "-extfile", file("ext.cnf")}));
        // The variable is inherited by each process started from here on, while the call below it
        // adds the same authority in this process.
        qputenv("OSKEL_TEST_CA_FILE", file("ca.pem").toUtf8());
        TransportFlavour::addTestAuthorities(file("ca.pem"));
        // When OSKEL_KEEP_PNG is set, the picture directory is left behind for looking at.
        m_scripts.setAutoRemove(qEnvironmentVariableIsEmpty("OSKEL_KEEP_PNG"));
    }
    // Each test gets a relay with an empty state of its own, so registrations, mailboxes and
    // groups from one cannot show up in the next. The time in milliseconds makes the directory
    // name new.
    void init()
    {
        m_state = file(QStringLiteral("state-") + QString::number(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(QDir().mkpath(m_state));
        startRelay();
    }
    // Qt Test calls this after a failed test as well, which frees the fixed control port for the
    // next relay.
    void cleanup()
    {
        stopRelay();
    }

    // Two devices the user never approved write to her: both wait as
    // requests in the list. Declining one removes it, and what it sends
    // later is dropped; opening the other approves it and its waiting
    // message is stored in its chat.
    void requestsOpenedAndDeclined()
    {
        DevtoolHome ann;
        DevtoolHome bob;
        DevtoolHome eve;
        const Json annReg = profile(ann);
        const Json bobReg = profile(bob);
        const Json eveReg = profile(eve);
        QVERIFY(annReg.is_object() && bobReg.is_object() && eveReg.is_object());
        const QString annId = JsonCodec::toQString(annReg["userId"]);
        const QString bobId = JsonCodec::toQString(bobReg["userId"]);
        const QString eveId = JsonCodec::toQString(eveReg["userId"]);
        // Both messages are posted before ann's view opens, so the relay already holds two when
        // the tile first loads.
        QVERIFY(!post(bob, annId, QStringLiteral("hello from bob")).isEmpty());
        const QString eveChat = post(eve, annId, QStringLiteral("hello from eve"));
        QVERIFY(!eveChat.isEmpty());

        // A card's key names both user and device, since a request belongs to one device. The
        // buttons add -open and -decline to it.
        const QString bobCard = QStringLiteral("message-request-%1-%2").arg(bobId).arg(bobReg["deviceId"].get<qint64>());
        const QString eveCard = QStringLiteral("message-request-%1-%2").arg(eveId).arg(eveReg["deviceId"].get<qint64>());
        const QString accepted = QStringLiteral("Request accepted. Return to Chats to read your messages.");
        const QString declined = QStringLiteral("Request declined.");
        // The decline is finished, and dumped, before the other card is opened; that dump shows
        // one card gone and one still there. After the accepted text the script also waits for the
        // empty list, so the final tree is not read with bob's card still in it.
        const Json out = ui(ann, QStringLiteral("MessageRequestsTile"), Json{{"live", true}},
                            Json::array({Json{{"waitFor", Json::array({"message-requests-tile", kWaitMs})}},
                                         Json{{"dump", "tile"}},
                                         Json{{"click", "message-requests-tile"}},
                                         Json{{"advanceMs", 600}},
                                         Json{{"dump", "list"}},
                                         Json{{"png", m_scripts.filePath(QStringLiteral("requests-list.png")).toStdString()}},
                                         Json{{"click", (eveCard + QStringLiteral("-decline")).toStdString()}},
                                         Json{{"waitFor", Json::array({declined.toStdString(), kWaitMs})}},
                                         Json{{"dump", "declined"}},
                                         Json{{"click", (bobCard + QStringLiteral("-open")).toStdString()}},
                                         Json{{"waitFor", Json::array({accepted.toStdString(), kWaitMs})}},
                                         Json{{"waitFor", Json::array({"message-request-empty", kWaitMs})}}}),
                            QStringLiteral("requests-accepted.png"));
        QVERIFY(out.is_object());
        // One request for each of the two senders, bob and eve.
        QVERIFY(showsText(out["dumps"]["tile"], QStringLiteral("Message requests (2)")));
        const Json &list = out["dumps"]["list"];
        QVERIFY(widgetKeyed(list, bobCard) && widgetKeyed(list, eveCard));
        QVERIFY(showsText(list, QStringLiteral("Unknown sender")));
        QVERIFY(showsText(list, QStringLiteral("Oskel ID: %1 \u00b7 Device %2").arg(bobId).arg(bobReg["deviceId"].get<qint64>())));
        // The decline took only that device's card.
        QVERIFY(!widgetKeyed(out["dumps"]["declined"], eveCard));
        QVERIFY(widgetKeyed(out["dumps"]["declined"], bobCard));
        const Json &final = out["final"];
        QVERIFY(showsText(final, accepted));
        QVERIFY(showsText(final, QStringLiteral("No pending requests.")));
        QVERIFY(!widgetKeyed(final, bobCard));

        // Bob's message was stored in his chat, once.
        const QStringList bobChats = chatsWith(ann, bobId);
        // Exactly one chat and one message: opening a request must neither create the contact's
        // chat twice nor store the waiting message twice.
        QCOMPARE(bobChats.size(), 1);
        const Json messages = ann.run({QStringLiteral("messages"), bobChats.first()}).second;
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages[0]["body"], Json("hello from bob"));
        QCOMPARE(messages[0]["senderId"], Json(bobId.toStdString()));
        // Eve's was discarded, and what she sends now is dropped unread.
        QVERIFY(chatsWith(ann, eveId).isEmpty());
        QCOMPARE(ann.run({QStringLiteral("requests")}).second["requests"], Json::array());
        // Posts into the chat eve already has, so she does not approve ann again.
        QVERIFY(!post(eve, annId, QStringLiteral("still there?"), eveChat).isEmpty());
        const auto [synced, sync] = ann.run({QStringLiteral("sync")});
        QVERIFY2(synced == 0, JsonCodec::encode(sync).constData());
        // One envelope seen shows that the message did reach ann, so the empty `received` means it
        // was dropped and not merely late. The empty mailbox further down shows that it is not
        // left at the relay to come back on the next sync.
        QCOMPARE(sync["result"]["envelopesSeen"], Json(1));
        QCOMPARE(sync["received"], Json::array());
        QCOMPARE(ann.run({QStringLiteral("requests")}).second["requests"], Json::array());
        QCOMPARE(ann.run({QStringLiteral("mailbox-fetch")}).second["page"]["envelopes"], Json::array());
        QVERIFY(chatsWith(ann, eveId).isEmpty());
    }

    // A group invitation from its member: the first person to use it joins
    // and lands in the conversation; the next is told to ask for a fresh
    // one; a relay failure is told as such. Each failure leaves the field
    // as it was and the button ready.
    void joinFromInvitation()
    {
        DevtoolHome bob;
        DevtoolHome ann;
        DevtoolHome eve;
        const Json bobReg = profile(bob, QStringLiteral("Bob"));
        const Json annReg = profile(ann, QStringLiteral("Ann"));
        QVERIFY(bobReg.is_object() && annReg.is_object() && profile(eve, QStringLiteral("Eve")).is_object());
        const QString bobId = JsonCodec::toQString(bobReg["userId"]);
        const QString annId = JsonCodec::toQString(annReg["userId"]);
        const QString groupId = QStringLiteral("climbing-team");
        // The group is stored at the relay as "Climbing team" while the link built below says
        // "Climbers". The two differ so that the title check can tell which one was used.
        const auto [ensured, group] = relayRequest(bob, QStringLiteral("POST"), QStringLiteral("/v1/groups/ensure"),
                                                   Json{{"groupId", groupId.toStdString()}, {"title", "Climbing team"},
                                                        {"creatorUserId", bobId.toStdString()}});
        QCOMPARE(ensured, 200);
        const auto [invited, invitation] =
            relayRequest(bob, QStringLiteral("POST"), QStringLiteral("/v1/groups/%1/invites").arg(groupId), Json::object());
        QCOMPARE(invited, 200);
        QUrl link(QStringLiteral("https://www.oskel.test/join"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("chatId"), groupId);
        query.addQueryItem(QStringLiteral("title"), QStringLiteral("Climbers"));
        query.addQueryItem(QStringLiteral("sharedSecret"), QStringLiteral("c2lndwHeJJHbK4RinQ5fw5JtcQbwJUTrJF3rC8zhzQC"));
        link.setQuery(query);
        // The invite token travels in the fragment, the part of a link that browsers do not send
        // to the web host. The group and its titles are in the query.
        link.setFragment(QStringLiteral("og1.") + JsonCodec::toQString(invitation["inviteToken"]));
        // One encoded string serves as the screen's input, as the typed text and as the value
        // expected back in the field, so a change made by the field would show.
        const QString invite = link.toString(QUrl::FullyEncoded);
        const QString thread = QStringLiteral("/thread/") + groupId;

        // Opened with the invitation, the screen joins at once; the relay's
        // title wins over the invitation's.
        const Json joined = ui(ann, QStringLiteral("JoinChatScreen"), Json{{"initialInvite", invite.toStdString()}},
                               Json::array({Json{{"waitFor", Json::array({"ThreadScreen", kWaitMs})}}}), QStringLiteral("join-ok.png"));
        QVERIFY(joined.is_object());
        QCOMPARE(joined["final"]["card"], Json(thread.toStdString()));
        QCOMPARE(snackBars(joined["final"]), QStringList());
        QCOMPARE(chatTitle(ann, groupId), std::optional<QString>(QStringLiteral("Climbing team")));
        const auto [listed, members] = relayRequest(bob, QStringLiteral("GET"), QStringLiteral("/v1/groups/%1/devices").arg(groupId));
        QCOMPARE(listed, 200);
        // The arrays are compared in order: bob, who created the group, and then ann. Her entry
        // shows that the join reached the relay and not just her own profile.
        QCOMPARE(members["memberUserIds"], Json::array({bobId.toStdString(), annId.toStdString()}));

        // The invitation is used up: pasted and joined, the relay asks for a
        // fresh one.
        const Json refused = ui(eve, QStringLiteral("JoinChatScreen"), Json::object(),
                                Json::array({Json{{"type", Json::array({"join-invite-field", invite.toStdString()})}},
                                             Json{{"click", "join-submit"}},
                                             Json{{"waitFor", Json::array({JoinTexts::fresh, kWaitMs})}}}),
                                QStringLiteral("join-fresh.png"));
        QVERIFY(refused.is_object());
        checkRefused(refused, invite, QString::fromUtf8(JoinTexts::fresh));
        // A refused join must not leave a chat behind in eve's profile.
        QCOMPARE(chatTitle(eve, groupId), std::nullopt);

        // A relay that fails the join.
        control("POST", QStringLiteral("/script"),
                Json{{"method", "POST"}, {"path", ("/v1/groups/" + groupId).toStdString() + "/join"}, {"status", 500},
                     {"body", Json{{"error", "internal"}}}, {"times", 1}});
        // Empties the log after the earlier joins, so that the entries read below come from this
        // attempt.
        control("POST", QStringLiteral("/log/clear"));
        // The invitation is the used one from before. Without the scripted answer the screen would
        // ask for a fresh invitation again, so the other text shows that the 500 was what it met.
        const Json failed = ui(eve, QStringLiteral("JoinChatScreen"), Json{{"initialInvite", invite.toStdString()}},
                               Json::array({Json{{"waitFor", Json::array({JoinTexts::failed, kWaitMs})}}}),
                               QStringLiteral("join-failed.png"));
        QVERIFY(failed.is_object());
        checkRefused(failed, invite, QString::fromUtf8(JoinTexts::failed));
        QCOMPARE(chatTitle(eve, groupId), std::nullopt);
        // The screen's text alone does not prove what caused it. The relay's log has to hold a
        // join of this group that was answered with 500.
        bool answered500 = false;
        for (const Json &entry : control("GET", QStringLiteral("/log")))
            answered500 = answered500 || (entry["target"] == Json(("/v1/groups/" + groupId).toStdString() + "/join") && entry["status"] == Json(500));
        QVERIFY(answered500);
    }
};

// The namespace is entered before the application object exists, because success replaces the
// whole process and main() starts over with kInside set. If enterNamespace() returns, the tests
// still run here and initTestCase() skips them. A core application is enough, since the views are
// shown by the devtool's own processes.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty(kInside))
        enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestRequestJoinEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_request_join_end_to_end.moc"
