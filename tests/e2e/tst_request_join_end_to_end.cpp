// The message request views and the join chat screen against the relay and
// helper stand-ins, through `oskel-devtool ui` over real profiles: a request
// from a device the user never approved is listed, opened (its waiting
// message lands in the sender's chat) or declined (its later messages are
// dropped); a group invitation is joined (the conversation opens), refused
// as used up, or fails on a relay error.
#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

// Real time for work that waits on the relay and the helper.
const int kWaitMs = 60000;

bool showsText(const Json &tree, const QString &text)
{
    for (const Json &widget : tree.at("widgets")) {
        if (widget.at("text").is_string() && JsonCodec::toQString(widget.at("text")) == text)
            return true;
    }
    return false;
}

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
const char *const fresh = "Ask a group member for a new invite link or QR code. Each invite is for one person.";
const char *const failed = "Couldn't join that group chat yet.";
} // namespace JoinTexts

} // namespace

class TestRequestJoinEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    QTemporaryDir m_scripts;

    // A registered profile, unlocked (no app lock), named when `name` is
    // given; its registration {userId, deviceId, mailboxId}.
    Json profile(const DevtoolHome &home, const QString &name = {})
    {
        const Json out = TestSupport::registerIn(home);
        if (!out.is_object())
            return Json();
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
        steps.push_back(Json{{"advanceMs", 600}});
        const QString scriptPath = TestSupport::writeUiScript(dir, steps);
        QStringList args{QStringLiteral("ui"), view, QStringLiteral("--input"), JsonCodec::encodeToString(input),
                         QStringLiteral("--script"), scriptPath};
        if (!png.isEmpty())
            args << QStringLiteral("--png") << m_scripts.filePath(png);
        const auto [code, out] = home.run(args);
        if (code != 0)
            qWarning("%s", JsonCodec::encode(out).constData());
        return code == 0 ? out : Json();
    }
    // `sender` approves `receiverId` as a contact and sends `text` to it;
    // the sender's chat id.
    QString post(const DevtoolHome &sender, const QString &receiverId, const QString &text, QString chatId = {})
    {
        if (chatId.isEmpty()) {
            const auto [approved, chat] = sender.run({QStringLiteral("contact-approve"), receiverId, QStringLiteral("Ann")});
            if (approved != 0) {
                qWarning("%s", JsonCodec::encode(chat).constData());
                return {};
            }
            chatId = JsonCodec::toQString(chat["chatId"]);
        }
        const auto [posted, out] = sender.run({QStringLiteral("send"), chatId, text});
        if (posted != 0 || out["result"] != Json("sent")) {
            qWarning("%s", JsonCodec::encode(out).constData());
            return {};
        }
        return chatId;
    }
    // The chats of a profile whose contact is `userId`.
    static QStringList chatsWith(const DevtoolHome &home, const QString &userId)
    {
        QStringList ids;
        const Json list = home.run({QStringLiteral("chats-list")}).second;
        for (const Json &chat : list["chats"]) {
            if (chat.contains("contactId") && chat["contactId"] == Json(userId.toStdString()))
                ids.append(JsonCodec::toQString(chat["id"]));
        }
        return ids;
    }

    // The stored title of a profile's chat, or nothing without that chat.
    static std::optional<QString> chatTitle(const DevtoolHome &home, const QString &chatId)
    {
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
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
        m_scripts.setAutoRemove(qEnvironmentVariableIsEmpty("OSKEL_KEEP_PNG"));
    }
    void init()
    {
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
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
        QVERIFY(!post(bob, annId, QStringLiteral("hello from bob")).isEmpty());
        const QString eveChat = post(eve, annId, QStringLiteral("hello from eve"));
        QVERIFY(!eveChat.isEmpty());

        const QString bobCard = QStringLiteral("message-request-%1-%2").arg(bobId).arg(bobReg["deviceId"].get<qint64>());
        const QString eveCard = QStringLiteral("message-request-%1-%2").arg(eveId).arg(eveReg["deviceId"].get<qint64>());
        const QString accepted = QStringLiteral("Request accepted. Return to Chats to read your messages.");
        const QString declined = QStringLiteral("Request declined.");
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
        QCOMPARE(bobChats.size(), 1);
        const Json messages = ann.run({QStringLiteral("messages"), bobChats.first()}).second;
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages[0]["body"], Json("hello from bob"));
        QCOMPARE(messages[0]["senderId"], Json(bobId.toStdString()));
        // Eve's was discarded, and what she sends now is dropped unread.
        QVERIFY(chatsWith(ann, eveId).isEmpty());
        QCOMPARE(ann.run({QStringLiteral("requests")}).second["requests"], Json::array());
        QVERIFY(!post(eve, annId, QStringLiteral("still there?"), eveChat).isEmpty());
        const auto [synced, sync] = ann.run({QStringLiteral("sync")});
        QVERIFY2(synced == 0, JsonCodec::encode(sync).constData());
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
        const auto [ensured, group] = TestSupport::relayRequest(bob, QStringLiteral("POST"), QStringLiteral("/v1/groups/ensure"),
                                                   Json{{"groupId", groupId.toStdString()}, {"title", "Climbing team"},
                                                        {"creatorUserId", bobId.toStdString()}});
        QCOMPARE(ensured, 200);
        const auto [invited, invitation] =
            TestSupport::relayRequest(bob, QStringLiteral("POST"), QStringLiteral("/v1/groups/%1/invites").arg(groupId), Json::object());
        QCOMPARE(invited, 200);
        QUrl link(QStringLiteral("https://www.oskel.test/join"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("chatId"), groupId);
        query.addQueryItem(QStringLiteral("title"), QStringLiteral("Climbers"));
        query.addQueryItem(QStringLiteral("sharedSecret"), QStringLiteral("c2hhcmVkLXNlY3JldC1mb3ItdGhlLXRlYW0tY2hhdCE"));
        link.setQuery(query);
        link.setFragment(QStringLiteral("og1.") + JsonCodec::toQString(invitation["inviteToken"]));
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
        const auto [listed, members] = TestSupport::relayRequest(bob, QStringLiteral("GET"), QStringLiteral("/v1/groups/%1/devices").arg(groupId));
        QCOMPARE(listed, 200);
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
        QCOMPARE(chatTitle(eve, groupId), std::nullopt);

        // A relay that fails the join.
        m_harness.control("POST", QStringLiteral("/script"),
                Json{{"method", "POST"}, {"path", ("/v1/groups/" + groupId).toStdString() + "/join"}, {"status", 500},
                     {"body", Json{{"error", "internal"}}}, {"times", 1}});
        m_harness.takeLog();
        const Json failed = ui(eve, QStringLiteral("JoinChatScreen"), Json{{"initialInvite", invite.toStdString()}},
                               Json::array({Json{{"waitFor", Json::array({JoinTexts::failed, kWaitMs})}}}),
                               QStringLiteral("join-failed.png"));
        QVERIFY(failed.is_object());
        checkRefused(failed, invite, QString::fromUtf8(JoinTexts::failed));
        QCOMPARE(chatTitle(eve, groupId), std::nullopt);
        const QString join = QStringLiteral("/v1/groups/%1/join").arg(groupId);
        QCOMPARE(m_harness.takeLog(join), QStringList{QStringLiteral("POST %1 500 scripted").arg(join)});
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestRequestJoinEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_request_join_end_to_end.moc"
