/*
 * Exercises the encrypted attachment store through single devtool runs that share one temporary
 * home. The path printed by the first store call feeds the later reads, so the steps build on each
 * other: store, read back, ask for a preview, store again, delete, and read what is gone. Each
 * reply pairs an exit code with JSON, which holds a result and the state after the operation, or
 * the type of the error.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QDir>
#include <QtTest>

// oskel-devtool over the media storage: objects stored, read, previewed and
// deleted in the storage root's documents directory, across runs.
class TestMediaStorageDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> op(const char *operation, const Json &args) const
    {
        // The arguments travel as JSON on the input of the run; only the store and operation names
        // are on the command line.
        return m_home.run({QStringLiteral("store-op"), QStringLiteral("mediaStorage"), QString::fromLatin1(operation)},
                          JsonCodec::encode(args));
    }

private slots:
    void objectsAcrossRuns()
    {
        const QString plain = Bytes::toBase64(QByteArray("%PDF-1.4 a document"));
        const QString key = Bytes::toBase64(Bytes::randomBytes(32));
        const auto [storeCode, stored] = op("storeEncryptedBytes", Json{{"plaintextB64", plain.toStdString()},
                                                                        {"identifier", "doc-1"},
                                                                        {"keyB64", key.toStdString()}});
        QCOMPARE(storeCode, 0);
        const QString path = JsonCodec::toQString(stored["result"]);
        // Inside the storage root, never the user's own documents.
        QVERIFY2(path.startsWith(QDir(m_home.path()).canonicalPath()), qPrintable(path));
        // The checks on the path pin both ends of the layout, because the canonical home is its
        // prefix and the objects directory lies further down.
        QVERIFY(path.contains(QStringLiteral("/documents/attachments/objects/")));
        QCOMPARE(stored["state"]["objects"].size(), size_t(1));
        QCOMPARE(stored["state"]["previews"].size(), size_t(0));

        // No key is passed here, so the plaintext can come back only through what the storing run
        // left in the home.
        const auto [readCode, read] = op("readDecryptedBytes", Json{{"path", path.toStdString()}, {"identifier", "doc-1"}});
        QCOMPARE(readCode, 0);
        QCOMPARE(JsonCodec::toQString(read["result"]["plaintextB64"]), plain);
        QCOMPARE(read["result"]["attachmentKeyHanded"], true);

        // A document is no preview; the same bytes again collide.
        QVERIFY(op("materializeDecryptedTempFile", Json{{"identifier", "doc-1"}, {"mime", "application/pdf"}}).second["result"].is_null());
        // Even identical bytes under the same key are refused while the identifier is taken, so
        // storing is not idempotent.
        const auto [againCode, again] = op("storeEncryptedBytes", Json{{"plaintextB64", plain.toStdString()},
                                                                       {"identifier", "doc-1"},
                                                                       {"keyB64", key.toStdString()}});
        QCOMPARE(againCode, 1);
        QCOMPARE(again["type"], "AttachmentStorageException");
        QCOMPARE(again["code"], "identifier_collision");

        const auto [deleteCode, deleted] = op("deleteEncryptedAttachment", Json{{"identifier", "doc-1"}});
        QCOMPARE(deleteCode, 0);
        QCOMPARE(deleted["state"]["objects"].size(), size_t(0));
        // Reading a deleted object yields a null plaintext in the result, even with the old path.
        QVERIFY(op("readDecryptedBytes", Json{{"path", path.toStdString()}, {"identifier", "doc-1"}}).second["result"]["plaintextB64"].is_null());

        // The space and the exclamation mark lie outside the base64 alphabet, so the input is
        // refused as an argument error.
        const auto [badCode, bad] = op("storeEncryptedBytes", Json{{"plaintextB64", "not base64!"}, {"identifier", "x"}});
        QCOMPARE(badCode, 1);
        QCOMPARE(bad["type"], "ArgumentError");
    }
};

QTEST_GUILESS_MAIN(TestMediaStorageDevtool)
#include "tst_media_storage_devtool.moc"
