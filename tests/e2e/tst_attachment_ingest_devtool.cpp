/*
 * Seals a small document, cuts the sealed bytes into two chunks and hands these and the manifest
 * to separate devtool runs. What links the runs is the profile in m_home, so each step builds on
 * what the earlier ones stored, and the order of the steps matters. After the transfer completes,
 * the same payloads are altered to provoke a refused manifest, a blocked partial store and a
 * payload of the wrong type.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// oskel-devtool over incoming attachments: chunks and a manifest taken one
// run at a time make the chat message, kept in the stored history; a stray
// entry among the partial transfers stops no start-up.
class TstAttachmentIngestDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) const { return m_home.run(args, input); }
    // Wraps the payload with the chat id and runs one ingest operation. The returned pair is the
    // exit code and the output, whose `result` holds the status and message and whose `state`
    // lists the transfers still partial.
    std::pair<int, Json> ingest(const char *operation, const Json &payload) const
    {
        return run({QStringLiteral("store-op"), QStringLiteral("attachmentIngest"), QString::fromLatin1(operation)},
                   JsonCodec::encode(Json{{"chatId", "chat-1"}, {"message", payload}}));
    }
    // The fields that chunks and manifests share. The fixed attachmentId is what ties them into
    // one transfer, while messageId differs per piece; a caller that wants a separate transfer
    // must overwrite attachmentId.
    static Json piece(const char *type, const QString &messageId)
    {
        return Json{{"type", type},
                    {"chatId", "chat-1"},
                    {"senderId", "peer-1"},
                    {"messageId", messageId.toStdString()},
                    {"timestamp", 1700000000000},
                    {"attachmentId", "doc-1"}};
    }

private slots:
    void attachmentAcrossRuns()
    {
        QCOMPARE(run({QStringLiteral("seed")}, "{}").first, 0);
        // 9 + 300 = 309 bytes, which seal into 342, so two chunks of at most 200 bytes cover the
        // envelope.
        const QByteArray plain = QByteArray("%PDF-1.4 ") + QByteArray(300, 'd');
        const QString key = Bytes::toBase64(Bytes::randomBytes(32));
        const auto [sealedCode, sealed] = run({QStringLiteral("store-op"), QStringLiteral("mediaCipher"), QStringLiteral("encrypt")},
                                              JsonCodec::encode(Json{{"plaintextB64", Bytes::toBase64(plain).toStdString()},
                                                                     {"keyB64", key.toStdString()}}));
        QCOMPARE(sealedCode, 0);
        const QByteArray envelope = Bytes::fromBase64NonSecret(JsonCodec::toQString(sealed["result"]["envelopeB64"]));
        // Sealing adds 33 bytes to the plaintext; the chunks and the hash below are taken from
        // this longer form.
        QCOMPARE(envelope.size(), plain.size() + 33);

        Json manifest = piece("attachment_manifest", QStringLiteral("msg-1"));
        manifest["body"] = "the report";
        manifest["attachmentName"] = "report.pdf";
        manifest["attachmentMime"] = "application/pdf";
        // The size is that of the plaintext, whereas the hash below covers the sealed envelope.
        // Mixing the two up would describe a different object.
        manifest["attachmentSize"] = plain.size();
        manifest["attachmentChunkCount"] = 2;
        manifest["attachmentHash"] = Bytes::sha256Hex(envelope).toStdString();
        manifest["attachmentKeyB64"] = key.toStdString();
        // Cuts 200 bytes at index * 200: index 0 gives bytes 0 to 199, index 1 the remaining 142,
        // since mid() stops at the end of the array.
        const auto chunk = [&envelope](int index) {
            Json c = piece("attachment_chunk", QStringLiteral("chunk-%1").arg(index));
            c["attachmentChunkIndex"] = index;
            c["attachmentChunkCount"] = 2;
            c["attachmentChunkB64"] = Bytes::toBase64NonSecret(envelope.mid(index * 200, 200)).toStdString();
            return c;
        };

        // The second chunk goes first and the manifest comes between the two, so completion cannot
        // depend on arrival order. Only the last missing piece yields a message.
        const auto [firstCode, first] = ingest("ingestChunk", chunk(1));
        QCOMPARE(firstCode, 0);
        QCOMPARE(first["result"], (Json{{"status", "storedPartial"}, {"message", nullptr}}));
        QCOMPARE(first["state"].size(), size_t(1));
        QCOMPARE(ingest("ingestManifest", manifest).second["result"]["status"], "storedPartial");
        const auto [lastCode, last] = ingest("ingestChunk", chunk(0));
        QCOMPARE(lastCode, 0);
        QCOMPARE(last["result"]["status"], "completed");
        const Json message = last["result"]["message"];
        QCOMPARE(message["id"], "msg-1");
        QCOMPARE(message["type"], "attachment");
        QCOMPARE(message["body"], "the report");
        QCOMPARE(message["attachmentMime"], "application/pdf");
        // The finished transfer has left the partial list, which held one entry after the first
        // chunk.
        QCOMPARE(last["state"], Json::array());

        // Saved with the result: the next run's history holds it.
        const Json listed = run({QStringLiteral("messages-list")}).second;
        QCOMPARE(listed.size(), size_t(1));
        QCOMPARE(listed[0]["attachmentId"], "doc-1");

        // A manifest refused for good stands as the placeholder.
        Json bad = manifest;
        // New ids keep this manifest apart from the completed transfer; the size of zero is what
        // gets it refused.
        bad["messageId"] = "msg-2";
        bad["attachmentId"] = "doc-2";
        bad["attachmentSize"] = 0;
        const Json refused = ingest("ingestManifest", bad).second["result"];
        QCOMPARE(refused["status"], "invalidPermanent");
        QCOMPARE(refused["message"]["body"], "Attachment unavailable: rejected for safety.");

        // A stray file among the partial transfers: the start-up goes on,
        // every transfer is refused until it is gone.
        const QString objects = QFileInfo(JsonCodec::toQString(message["attachmentPath"])).absolutePath();
        // The partial transfers lie beside the directory of the stored object, so the path is
        // reached from the completed message's attachmentPath. This step therefore needs the
        // transfer above to have succeeded.
        const QString stray = QDir(objects).filePath(QStringLiteral("../partials/stray"));
        QFile file(stray);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const auto [seeded, seedOut] = run({QStringLiteral("seed")}, "{}");
        QVERIFY2(seeded == 0, JsonCodec::encode(seedOut).constData());
        Json other = chunk(0);
        other["attachmentId"] = "doc-3";
        const auto [strayCode, strayOut] = ingest("ingestChunk", other);
        // A refused transfer is still a successful run: the exit code is 0 and the refusal stands
        // in the status.
        QCOMPARE(strayCode, 0);
        QCOMPARE(strayOut["result"]["status"], "invalidPermanent");
        QCOMPARE(strayOut["state"], (Json::array({"stray"})));
        QVERIFY(QFile::remove(stray));
        // The very same chunk is accepted once the stray file is gone, so the earlier refusal left
        // no lasting mark on doc-3.
        QCOMPARE(ingest("ingestChunk", other).second["result"]["status"], "storedPartial");

        // A chunk handed to the manifest operation is a misuse of the call, not a bad transfer, so
        // it ends in exit code 1 with an error type instead of a status.
        const auto [wrongCode, wrong] = ingest("ingestManifest", chunk(0));
        QCOMPARE(wrongCode, 1);
        QCOMPARE(wrong["type"], "ArgumentError");
    }
};

QTEST_GUILESS_MAIN(TstAttachmentIngestDevtool)
#include "tst_attachment_ingest_devtool.moc"
