/*
 * Runs devtool commands and compares their exit codes and JSON output: first the rules for taking
 * a typing message, then the stored on/off setting, then the watch and send commands. The class
 * keeps one home for all its tests, so what one run stores is there for the next. Qt Test calls
 * the slots in declaration order, so the setting test needs a home where nothing has turned typing
 * on yet, and it leaves the setting on for the watch test.
 */
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool over the typing indicators: the observation rules.
class TestTypingDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    // One entry of the `calls` list for typingAccept. Sender, readiness and local user are fixed,
    // so a case varies only chat, age, message, relay timestamp and group; the null default of
    // `groupId` is for a message that did not arrive for a group.
    static Json call(const Json &chat, qint64 ageUs, const Json &message, qint64 serverTimestampMs,
                     const Json &groupId = nullptr)
    {
        return Json{{"chat", chat},
                    {"ageUs", ageUs},
                    {"sender", Json{{"userId", "alice"}, {"deviceId", 2}}},
                    {"ready", true},
                    {"groupId", groupId},
                    {"localUserId", "me"},
                    {"message", message},
                    {"serverTimestampMs", serverTimestampMs}};
    }

private slots:
    void acceptAnswersInOrder()
    {
        const Json direct{{"id", "direct:alice"}, {"title", "Alice"}, {"contactId", "alice"}};
        const Json group{{"id", "g1"}, {"title", "Group"}};
        const Json typing{{"messageId", "t"}, {"chatId", "direct:me"}, {"senderId", "alice"}, {"peerId", "me"},
                          {"type", "typing"}, {"body", ""}, {"typingActive", true}};
        Json withBody = typing;
        withBody["body"] = "x";
        Json otherContact = typing;
        otherContact["peerId"] = "carol";
        Json inGroup = typing;
        // The group form has no `peerId`, and its `chatId` is the group's own id.
        inGroup.erase("peerId");
        inGroup["chatId"] = "g1";
        Json otherChat = inGroup;
        otherChat["chatId"] = "g9";
        // The calls share one run, so a taken timestamp counts against later calls: 1000 is taken
        // once and refused when repeated. Each later call is newer than the last one taken (2000
        // to 2003 against 1500), so age, body, peer or group is the only ground for its refusal.
        // Keep the timestamps rising when adding a case.
        const Json calls = Json::array({
            call(direct, 1000, typing, 1000),           // taken
            call(direct, 1000, typing, 1000),           // the same relay timestamp
            call(direct, 7999999, typing, 1500),        // taken, 1 us before it expires
            call(direct, 8000000, typing, 2000),        // exactly 8 s old
            call(direct, 1000, withBody, 2001),         // a body
            call(direct, 1000, otherContact, 2002),     // names another user
            call(direct, 1000, typing, 2003, "g1"),     // arrived for a group
            call(group, 1000, inGroup, 3000, "g2"),     // another group
            call(group, 1000, otherChat, 3001, "g1"),   // another chat
            call(group, 1000, inGroup, 3002, "g1"),     // taken
        });
        const auto [code, out] = m_home.run({QStringLiteral("fn"), QStringLiteral("typingAccept")},
                                            JsonCodec::encode(Json{{"calls", calls}}));
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::encode(out["result"]), QByteArray("[true,false,true,false,false,false,false,false,false,true]"));

        // A call holding nothing but `chat` fails the whole run rather than adding a false to the
        // result.
        const auto [badCode, bad] = m_home.run({QStringLiteral("fn"), QStringLiteral("typingAccept")},
                                               JsonCodec::encode(Json{{"calls", Json::array({Json{{"chat", direct}}})}}));
        QCOMPARE(badCode, 1);
        QCOMPARE(bad["type"], "ArgumentError");
    }

    // The setting through store-op: kept across runs, a bad value refused
    // and the setting left as it was.
    void typingSettingThroughStoreOp()
    {
        const QStringList init{QStringLiteral("store-op"), QStringLiteral("typingIndicators"), QStringLiteral("init")};
        const QStringList set{QStringLiteral("store-op"), QStringLiteral("typingIndicators"), QStringLiteral("setEnabled")};
        // In a home where it was never set, the setting reads as off.
        QCOMPARE(JsonCodec::encode(m_home.run(init).second), QByteArray(R"({"result":null,"state":{"enabled":false}})"));
        QCOMPARE(JsonCodec::encode(m_home.run(set, R"({"value":true})").second),
                 QByteArray(R"({"result":null,"state":{"enabled":true}})"));
        QCOMPARE(JsonCodec::encode(m_home.run(init).second), QByteArray(R"({"result":null,"state":{"enabled":true}})"));
        // The string "yes" is not converted to a boolean; the init after it shows the earlier true
        // still stored.
        const auto [badCode, bad] = m_home.run(set, R"({"value":"yes"})");
        QCOMPARE(badCode, 1);
        QCOMPARE(bad["type"], "ArgumentError");
        QCOMPARE(JsonCodec::encode(m_home.run(init).second), QByteArray(R"({"result":null,"state":{"enabled":true}})"));
    }

    void watchAndSendOverTheProfile()
    {
        QCOMPARE(m_home.run({QStringLiteral("identity-init")}).first, 0);
        const Json chat{{"id", "g1"}, {"title", "Group"}, {"createdAt", "2025-01-01T00:00:00.000Z"}};
        // The watch and send runs below name this chat, so it has to be stored first.
        QCOMPARE(m_home.run({QStringLiteral("seed")}, JsonCodec::encode(Json{{"chats", Json::array({chat})}})).first, 0);
        // Until this device has a relay address the service stays idle.
        const auto [code, out] = m_home.run({QStringLiteral("typing-watch"), QStringLiteral("g1"), QStringLiteral("1")});
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::encode(out), QByteArray(R"({"availability":"checking","changes":[]})"));

        const auto [unknownCode, unknown] = m_home.run({QStringLiteral("typing-send"), QStringLiteral("nope"), QStringLiteral("1")});
        QCOMPARE(unknownCode, 1);
        QCOMPARE(unknown["type"], "ArgumentError");
        // Zero seconds is refused even for a known chat, and so is leaving the seconds out.
        QCOMPARE(m_home.run({QStringLiteral("typing-send"), QStringLiteral("g1"), QStringLiteral("0")}).first, 1);
        QCOMPARE(m_home.run({QStringLiteral("typing-watch"), QStringLiteral("g1")}).first, 1);
    }
};

QTEST_GUILESS_MAIN(TestTypingDevtool)
#include "tst_typing_devtool.moc"
