/*
 * Opens three conversation widgets with the devtool's ui command, feeds them JSON input and, for
 * the two sheets, scripted steps, and checks the report that comes back. Each test has its own
 * home, so no state passes between them. Dumps taken during a script show intermediate trees,
 * final shows the last one, callbacks lists what the widget reported in order, and result holds
 * the value a sheet closed with.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;
using TestSupport::keyedText;

namespace {

// Turns JSON into a string for --input on the command line; seed data goes in as bytes instead.
QString text(const Json &value)
{
    return JsonCodec::encodeToString(value);
}

} // namespace

class TstConversationSheetsDevtool : public QObject
{
    Q_OBJECT

private slots:
    // The second of three fails: two are added, the sheet offers a retry;
    // cancelling closes it with the count.
    void batchReview()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        const Json items = Json::array({Json{{"fileName", "a.jpg"}, {"thumbnailB64", ""}},
                                        Json{{"fileName", "b.jpg"}, {"thumbnailB64", ""}},
                                        Json{{"fileName", "c.jpg"}, {"thumbnailB64", ""}}});
        // The advances after the send give all three photos time to be tried before the dump, and
        // the one after the cancel lets the sheet close.
        const Json steps = Json::array({Json{{"advanceMs", 400}}, Json{{"click", "send-photo-batch"}}, Json{{"advanceMs", 100}},
                                        Json{{"advanceMs", 100}}, Json{{"advanceMs", 100}}, Json{{"dump", "after"}},
                                        Json{{"click", "photo-batch-cancel-or-stop"}}, Json{{"advanceMs", 400}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("PhotoBatchReviewSheet"), QStringLiteral("--input"),
                                     text(Json{{"items", items}, {"failing", Json::array({"b.jpg"})}}), QStringLiteral("--script"),
                                     TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        // Only b.jpg is left, so both the button and the title count 1 rather than the 3 photos
        // given.
        QCOMPARE(keyedText(out.at("dumps").at("after"), "send-photo-batch"), std::optional<QString>(QStringLiteral("Retry 1")));
        QCOMPARE(keyedText(out.at("dumps").at("after"), "photo-batch-title"),
                 std::optional<QString>(QStringLiteral("Review photos (1)")));
        // Three calls for three photos: the failure of the second does not stop the third, and
        // cancelling adds no call.
        QCOMPARE(out.at("callbacks").size(), std::size_t(3));
        QCOMPARE(out.at("result"), Json(2));
    }

    // Every part the collection sheet paints is in the tree and a target:
    // its tabs, the rows by key, a link's whole address, the "Show in
    // conversation" and "Remove saved message" buttons.
    void collectionSheetParts()
    {
        DevtoolHome home;
        // Each tab gets one message: m1 holds the address for the links tab, m2 is starred for the
        // saved tab.
        const Json seed{
            {"chats", Json::array({Json{{"id", "chat-1"}, {"title", "Ana"}, {"createdAt", "2026-06-14T10:00:00.000Z"}}})},
            {"messages", Json::array({Json{{"id", "m1"}, {"chatId", "chat-1"}, {"senderId", "u-ana"},
                                           {"body", "read https://example.org/a/b today"},
                                           {"createdAt", "2026-06-15T09:05:00.000Z"}},
                                      Json{{"id", "m2"}, {"chatId", "chat-1"}, {"senderId", "u-ana"}, {"body", "keep this"},
                                           {"createdAt", "2026-06-15T09:06:00.000Z"}}})},
            {"starred", Json{{"chat-1", Json::array({"m2"})}}}};
        auto [seeded, seedOut] = home.run({QStringLiteral("seed")}, JsonCodec::encode(seed));
        QCOMPARE(seeded, 0);
        QTemporaryDir dir;
        // A link's key joins the message id and the whole address. The sheet must stay open after
        // the first jump, since the script goes on to the Saved tab.
        const Json steps = Json::array({Json{{"dump", "links"}}, Json{{"click", "link-m1:https://example.org/a/b-show"}},
                                        Json{{"click", "Saved"}}, Json{{"dump", "saved"}},
                                        Json{{"click", "saved-message-m2-title"}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ChatMessageCollectionSheet"), QStringLiteral("--input"),
                                     text(Json{{"chatId", "chat-1"}, {"initialTab", "links"}}), QStringLiteral("--script"),
                                     TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        const Json &links = out.at("dumps").at("links");
        QCOMPARE(keyedText(links, "collection-tab-links"), std::optional<QString>(QStringLiteral("Links")));
        QCOMPARE(keyedText(links, "collection-tab-saved"), std::optional<QString>(QStringLiteral("Saved")));
        QCOMPARE(keyedText(links, "link-m1:https://example.org/a/b"), std::optional<QString>(QStringLiteral("example.org")));
        QCOMPARE(keyedText(links, "link-m1:https://example.org/a/b-subtitle"),
                 std::optional<QString>(QStringLiteral("https://example.org/a/b")));
        QCOMPARE(keyedText(links, "link-m1:https://example.org/a/b-show"), std::optional<QString>(QStringLiteral("Show in conversation")));
        const Json &saved = out.at("dumps").at("saved");
        QCOMPARE(keyedText(saved, "saved-message-m2-title"), std::optional<QString>(QStringLiteral("keep this")));
        // Both the key and the tool tip must belong to the same widget.
        bool removeShown = false;
        for (const Json &w : saved.at("widgets"))
            removeShown = removeShown || (w.at("key") == Json("saved-message-m2-remove") && w.at("toolTip") == Json("Remove saved message"));
        QVERIFY(removeShown);
        // m1 comes from the link's show button and m2 from the saved row's title, in click order.
        QCOMPARE(JsonCodec::encode(out.at("callbacks")), QByteArray(R"([["onJump","m1"],["onJump","m2"]])"));
    }

    void voiceNotePlayer()
    {
        DevtoolHome home;
        // No script is given, so only the final tree is checked. The position of 90000 ms lies
        // past the duration of 65000 ms and is held at the end: 65 s reads 1:05, where 90 s would
        // read 1:30.
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("VoiceNotePlayer"), QStringLiteral("--input"),
                                     text(Json{{"durationMs", 65000}, {"positionMs", 90000}, {"speed", 1.25},
                                               {"waveform", Json::array({0.1, 0.5, 1.0})}, {"foreground", "#FFFFFF"}})});
        QCOMPARE(code, 0);
        QCOMPARE(keyedText(out.at("final"), "voice-note-time"), std::optional<QString>(QStringLiteral("1:05 / 1:05")));
        // A speed of 1.25 is labelled 1x rather than with its own number.
        QCOMPARE(keyedText(out.at("final"), "voice-note-speed"), std::optional<QString>(QStringLiteral("1x")));
        QVERIFY(keyedText(out.at("final"), "voice-note-waveform").has_value());
    }
};

QTEST_MAIN(TstConversationSheetsDevtool)
#include "tst_conversation_sheets_devtool.moc"
