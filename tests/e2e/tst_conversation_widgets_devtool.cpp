/*
 * Runs four conversation widgets through scripted devtool sessions: a bar that holds back sent
 * messages, a connection banner, a swipeable message row and a details sheet. Each test builds
 * JSON input and steps, runs the ui command in its own home, and compares what the report says of
 * texts, callbacks, snack bars or results. The undo test also relies on order across runs: seeding
 * turns undo-send on before the bar opens, and a later run lists what was stored.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;
using TestSupport::keyedText;

namespace {

// Gives --input its JSON as a command-line string.
QString text(const Json &value)
{
    return JsonCodec::encodeToString(value);
}

} // namespace

class TstConversationWidgetsDevtool : public QObject
{
    Q_OBJECT

private slots:
    // Messages sent with undo-send on count down in the bar; Undo gives
    // their text back and says how many were cancelled.
    void undoSendBar()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        QCOMPARE(home.run({QStringLiteral("seed")}, JsonCodec::encode(Json{{"undoSend", true}})).first, 0);
        // Two messages go to chat-1, 800 ms apart, and one to chat-2, which the bar for chat-1
        // must leave out.
        const Json steps = Json::array({Json{{"send", Json::array({"chat-1", "first"})}}, Json{{"advanceMs", 800}},
                                        Json{{"send", Json::array({"chat-1", "second"})}},
                                        Json{{"send", Json::array({"chat-2", "elsewhere"})}}, Json{{"dump", "held"}},
                                        Json{{"click", "undo-send-button"}}, Json{{"waitMs", 300}}});
        // The --now option sets the start time, so the countdown does not depend on the machine's
        // clock.
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("UndoSendBar"), QStringLiteral("--now"),
                                     QStringLiteral("2026-01-01T10:00:00Z"), QStringLiteral("--input"),
                                     text(Json{{"chatId", "chat-1"}}), QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        // Counts only the chat-1 messages. The countdown belongs to the first of them and still
        // reads 5s after 800 ms.
        QCOMPARE(keyedText(out.at("dumps").at("held"), "undo-send-text"),
                 std::optional<QString>(QStringLiteral("2 messages waiting \u00B7 first sends in 5s")));
        QCOMPARE(keyedText(out.at("dumps").at("held"), "undo-send-button"), std::optional<QString>(QStringLiteral("Undo waiting")));
        const Json &callbacks = out.at("callbacks");
        // One onRestore call carries both messages in a list, oldest first.
        QCOMPARE(callbacks.size(), size_t(1));
        QCOMPARE(callbacks.at(0).at(0).get<std::string>(), std::string("onRestore"));
        QCOMPARE(callbacks.at(0).at(1).size(), size_t(2));
        QCOMPARE(callbacks.at(0).at(1).at(0).at("body").get<std::string>(), std::string("first"));
        QCOMPARE(out.at("final").at("snackBars"), Json::array({"2 messages canceled."}));

        // The other chat's message is still queued and in the history; the undone ones are not.
        auto [listed, messages] = home.run({QStringLiteral("messages-list")});
        QCOMPARE(listed, 0);
        const std::string all = JsonCodec::encode(messages).toStdString();
        QVERIFY(all.find("elsewhere") != std::string::npos);
        // The quotes match a whole JSON string, so the word inside a longer text would not count.
        QVERIFY(all.find("\"first\"") == std::string::npos);
    }

    // A failed refresh must leave the banner as it was: the button is gone while the refresh runs,
    // then returns along with an error in a snack bar.
    void bannerRefreshFails()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        // The dump sits between the click and the 100 ms advance because that is when the refresh
        // is still running.
        const Json steps = Json::array({Json{{"click", "Refresh messages"}}, Json{{"dump", "running"}}, Json{{"advanceMs", 100}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ConversationConnectionBanner"), QStringLiteral("--input"),
                                     text(Json{{"phase", "needsAttention"}, {"refresh", "fail"}}), QStringLiteral("--script"),
                                     TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        QCOMPARE(keyedText(out.at("dumps").at("running"), "conversation-connection-refresh"), std::nullopt);
        QCOMPARE(keyedText(out.at("final"), "conversation-connection-text"),
                 std::optional<QString>(QStringLiteral("Connection needs attention")));
        QVERIFY(keyedText(out.at("final"), "conversation-connection-refresh"));
        QCOMPARE(out.at("callbacks"), Json::array({Json::array({"refreshForUser"})}));
        QCOMPARE(out.at("final").at("snackBars"), Json::array({"Could not refresh messages. Please try again."}));
    }

    void swipeAndDetails()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        // Tries both drag directions, then a long press, then the accessibility action that
        // replies without a drag.
        const Json swipeSteps = Json::array({Json{{"drag", Json::array({"sample-message-row", 100, 0})}},
                                             Json{{"drag", Json::array({"sample-message-row", -100, 0})}},
                                             Json{{"longPress", "sample-message-row"}},
                                             Json{{"a11yAction", Json::array({"swipe-to-reply", "Reply"})}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("SwipeToReply"), QStringLiteral("--input"),
                                     text(Json{{"isOwn", true}}), QStringLiteral("--script"), TestSupport::writeUiScript(dir, swipeSteps)});
        QCOMPARE(code, 0);
        // Only one onReply precedes onLongPress, so just one of the two drags counts as a reply;
        // the last onReply comes from the accessibility action.
        QCOMPARE(out.at("callbacks"), Json::array({Json::array({"onReply"}), Json::array({"onLongPress"}), Json::array({"onReply"})}));

        const Json message{{"id", "m1"},          {"chatId", "c"},      {"senderId", "local"},
                           {"type", "text"},      {"body", "hi"},       {"createdAt", "2025-03-07T13:05:09.000Z"},
                           {"failedAt", "2025-03-07T13:05:40.000Z"}, {"lastSendError", "Rate limited"}};
        const Json detailSteps = Json::array({Json{{"dump", "open"}}, Json{{"click", "Retry"}}});
        auto [shown, details] = home.run({QStringLiteral("ui"), QStringLiteral("MessageDetailsSheet"), QStringLiteral("--input"),
                                          text(Json{{"message", message}, {"isOutgoing", true}, {"retry", true}}),
                                          QStringLiteral("--script"), TestSupport::writeUiScript(dir, detailSteps)});
        QCOMPARE(shown, 0);
        // The raw error Rate limited is replaced by a sentence for the user.
        QCOMPARE(keyedText(details.at("dumps").at("open"), "message-details-failure"),
                 std::optional<QString>(QStringLiteral("Too many requests. The Oskel will retry shortly.")));
        QCOMPARE(details.at("callbacks"), Json::array({Json::array({"onRetry"})}));
        // Retry both calls back and closes the sheet with retry as its result.
        QCOMPARE(details.at("result"), Json("retry"));
    }
};

QTEST_MAIN(TstConversationWidgetsDevtool)
#include "tst_conversation_widgets_devtool.moc"
