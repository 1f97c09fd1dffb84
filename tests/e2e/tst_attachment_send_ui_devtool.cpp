/*
 * Runs image preparation, caption thumbnails and a scripted send from the conversation view
 * through the devtool. Binary data crosses the process border as base64 inside JSON, so the
 * helpers build a PNG in memory and decode the returned one for its size and text. Each test makes
 * its own home; the send test seeds a chat first, plays a UI script against it and then reads the
 * stored messages in a further run.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::DevtoolHome;

namespace {

// The text entry gives metadata stripping something to remove. QBuffer writes straight into
// `bytes`, so no file is needed.
QByteArray png(QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor(200, 60, 40));
    picture.setText(QStringLiteral("Comment"), QStringLiteral("kept unless stripped"));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(picture);
    return bytes;
}

// Data that is no readable image gives a null QImage, whose size then fails the comparison in the
// caller.
QImage decoded(const Json &base64)
{
    return QImage::fromData(Bytes::fromBase64NonSecret(JsonCodec::toQString(base64)));
}

} // namespace

// The image preparation and the caption thumbnail through `oskel-devtool
// fn`, and a video sent from the conversation with the file dialog
// answered by the run's `pickFiles` step.
class TstAttachmentSendUiDevtool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void preparationAndThumbnail()
    {
        DevtoolHome home;
        const std::string bytes = Bytes::toBase64NonSecret(png(QSize(1440, 900))).toStdString();
        const Json prepare{{"bytesB64", bytes},
                           {"mime", "image/png"},
                           {"policy", {{"quality", "small"}, {"stripMetadata", true}, {"wifiOnly", false}}}};
        auto [code, out] = home.run({QStringLiteral("fn"), QStringLiteral("prepareImageForSending")}, JsonCodec::encode(prepare));
        QCOMPARE(code, 0);
        QCOMPARE(out["result"]["mime"], "image/png");
        const QImage prepared = decoded(out["result"]["bytesB64"]);
        // The small quality halves both sides, 1440 to 720 and 900 to 450, so the aspect ratio is
        // kept.
        QCOMPARE(prepared.size(), QSize(720, 450));
        QVERIFY(prepared.text(QStringLiteral("Comment")).isEmpty());

        // The default policy gives the bytes back as they were.
        auto [same, sameOut] = home.run({QStringLiteral("fn"), QStringLiteral("prepareImageForSending")},
                                        JsonCodec::encode(Json{{"bytesB64", bytes}, {"mime", "image/png"}}));
        QCOMPARE(same, 0);
        // Compared as base64 text, so even a lossless re-encoding that changed a byte would fail
        // here.
        QCOMPARE(sameOut["result"]["bytesB64"], bytes);

        // The bytes are still the PNG; only the declared type differs from the accepted call.
        auto [refused, refusal] = home.run(
            {QStringLiteral("fn"), QStringLiteral("prepareImageForSending")},
            JsonCodec::encode(Json{{"bytesB64", bytes}, {"mime", "image/gif"}, {"policy", {{"stripMetadata", true}}}}));
        QCOMPARE(refused, 1);
        QCOMPARE(refusal["type"], "ImagePreparationException");

        auto [thumbCode, thumb] = home.run({QStringLiteral("fn"), QStringLiteral("photoCaptionThumbnail")},
                                           JsonCodec::encode(Json{{"bytesB64", bytes}, {"mime", "image/png"}}));
        QCOMPARE(thumbCode, 0);
        // 1440 / 640 = 2.25 and 900 / 2.25 = 400: the width comes down to 640 and the height
        // follows.
        QCOMPARE(decoded(thumb["result"]).size(), QSize(640, 400));
        // The length is passed explicitly because the data starts with a zero byte, where a plain
        // C string would end. The literal is split after \x18 since the following f would
        // otherwise be read as a further hex digit.
        const std::string mp4 = Bytes::toBase64NonSecret(QByteArray("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24)).toStdString();
        auto [videoCode, video] = home.run({QStringLiteral("fn"), QStringLiteral("photoCaptionThumbnail")},
                                           JsonCodec::encode(Json{{"bytesB64", mp4}, {"mime", "video/mp4"}}));
        QCOMPARE(videoCode, 0);
        // A video is no error for the thumbnail call: it exits with 0 and a null result.
        QVERIFY(video["result"].is_null());
    }

    void videoPickedThroughTheDialogStep()
    {
        DevtoolHome home;
        Json seed = Json::object();
        // With undo enabled the send shows the undo button, which the last script step waits for.
        seed["undoSend"] = true;
        seed["chats"] = Json::array({Json{{"id", "g1"}, {"title", "Team"}, {"createdAt", "2026-06-14T10:00:00.000Z"}}});
        QCOMPARE(home.run({QStringLiteral("seed")}, JsonCodec::encode(seed)).first, 0);
        QTemporaryDir dir;
        const QString clip = dir.filePath(QStringLiteral("clip.mp4"));
        {
            // The inner scope destroys the QFile, and so flushes and closes it, before the devtool
            // run reads the clip.
            QFile out(clip);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QByteArray("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24));
        }
        // A pickFiles step sets the answer for the dialog opened by the click after it, so it has
        // to come first. The dump is taken while the options are open, since confirming moves on
        // to the send.
        const Json steps = Json::array({
            // Cancelled first: nothing opens.
            Json{{"pickFiles", Json::array()}},
            Json{{"click", "composer-attach"}},
            Json{{"pickFiles", Json::array({JsonCodec::str(clip)})}},
            Json{{"click", "composer-attach"}},
            Json{{"waitFor", Json::array({"attachment-options-confirm", 5000})}},
            Json{{"dump", "options"}},
            Json{{"click", "attachment-options-confirm"}},
            Json{{"waitFor", Json::array({"undo-send-button", 5000})}},
        });
        const QStringList args{QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"), QStringLiteral("480x800"),
                               QStringLiteral("--input"), QStringLiteral(R"({"chatId": "g1", "title": "Team"})"),
                               QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)};
        auto [code, out] = home.run(args);
        QVERIFY2(code == 0, out.dump().c_str());
        QCOMPARE(TestSupport::keyedText(out["dumps"]["options"], "attachment-options-title"),
                 std::optional<QString>(QStringLiteral("Send Attachment")));

        auto [listed, messages] = home.run({QStringLiteral("messages-list")});
        QCOMPARE(listed, 0);
        // Exactly one message: the cancelled pick added none, and the confirmed one is already
        // stored while the undo button shows.
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages[0]["type"], "attachment");
        QCOMPARE(messages[0]["body"], "Attachment: clip.mp4");
        QCOMPARE(messages[0]["attachmentMime"], "video/mp4");
        // Sending leaves the user's own file where it was.
        QVERIFY(QFile::exists(clip));
    }
};

QTEST_GUILESS_MAIN(TstAttachmentSendUiDevtool)
#include "tst_attachment_send_ui_devtool.moc"
