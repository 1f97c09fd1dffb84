/*
 * Checks the sending side in two ways. One test calls the manifest builder as a plain function and
 * compares the resulting map field by field; the other runs a whole send in a profile without the
 * chat and then reads the stored messages in a second run. Both use the same home, but the
 * manifest test passes its message and chat as arguments and does not seed the profile.
 */
#include "support/test_support.h"

#include <QFile>
#include <QtTest>

// oskel-devtool over the attachment send: the manifest's payload map and a
// send that has no chat to go to.
class TstAttachmentSendDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    // Only the message varies between calls; key, chat, chunk count and digest are fixed here, and
    // the test expects them to come back unchanged in the map.
    std::pair<int, Json> manifest(const Json &message)
    {
        const Json args{{"message", message},
                        {"keyB64", "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U="},
                        {"chat", Json{{"id", "chat-1"}, {"title", "Bob"}, {"contactId", "bob"}}},
                        {"chunkCount", 3},
                        {"digest", std::string(64, 'f')}};
        return m_home.run({QStringLiteral("fn"), QStringLiteral("buildAttachmentManifestMessage")},
                          JsonCodec::encode(args));
    }

private slots:
    void manifestPayload()
    {
        Json message{{"id", "att-1"},
                     {"chatId", "chat-1"},
                     {"senderId", "alice"},
                     {"type", "attachment"},
                     {"body", ""},
                     {"attachmentName", "figures.bin"},
                     {"attachmentMime", "application/octet-stream"},
                     {"attachmentSize", 100000},
                     {"createdAt", "2026-01-02T03:04:05.000Z"}};
        const auto [code, out] = manifest(message);
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        const Json &map = out["result"];
        QCOMPARE(map["type"], Json("attachment_manifest"));
        QCOMPARE(map["messageId"], Json("att-1"));
        // The message body is empty, so the manifest carries a text made from the attachment name.
        QCOMPARE(map["body"], Json("Attachment: figures.bin"));
        // Taken from the chat's contactId, not from its id or title.
        QCOMPARE(map["directPeerId"], Json("bob"));
        // The message names no attachmentId, so its own id serves for both.
        QCOMPARE(map["attachmentId"], Json("att-1"));
        QCOMPARE(map["attachmentSize"], Json(100000));
        QCOMPARE(map["attachmentHash"], Json(std::string(64, 'f')));
        QCOMPARE(map["attachmentKeyB64"], Json("a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U="));
        QCOMPARE(map["attachmentChunkCount"], Json(3));
        QCOMPARE(map["createdAt"], Json("2026-01-02T03:04:05.000Z"));

        // The same message with only the size changed, so the refusal can come from nothing else.
        // The error carries a code besides its type.
        message["attachmentSize"] = 0;
        const auto [refusedCode, refused] = manifest(message);
        QCOMPARE(refusedCode, 1);
        QCOMPARE(refused["type"], Json("AttachmentLimitException"));
        QCOMPARE(refused["code"], Json("invalid_plaintext_size"));
    }

    // A chat that does not exist: the attachment is stored and its message
    // added; the send fails before anything is asked of the relay.
    void sendToNoChat()
    {
        QTemporaryDir files;
        const QString path = files.filePath(QStringLiteral("notes.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Adding the 33 bytes that sealing costs elsewhere in these tests gives 49,153, one more
        // than 48 KiB (49,152), and the run counts two chunks.
        file.write(QByteArray(49120, 'n'));
        // Closing flushes the content before the devtool run opens the path.
        file.close();
        const QString chatId = QStringLiteral("chat-1");

        const auto [code, out] = m_home.run({QStringLiteral("attachment-send"), chatId, path, QStringLiteral("text/plain")});
        // A failed send does not fail the run: the exit code is 0 and the outcome is read from
        // `result`.
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QCOMPARE(out["chunks"], Json(2));
        QCOMPARE(out["result"], Json("failed"));
        const Json messages = m_home.run({QStringLiteral("messages"), chatId}).second;
        QCOMPARE(messages.size(), std::size_t(1));
        // The ids reported by the send must lead to the stored message, which a failed send leaves
        // in place.
        QCOMPARE(messages[0]["id"], out["messageId"]);
        QCOMPARE(messages[0]["attachmentId"], out["attachmentId"]);
        QCOMPARE(messages[0]["attachmentName"], Json("notes.txt"));
        QCOMPARE(messages[0]["attachmentSize"], Json(49120));
    }
};

QTEST_GUILESS_MAIN(TstAttachmentSendDevtool)
#include "tst_attachment_send_devtool.moc"
