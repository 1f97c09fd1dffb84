/*
 * Seeds three chats, one contact, one message and an unread count, then checks the filter function
 * and the chat actions view against them. The seeding slot runs once before the tests and all runs
 * share m_home, so changed seed data shifts the expected values of both tests. The filter cases
 * narrow the same list by search text, category and date range.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QtTest>

// The chat list's derivation and views through the devtool, over a seeded
// profile in a temporary home.
class TstChatListDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }

private slots:
    void initTestCase()
    {
        const QByteArray seed(
            "{\"contacts\":[{\"id\":\"ann\",\"displayName\":\"Ann\"}],"
            "\"chats\":[{\"id\":\"g1\",\"title\":\"Team\",\"category\":\"Work\"},"
            "{\"id\":\"g2\",\"title\":\"Club\",\"pinned\":true},"
            "{\"id\":\"direct:ann\",\"title\":\"Ann\",\"contactId\":\"ann\"}],"
            "\"messages\":[{\"id\":\"m1\",\"chatId\":\"g1\",\"senderId\":\"ann\",\"body\":\"the hidden word\","
            "\"createdAt\":\"2025-03-07T12:00:00.000\"}],"
            "\"unread\":{\"g1\":2}}");
        QCOMPARE(run({QStringLiteral("seed")}, seed).first, 0);
    }

    void filter()
    {
        auto [code, out] = run({QStringLiteral("fn"), QStringLiteral("chatListFilter")}, "{}");
        QCOMPARE(code, 0);
        const Json all = out["result"];
        // The pinned g2 leads although it is seeded after g1.
        QCOMPARE(all["visible"], Json::array({"g2", "g1", "direct:ann"}));
        QCOMPARE(all["options"], Json::array({"All", "Work"}));
        // The two unread messages of g1 count under its category Work and again under All.
        QCOMPARE(all["unreadCounts"], Json({{"All", 2}, {"Work", 2}}));
        QCOMPARE(all["people"], Json({{"ann", "Ann"}}));

        // The word occurs in the body of m1, not in a chat title, so the hit comes from the
        // message search. No chat has the category Gone, and the selection falls back to All.
        std::tie(code, out) = run({QStringLiteral("fn"), QStringLiteral("chatListFilter")},
                                  "{\"searchQuery\":\"hidden\",\"selectedCategory\":\"Gone\"}");
        QCOMPARE(out["result"]["visible"], Json::array({"g1"}));
        QCOMPARE(out["result"]["effectiveCategory"], Json("All"));
        QCOMPARE(out["result"]["handedQuery"], Json({{"g1", "hidden"}}));

        // The only message is dated 7 March, a day before the range starts, and the chats without
        // messages drop out too.
        std::tie(code, out) = run({QStringLiteral("fn"), QStringLiteral("chatListFilter")},
                                  "{\"dateRangeFilter\":{\"start\":\"2025-03-08\",\"end\":\"2025-03-09\"}}");
        QCOMPARE(out["result"]["visible"], Json::array());
        QCOMPARE(out["result"]["filteredToNothing"], Json(true));

        // A start that is no date is an argument error, not an empty result.
        std::tie(code, out) = run({QStringLiteral("fn"), QStringLiteral("chatListFilter")}, "{\"dateRangeFilter\":{\"start\":\"x\"}}");
        QCOMPARE(code, 1);
        QCOMPARE(out["type"], Json("ArgumentError"));
    }

    void chatActionsView()
    {
        // open() creates the file and its name; close() flushes it but leaves it on disk until
        // `script` is destroyed, so it must outlive the run.
        QTemporaryFile script;
        QVERIFY(script.open());
        // Time is advanced before the click and again before the dump, so the sheet can settle
        // first.
        script.write("[{\"advanceMs\":400},{\"click\":\"chat-action-pin\"},{\"advanceMs\":400},{\"dump\":\"again\"}]");
        script.close();
        auto [code, out] = run({QStringLiteral("ui"), QStringLiteral("ChatActions"), QStringLiteral("--input"),
                                QStringLiteral("{\"chatId\":\"g1\"}"), QStringLiteral("--script"), script.fileName()});
        QCOMPARE(code, 0);
        QCOMPARE(out["callbacks"], Json::array({Json::array({"action", "pin"})}));
        // The sheet is open again, now offering to unpin.
        bool unpin = false;
        // The widgets come as a flat list, so one match anywhere is enough. g1 is seeded unpinned,
        // and the changed label shows that the click took effect.
        for (const Json &widget : out["dumps"]["again"]["widgets"])
            unpin = unpin || widget["text"] == Json("Unpin chat");
        QVERIFY(unpin);
    }
};

QTEST_GUILESS_MAIN(TstChatListDevtool)
#include "tst_chat_list_devtool.moc"
