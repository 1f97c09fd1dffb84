// `oskel-devtool ui` over the message request views and the join chat
// screen: the tile opening the request list, an accept recorded through the
// fake operations, the contact request banner, a scanned invitation
// landing in the join screen's field and joined, and a group made on the
// start screen.
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

// True when a widget in the tree has exactly this key. The value is compared as Json, so a widget
// whose key is null just doesn't match. The tree must have a widgets list and its entries a key
// member, because at() doesn't accept a missing one.
bool shows(const Json &tree, const char *key)
{
    for (const Json &widget : tree.at("widgets")) {
        if (widget.at("key") == Json(key))
            return true;
    }
    return false;
}

// Matches the whole text, not a part of it. The is_string test comes first because a widget may
// carry a text that is no string, which must not reach toQString.
bool showsText(const Json &tree, const QString &text)
{
    for (const Json &widget : tree.at("widgets")) {
        if (widget.at("text").is_string() && JsonCodec::toQString(widget.at("text")) == text)
            return true;
    }
    return false;
}

// Each recorded callback is a list with its name first, and the arguments after it are dropped.
// Names keep the order of the calls, so comparing the result with a list checks order and number
// as well, and a repeated or extra call fails the test.
QStringList callbackNames(const Json &run)
{
    QStringList names;
    for (const Json &call : run.at("callbacks"))
        names.append(JsonCodec::toQString(call.at(0)));
    return names;
}

} // namespace

// Each test makes its own DevtoolHome, so no profile state passes from one to the next. Within a
// test, runs on the same home share the profile, which is how seeded values reach the screen.
class TstJoinRequestsDevtool : public QObject
{
    Q_OBJECT

private slots:
    void requestsTileOpensTheListAndAccepts()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        // The dump named list is taken between the two clicks, so it holds the request while it is
        // still pending, and final shows the screen after the accept. User peer and device 2 from
        // the input make up the clicked key, message-request-peer-2-open.
        const QString script = TestSupport::writeUiScript(
            dir, Json::array({Json{{"click", "message-requests-tile"}}, Json{{"dump", "list"}},
                              Json{{"click", "message-request-peer-2-open"}}}));
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("MessageRequestsTile"), QStringLiteral("--input"),
                                     QStringLiteral(R"({"requests": [{"userId": "peer", "deviceId": 2, "envelopeCount": 3}], "locked": "no"})"),
                                     QStringLiteral("--script"), script});
        QCOMPARE(code, 0);
        const Json &list = out.at("dumps").at("list");
        QVERIFY(showsText(list, QStringLiteral("Unknown sender")));
        QVERIFY(showsText(list, QStringLiteral("Oskel ID: peer \u00b7 Device 2")));
        QCOMPARE(callbackNames(out), (QStringList{QStringLiteral("lookup"), QStringLiteral("approve"), QStringLiteral("refreshForUser")}));
        QVERIFY(showsText(out.at("final"), QStringLiteral("Request accepted. Return to Chats to read your messages.")));
        QVERIFY(showsText(out.at("final"), QStringLiteral("No pending requests.")));
    }

    void contactRequestBanner()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ContactRequestBanner"), QStringLiteral("--input"),
                                     QStringLiteral(R"({"contactId": "ann", "name": "Ann"})")});
        QCOMPARE(code, 0);
        QVERIFY(shows(out.at("final"), "contact-request-banner"));
    }

    void scannedInviteIsJoined()
    {
        DevtoolHome home;
        auto [seeded, ignored] = home.run({QStringLiteral("seed")}, R"({"identity": {"displayName": "Mira"}})");
        QCOMPARE(seeded, 0);
        QTemporaryDir dir;
        // The scan delivers two codes, g7 and g8. The dump before the submit shows g7 in the
        // screen, and the checks below expect a single joinGroup and a last route of /thread/g7,
        // so the second code must not replace the first or join as well.
        const QString script = TestSupport::writeUiScript(
            dir, Json::array({Json{{"click", "join-scan"}}, Json{{"scan", Json::array({"g7", "g8"})}}, Json{{"dump", "scanned"}},
                              Json{{"click", "join-submit"}}}));
        // The size matters to the last check: at 600x800 the conversation is looked up in routes,
        // whereas the start screen test, run without a size, finds it under card.
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("JoinChatScreen"), QStringLiteral("--size"),
                                     QStringLiteral("600x800"), QStringLiteral("--input"),
                                     QStringLiteral(R"({"relay": {"answer": "ok", "title": "Team"}})"), QStringLiteral("--script"),
                                     script});
        QCOMPARE(code, 0);
        QVERIFY(showsText(out.at("dumps").at("scanned"), QStringLiteral("g7")));
        QCOMPARE(callbackNames(out), QStringList{QStringLiteral("joinGroup")});
        QCOMPARE(out.at("final").at("routes").back(), Json("/thread/g7"));
    }

    // A group made from the start screen is kept in the profile and its
    // conversation opens (a card on a wide window).
    void startedGroupLandsInItsConversation()
    {
        DevtoolHome home;
        auto [seeded, ignored] = home.run({QStringLiteral("seed")}, R"({"identity": {"displayName": "Mira"}, "chatCategories": ["Work"]})");
        QCOMPARE(seeded, 0);
        QTemporaryDir dir;
        // The category is never typed: the click on start-chat-use-category has to pick Work, the
        // one category seeded above. Another 600 ms pass after the open click before the final
        // state is read.
        const QString script = TestSupport::writeUiScript(
            dir, Json::array({Json{{"type", Json::array({"start-chat-title", "Crag days"})}}, Json{{"click", "start-chat-use-category"}},
                              Json{{"click", "start-chat-open"}}, Json{{"advanceMs", 600}}}));
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("StartChatScreen"), QStringLiteral("--script"), script});
        QCOMPARE(code, 0);
        // A separate run on the same home lists the chats, so the group must have been stored in
        // the profile and not just shown by the run that made it.
        const auto [listed, chats] = home.run({QStringLiteral("chats-list")});
        QCOMPARE(listed, 0);
        QCOMPARE(chats.at("chats").size(), size_t(1));
        const Json &chat = chats.at("chats").at(0);
        QCOMPARE(chat.at("title"), Json("Crag days"));
        QCOMPARE(chat.at("category"), Json("Work"));
        // A group has no contact. The member may be missing or null, and contains() goes first
        // because at() needs it to exist.
        QVERIFY(!chat.contains("contactId") || chat.at("contactId").is_null());
        // The chat id is not known beforehand, so the expected path is built from the id that the
        // list returned.
        QCOMPARE(out.at("final").at("card"), Json("/thread/" + chat.at("id").get<std::string>()));
        QVERIFY(shows(out.at("final"), "ThreadScreen"));
    }
};

QTEST_MAIN(TstJoinRequestsDevtool)
#include "tst_join_requests_devtool.moc"
