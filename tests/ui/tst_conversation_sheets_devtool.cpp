/*
 * Runs single sheets through the devtool's `ui` command and checks the JSON it prints. Each test
 * makes a profile home, passes the view's input as JSON text and, when the view must be driven, a
 * script file of steps. The answer carries named dumps taken along the way, a final tree, the
 * callbacks and a result, and the tests look widgets up in those trees by key.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

// The name is fixed, so a second script in the same directory replaces the first. The file is
// closed on return, which flushes it before the devtool reads it.
QString writeScript(const QTemporaryDir &dir, const Json &steps)
{
    const QString path = dir.filePath(QStringLiteral("script.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(JsonCodec::encode(steps));
    return path;
}

QString text(const Json &value)
{
    return JsonCodec::encodeToString(value);
}

// Tells a missing widget (nothing) from one that is there without text (an empty string). The
// first widget with the key wins.
std::optional<QString> keyedText(const Json &tree, const char *key)
{
    for (const Json &widget : tree.at("widgets")) {
        if (widget.at("key").is_string() && widget.at("key").get<std::string>() == key)
            return widget.at("text").is_string() ? JsonCodec::toQString(widget.at("text")) : QString();
    }
    return std::nullopt;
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
        // The dump comes before the cancel click because the retry button has to be read while the
        // sheet is still open.
        const Json steps = Json::array({Json{{"advanceMs", 400}}, Json{{"click", "send-photo-batch"}}, Json{{"advanceMs", 100}},
                                        Json{{"advanceMs", 100}}, Json{{"advanceMs", 100}}, Json{{"dump", "after"}},
                                        Json{{"click", "photo-batch-cancel-or-stop"}}, Json{{"advanceMs", 400}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("PhotoBatchReviewSheet"), QStringLiteral("--input"),
                                     text(Json{{"items", items}, {"failing", Json::array({"b.jpg"})}}), QStringLiteral("--script"),
                                     writeScript(dir, steps)});
        QCOMPARE(code, 0);
        // Only b.jpg fails, so 1 photo is left to retry and 3 - 1 = 2 is the result.
        QCOMPARE(keyedText(out.at("dumps").at("after"), "send-photo-batch"), std::optional<QString>(QStringLiteral("Retry 1")));
        QCOMPARE(keyedText(out.at("dumps").at("after"), "photo-batch-title"),
                 std::optional<QString>(QStringLiteral("Review photos (1)")));
        QCOMPARE(out.at("callbacks").size(), std::size_t(3));
        QCOMPARE(out.at("result"), Json(2));
    }

    void voiceNotePlayer()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("VoiceNotePlayer"), QStringLiteral("--input"),
                                     text(Json{{"durationMs", 65000}, {"positionMs", 90000}, {"speed", 1.25},
                                               {"waveform", Json::array({0.1, 0.5, 1.0})}, {"foreground", "#FFFFFF"}})});
        QCOMPARE(code, 0);
        // The position of 90000 ms lies past the end and is held to the duration: 65000 ms is 1:05
        // on both sides. A speed of 1.25 shows as 1x.
        QCOMPARE(keyedText(out.at("final"), "voice-note-time"), std::optional<QString>(QStringLiteral("1:05 / 1:05")));
        QCOMPARE(keyedText(out.at("final"), "voice-note-speed"), std::optional<QString>(QStringLiteral("1x")));
        QVERIFY(keyedText(out.at("final"), "voice-note-waveform").has_value());
    }
};

QTEST_MAIN(TstConversationSheetsDevtool)
#include "tst_conversation_sheets_devtool.moc"
