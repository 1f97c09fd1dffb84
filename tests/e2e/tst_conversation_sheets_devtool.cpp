#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;
using TestSupport::keyedText;

namespace {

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
        const Json steps = Json::array({Json{{"advanceMs", 400}}, Json{{"click", "send-photo-batch"}}, Json{{"advanceMs", 100}},
                                        Json{{"advanceMs", 100}}, Json{{"advanceMs", 100}}, Json{{"dump", "after"}},
                                        Json{{"click", "photo-batch-cancel-or-stop"}}, Json{{"advanceMs", 400}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("PhotoBatchReviewSheet"), QStringLiteral("--input"),
                                     text(Json{{"items", items}, {"failing", Json::array({"b.jpg"})}}), QStringLiteral("--script"),
                                     TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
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
        QCOMPARE(keyedText(out.at("final"), "voice-note-time"), std::optional<QString>(QStringLiteral("1:05 / 1:05")));
        QCOMPARE(keyedText(out.at("final"), "voice-note-speed"), std::optional<QString>(QStringLiteral("1x")));
        QVERIFY(keyedText(out.at("final"), "voice-note-waveform").has_value());
    }
};

QTEST_MAIN(TstConversationSheetsDevtool)
#include "tst_conversation_sheets_devtool.moc"
