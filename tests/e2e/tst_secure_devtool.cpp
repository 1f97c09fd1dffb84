/*
 * Calls the devtool's storage commands one at a time on a single temporary home and checks exit
 * codes, JSON answers and the files left on disk. The tests go from single secure values to sealed
 * envelopes and then to sealed records. The home is a member, so the store and its key file last
 * through the whole run, and what one call seals a later call can open. Stored names are therefore
 * shared between the tests, and secureValues() expects to find only its own two.
 */
#include "core/bytes.h"
#include "core/json/json_codec.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/secure_store_key_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// The devtool's secure-storage subcommands over the real storage root of a
// temporary home, with the master key in the key file (no session bus).
class TstSecureDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    // The pair is the exit code and the decoded answer; a refused command still answers with JSON
    // that describes the error.
    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }

    QString dataDirectory() const { return QDir(m_home.path()).filePath(QStringLiteral("data/the_oskel")); }

private slots:
    // A name that was never set answers null and a stored empty string answers an empty string, so
    // the two stay apart. oskel_b is written before oskel_a, yet the list is expected with oskel_a
    // first.
    void secureValues()
    {
        QCOMPARE(run({QStringLiteral("secure-get"), QStringLiteral("oskel_a")}), std::make_pair(0, JsonCodec::decode(QByteArray("{\"value\":null}"))));
        QCOMPARE(run({QStringLiteral("secure-set"), QStringLiteral("oskel_b"), QStringLiteral("x \u00e9")}).first, 0);
        QCOMPARE(run({QStringLiteral("secure-set"), QStringLiteral("oskel_a"), QString()}).first, 0);
        QCOMPARE(run({QStringLiteral("secure-get"), QStringLiteral("oskel_b")}).second, JsonCodec::decode(QByteArray("{\"value\":\"x \xc3\xa9\"}")));
        QCOMPARE(run({QStringLiteral("secure-get"), QStringLiteral("oskel_a")}).second, JsonCodec::decode(QByteArray("{\"value\":\"\"}")));
        QCOMPARE(run({QStringLiteral("secure-keys")}).second, JsonCodec::decode(QByteArray("{\"keys\":[\"oskel_a\",\"oskel_b\"]}")));

        // The store is the support directory's file, keyed by the private key file.
        const QString store = QDir(dataDirectory()).filePath(QStringLiteral("oskel_non_roaming_support_v1/")
                                                             + OskelPlatformStorage::secureStorageFileName());
        QFile file(store);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The names are hidden as well as the values: the raw file must not contain even the key
        // oskel_b.
        QVERIFY(!file.readAll().contains("oskel_b"));
        QVERIFY(QFile::exists(QDir(dataDirectory()).filePath(SecureStoreKeyFile::fileName())));
    }

    void envelopes()
    {
        // The length is given because the text holds a zero byte, at which a plain C string would
        // end: 3 + 1 + 1 + 6 = 11 bytes.
        const QByteArray plaintext("raw\x00\xff bytes", 11);
        const auto sealed = run({QStringLiteral("seal"), QStringLiteral("voice"), QStringLiteral("voice/1")}, plaintext);
        QCOMPARE(sealed.first, 0);
        const QString envelope = JsonCodec::toQString(sealed.second["envelopeB64"]);
        // Sealing adds a fixed 48 bytes, so these 11 bytes become 59.
        QCOMPARE(Bytes::fromBase64(envelope).size(), 48 + plaintext.size());
        const auto opened = run({QStringLiteral("open"), QStringLiteral("voice"), QStringLiteral("voice/1"), envelope});
        QCOMPARE(opened.first, 0);
        QCOMPARE(Bytes::fromBase64(JsonCodec::toQString(opened.second["plaintextB64"])), plaintext);

        // Only the last argument differs from the sealing call. The envelope is bound to it, so
        // the same bytes fail authentication under another name.
        const auto refused = run({QStringLiteral("open"), QStringLiteral("voice"), QStringLiteral("voice/2"), envelope});
        QCOMPARE(refused.first, 1);
        QCOMPARE(JsonCodec::toQString(refused.second["type"]), QStringLiteral("CipherAuthenticationError"));
        // Four base64 characters hold three bytes, fewer than the 48 that sealing adds, so this is
        // refused as malformed and not as a failed authentication.
        const auto invalid = run({QStringLiteral("open"), QStringLiteral("voice"), QStringLiteral("voice/1"), QStringLiteral("AAAA")});
        QCOMPARE(invalid.second, JsonCodec::decode(QByteArray(
                                     "{\"error\":\"FormatException: Invalid local envelope.\",\"type\":\"FormatException\",\"code\":null}")));
    }

    void sealedRecords()
    {
        // The members are deliberately not in alphabetical order, so the comparison of encoded
        // text below also shows that a record keeps its order.
        const QByteArray record("{\"z\":1,\"a\":[\"b\"]}");
        // The first argument is the context and the second the stored key. A record that does not
        // exist reads as null.
        QCOMPARE(run({QStringLiteral("sealed-read"), QStringLiteral("am_chats_v1"), QStringLiteral("am_chats_v1")}).second,
                 JsonCodec::decode(QByteArray("{\"value\":null}")));
        QCOMPARE(run({QStringLiteral("sealed-write"), QStringLiteral("am_chats_v1"), QStringLiteral("am_chats_v1")}, record).first, 0);
        const auto read = run({QStringLiteral("sealed-read"), QStringLiteral("am_chats_v1"), QStringLiteral("am_chats_v1")});
        QCOMPARE(JsonCodec::encode(read.second), QByteArray("{\"value\":") + record + "}");
        // Under another context the record does not open.
        QCOMPARE(run({QStringLiteral("sealed-read"), QStringLiteral("am_other_v1"), QStringLiteral("am_chats_v1")}).second,
                 JsonCodec::decode(QByteArray("{\"value\":null}")));

        // A plain value is not replaced by a write that does not name it.
        QCOMPARE(run({QStringLiteral("prefs-set"), QStringLiteral("am_plain_v1"), QStringLiteral("\"[]\"")}).first, 0);
        const auto refused = run({QStringLiteral("sealed-write"), QStringLiteral("am_plain_v1"), QStringLiteral("am_plain_v1")}, record);
        QCOMPARE(refused.first, 1);
        QCOMPARE(JsonCodec::toQString(refused.second["error"]), QStringLiteral("Bad state: Refusing to replace unreadable protected metadata."));
        // Another record meets the same refusal, so it does not hinge on what is being written.
        QCOMPARE(run({QStringLiteral("sealed-write"), QStringLiteral("am_plain_v1"), QStringLiteral("am_plain_v1")}, "[1]").first, 1);
    }
};

// The commands need no window, so the test runs without a GUI application or a display.
QTEST_GUILESS_MAIN(TstSecureDevtool)
#include "tst_secure_devtool.moc"
