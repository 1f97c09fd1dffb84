/*
 * Tests the device key used for relay authentication, from the encoding of single integers up to
 * separate devtool processes. Most tests build a store over a file vault, send calls to the
 * channel's handler and inspect both the answer and the key file. They share one key path, which
 * is cleared before each test, and building another store on it stands for a restart. Signatures
 * are checked by the openssl program, and the last two tests go through the devtool, once with the
 * key in a file and once with a Secret Service.
 */
#include "common/ecdsa_der.h"
#include "core/json/json_codec.h"
#include "core/bytes.h"
#include "linux/file_device_key_vault.h"
#include "linux/relay_auth_key_store.h"
#include "relay_auth_key_channel.h"
#include "support/test_support.h"

#include <QCborMap>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {

// One code and one message are expected whatever went wrong, so a caller cannot tell a bad
// argument from an unusable key.
const QString kFailureCode = QStringLiteral("oskel_relay_auth_key_failed");
const QString kFailureMessage = QStringLiteral("The device relay-authentication key operation failed.");

MethodCall signCall(const QCborValue &transcript)
{
    QCborMap arguments;
    arguments.insert(QStringLiteral("transcriptB64"), transcript);
    return {QStringLiteral("sign"), arguments};
}

QByteArray toBytes(const std::vector<std::uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// Calls the channel's handler directly, with no messenger in between, and waits for its answer.
MethodResult handle(const std::shared_ptr<RelayAuthKeyStore> &store, const MethodCall &call)
{
    return TestSupport::await(RelayAuthKeyChannel::handleMethodCall(store, call));
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure. The file is closed when the function returns, so another
    // process can then read it complete.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestRelayAuthKey : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString keyPath() const { return m_dir.filePath(QStringLiteral("device.key")); }
    // Each call gives a new store with its own vault on the same path, so whatever two stores have
    // in common must come from the file.
    std::shared_ptr<RelayAuthKeyStore> makeStore() const
    {
        return std::make_shared<RelayAuthKeyStore>(std::make_unique<FileDeviceKeyVault>(keyPath()));
    }

    // Verifies with the openssl command line, independent of our own code.
    void verifyWithOpenssl(const QByteArray &spki, const QByteArray &data, const QByteArray &signature)
    {
        // The three files get a directory of their own, and openssl runs inside it so that plain
        // names are enough. The program has to be installed, or the wait below fails.
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("pub.der")), spki));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("data")), data));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("sig")), signature));
        QProcess openssl;
        openssl.setWorkingDirectory(dir.path());
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"),
                                                  QStringLiteral("pub.der"), QStringLiteral("-keyform"), QStringLiteral("DER"),
                                                  QStringLiteral("-signature"), QStringLiteral("sig"), QStringLiteral("data")});
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.readAllStandardOutput().trimmed(), QByteArray("Verified OK"));
        QCOMPARE(openssl.exitCode(), 0);
    }

    static void checkMinimalDer(const QByteArray &der)
    {
        // The smallest case is a two-byte header and two integers of three bytes, 2 + 3 + 3 = 8.
        // The largest has two 32-byte values that each need a leading zero, 2 + 35 + 35 = 72.
        QVERIFY(der.size() >= 8 && der.size() <= 72);
        QCOMPARE(quint8(der[0]), quint8(0x30));
        // At most 70 bytes follow the header, below 128, so one length byte is enough.
        QCOMPARE(int(quint8(der[1])), int(der.size() - 2));
        // Walks over the two integers, r and then s. With 32 bytes each, the position goes from 2
        // to 36 to 70, which must be exactly the end.
        int at = 2;
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(quint8(der[at]), quint8(0x02));
            const int length = quint8(der[at + 1]);
            const QByteArray value = der.mid(at + 2, length);
            // A leading zero only where the next byte has its high bit set.
            if (value.size() > 1 && value[0] == 0)
                QVERIFY(quint8(value[1]) & 0x80);
            // DER integers are signed: a first byte with its high bit set would make the value
            // negative.
            QVERIFY(!(quint8(value[0]) & 0x80));
            at += 2 + length;
        }
        QCOMPARE(at, int(der.size()));
    }

private slots:
    // Also runs before each data row, so a row never finds the key of the one before.
    void init()
    {
        QFile::remove(keyPath());
    }

    void publicKeyIsStableAndWellFormed()
    {
        auto store = makeStore();
        const MethodResult first = handle(store, {QStringLiteral("getOrCreateKey"), {}});
        QCOMPARE(first.kind(), MethodResult::Kind::Success);
        const QCborMap map = first.value().toMap();
        QCOMPARE(map.size(), 3);
        QCOMPARE(map.value(QStringLiteral("algorithm")).toString(), QStringLiteral("P-256"));
        const QString spkiText = map.value(QStringLiteral("publicKeySpkiB64")).toString();
        // 91 bytes make 31 groups of three, the last one padded, and 31 times 4 is 124 characters.
        QCOMPARE(spkiText.size(), 124);
        const QByteArray spki = Bytes::fromBase64(spkiText);
        QCOMPARE(spki.size(), 91);
        QVERIFY(spki.startsWith(toBytes({EcdsaDer::kSpkiPrefix.begin(), EcdsaDer::kSpkiPrefix.end()})));
        const QString thumbprint = map.value(QStringLiteral("thumbprint")).toString();
        // A SHA-256 hash has 256 bits. At 6 bits a character that takes 43 characters, written
        // without padding.
        QCOMPARE(thumbprint.size(), 43);
        QCOMPARE(thumbprint, Bytes::toBase64Url(Bytes::sha256(spki)));

        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(keyPath()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);

        // Arguments are ignored; a new store (a restart) reads the same key.
        QCOMPARE(handle(store, {QStringLiteral("getOrCreateKey"), QCborValue(7)}).value(),
                 first.value());
        store = makeStore();
        QCOMPARE(handle(store, {QStringLiteral("getOrCreateKey"), {}}).value(), first.value());
    }

    void signatureVerifiesWithOpenssl()
    {
        auto store = makeStore();
        QString spki;
        QString thumbprint;
        // The key has to exist before its public half can be exported. It is read from the store
        // here, while the signatures below come through the channel.
        QVERIFY(TestSupport::await(store->ensureKey()));
        QVERIFY(store->exportPublicKey(spki, thumbprint));
        // Many signatures, so that r and s with leading zero or high bits occur.
        for (int i = 0; i < 40; ++i) {
            // Lengths run from 1 to 7801 bytes in steps of 200, within the 8192 bytes that
            // signRejectsBadArguments shows to be the limit.
            const QByteArray transcript = Bytes::randomBytes(1 + i * 200);
            const MethodResult result = handle(store, signCall(Bytes::toBase64(transcript)));
            QCOMPARE(result.kind(), MethodResult::Kind::Success);
            const QByteArray der = Bytes::fromBase64(result.value().toString());
            checkMinimalDer(der);
            // Each openssl check starts a process, so only the transcripts of 1, 201 and 401 bytes
            // get one; the shape of the signature is checked for all 40.
            if (i < 3)
                verifyWithOpenssl(Bytes::fromBase64(spki), transcript, der);
        }
    }

    void signRejectsBadArguments_data()
    {
        QTest::addColumn<QCborValue>("arguments");
        QTest::addColumn<bool>("succeeds");
        const QString full = Bytes::toBase64(QByteArray(8192, 'x'));
        // 8192 bytes are 2730 full groups and 2 bytes over, so 2731 groups of 4 characters, 10924
        // in all.
        QCOMPARE(full.size(), 10924);
        // The value would be acceptable; only the name of the entry is wrong.
        QCborMap noKey;
        noKey.insert(QStringLiteral("transcript"), QStringLiteral("AAAA"));
        auto args = [](const QCborValue &v) {
            QCborMap m;
            m.insert(QStringLiteral("transcriptB64"), v);
            return QCborValue(m);
        };
        QTest::newRow("8192 bytes") << args(full) << true;
        QTest::newRow("one byte") << args(QStringLiteral("AA==")) << true;
        QTest::newRow("10925 characters") << args(full + QLatin1Char('A')) << false;
        // 8193 bytes are exactly 2731 groups and also encode to 10924 characters. A limit on the
        // text length lets this through, so the decoded size has to be checked as well.
        QTest::newRow("8193 bytes") << args(Bytes::toBase64(QByteArray(8193, 'x'))) << false;
        QTest::newRow("empty") << args(QString()) << false;
        // Correct in length and padding, but "-" and "_" belong to the URL variant of Base64,
        // which is not accepted.
        QTest::newRow("url alphabet") << args(QStringLiteral("-_8=")) << false;
        QTest::newRow("missing padding") << args(QStringLiteral("AA")) << false;
        QTest::newRow("white space") << args(QStringLiteral("AAAA AAAA")) << false;
        // A CBOR byte string, although the bytes in it are letters; the transcript has to be a
        // CBOR text.
        QTest::newRow("not a text") << args(QCborValue(QByteArray("abc"))) << false;
        QTest::newRow("integer") << args(QCborValue(5)) << false;
        QTest::newRow("bare text") << QCborValue(QStringLiteral("AAAA")) << false;
        QTest::newRow("no transcriptB64") << QCborValue(noKey) << false;
        QTest::newRow("no arguments") << QCborValue() << false;
    }
    void signRejectsBadArguments()
    {
        QFETCH(QCborValue, arguments);
        QFETCH(bool, succeeds);
        auto store = makeStore();
        const MethodResult result = handle(store, {QStringLiteral("sign"), arguments});
        if (succeeds) {
            QCOMPARE(result.kind(), MethodResult::Kind::Success);
            return;
        }
        QCOMPARE(result.kind(), MethodResult::Kind::Error);
        QCOMPARE(result.errorCode(), kFailureCode);
        QCOMPARE(result.errorMessage(), kFailureMessage);
        QVERIFY(result.value().isNull());
        // A wrong argument never gets as far as the key.
        QVERIFY(!QFile::exists(keyPath()));
    }

    void unknownMethodIsNotImplemented()
    {
        auto store = makeStore();
        // Method names must match exactly: the first differs from a real one only in its capital
        // letter.
        for (const char *name : {"GetOrCreateKey", "delete", ""})
            QCOMPARE(handle(store, {QString::fromLatin1(name), {}}).kind(),
                     MethodResult::Kind::NotImplemented);
        QVERIFY(!QFile::exists(keyPath()));
    }

    // A stored key that cannot be used is never replaced: both methods fail
    // while it is there.
    void unusableStoredKeyIsKeptAndRefused_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("mode");
        QTest::newRow("garbage") << QByteArray("not a key") << 0600;
        QTest::newRow("readable by others") << QByteArray() << 0644;
        QTest::newRow("empty") << QByteArray("") << 0600;
    }
    void unusableStoredKeyIsKeptAndRefused()
    {
        QFETCH(QByteArray, contents);
        QFETCH(int, mode);
        // A null array is the sign for a row that needs a real key, which a store creates here;
        // other contents are written to the file as they are.
        if (contents.isNull()) {
            // A valid key whose file lost its privacy.
            auto store = makeStore();
            QVERIFY(TestSupport::await(store->ensureKey()));
        } else {
            QVERIFY(writeFile(keyPath(), contents));
        }
        // Applied after either way of making the file, so the mode is the row's own, whatever the
        // umask or the store chose.
        QVERIFY(::chmod(QFile::encodeName(keyPath()).constData(), mode_t(mode)) == 0);
        QFile file(keyPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        // A new store, so the answer depends on the file as it is now and not on a key that an
        // earlier store may still hold.
        auto store = makeStore();
        QCOMPARE(handle(store, {QStringLiteral("getOrCreateKey"), {}}).errorCode(), kFailureCode);
        QCOMPARE(handle(store, signCall(QStringLiteral("AAAA"))).errorCode(), kFailureCode);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Byte for byte the same, so neither call repaired or replaced the file.
        QCOMPARE(file.readAll(), before);
    }

    void linkInPlaceOfTheKeyIsRefused()
    {
        QTemporaryDir other;
        const QString target = other.filePath(QStringLiteral("elsewhere.key"));
        {
            // The link's target is a genuine, usable key. The refusal below is therefore due to
            // the link and not to what it leads to.
            RelayAuthKeyStore store(std::make_unique<FileDeviceKeyVault>(target));
            QVERIFY(TestSupport::await(store.ensureKey()));
        }
        QVERIFY(QFile::link(target, keyPath()));
        auto store = makeStore();
        QVERIFY(!TestSupport::await(store->ensureKey()));
        QString a, b;
        QVERIFY(!store->exportPublicKey(a, b));
        // Removes the link itself; the key it points to stays in the other directory.
        QFile::remove(keyPath());
    }

    // A pipe in the key's place is refused at once, never waited on.
    void pipeInPlaceOfTheKeyIsRefused()
    {
        QVERIFY(QDir().mkpath(QFileInfo(keyPath()).absolutePath()));
        // Opening a pipe for reading normally blocks until somebody opens it for writing. Nobody
        // does so here, so a store that opened it in the plain way would hang the test.
        QCOMPARE(::mkfifo(QFile::encodeName(keyPath()).constData(), 0600), 0);
        auto store = makeStore();
        QVERIFY(!TestSupport::await(store->ensureKey()));
        QString a, b;
        QVERIFY(!store->exportPublicKey(a, b));
        QFile::remove(keyPath());
    }

    void derIntegers_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray ones(32, '\x11');
        QTest::newRow("plain") << ones << QByteArray("\x02\x20", 2) + ones;
        QByteArray high = ones;
        high[0] = char(0x80);
        // With 0x80 in front a zero byte is needed, so 32 bytes become 33 and the length is 0x21.
        QTest::newRow("high bit") << high << QByteArray("\x02\x21\x00", 3) + high;
        QByteArray leading = ones;
        leading[0] = 0;
        leading[1] = 0;
        leading[2] = char(0x90);
        // The two leading zeros are dropped, leaving 30 bytes. The first is 0x90, so one zero goes
        // back in front: 31 bytes, length 0x1f.
        QTest::newRow("zeros then high bit") << leading << QByteArray("\x02\x1f\x00", 3) + leading.mid(2);
        // Zero keeps a single byte, because a DER integer may not be empty.
        QTest::newRow("zero") << QByteArray(32, '\0') << QByteArray("\x02\x01\x00", 3);
    }
    void derIntegers()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);
        std::vector<std::uint8_t> out;
        // The encoder gets a pointer without a length, so each row has to supply the same full 32
        // bytes.
        EcdsaDer::encodeDerInteger(reinterpret_cast<const std::uint8_t *>(value.constData()), out);
        QCOMPARE(toBytes(out), expected);
    }

    // The devtool reaches the same channel: the key survives across
    // processes and its signatures verify.
    void devtoolUsesTheSameKeyAcrossRuns()
    {
        TestSupport::TempHome home;
        // Taken after TempHome is set up, so that the devtool works in the temporary home. Without
        // the bus address the key goes to the file checked below.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        const auto first = TestSupport::runDevtool({QStringLiteral("host-key-get")}, {}, env);
        QCOMPARE(first.exitCode, 0);
        const auto second = TestSupport::runDevtool({QStringLiteral("host-key-get")}, {}, env);
        QCOMPARE(second.out, first.out);
        QVERIFY(QFile::exists(home.path() + QStringLiteral("/state/the_oskel-host/the_oskel_relay_auth_p256_v1.key")));

        const QByteArray transcript("oskel-relay-session-v1\nexample\n");
        const auto signature = TestSupport::runDevtool({QStringLiteral("host-key-sign"), Bytes::toBase64(transcript)}, {}, env);
        QCOMPARE(signature.exitCode, 0);
        const Json key = JsonCodec::decode(first.out);
        const Json sig = JsonCodec::decode(signature.out);
        // Key and signature come from different processes, so a match shows that both used the
        // same stored key.
        verifyWithOpenssl(Bytes::fromBase64(JsonCodec::toQString(key["publicKeySpkiB64"])), transcript,
                          Bytes::fromBase64(JsonCodec::toQString(sig["signatureB64"])));

        // Four characters are a proper Base64 length, but "@" is not in the alphabet.
        const auto bad = TestSupport::runDevtool({QStringLiteral("host-key-sign"), QStringLiteral("@@@@")}, {}, env);
        QCOMPARE(bad.exitCode, 1);
        const Json error = JsonCodec::decode(bad.out);
        QCOMPARE(JsonCodec::toQString(error["code"]), kFailureCode);
        QCOMPARE(JsonCodec::toQString(error["error"]), kFailureMessage);
    }

    // With a Secret Service on the session bus the key is kept there, not in
    // a file, and stays the same across processes.
    void secretServiceKeepsTheKey()
    {
        const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        // Both programs are optional on a test machine; without them the test is skipped, not
        // failed.
        if (session.isEmpty() || keyring.isEmpty())
            QSKIP("no dbus-run-session or gnome-keyring-daemon");
        TestSupport::TempHome home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the keyring daemon's files at the temporary home instead of the user's own. The
        // bus address is removed because dbus-run-session gives its children a new one.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("DEVTOOL"), QStringLiteral(OSKEL_DEVTOOL_PATH));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // The daemon is unlocked with a fixed password on its standard input, and its own output
        // is discarded so that only the two devtool lines remain. With set -e a failing step ends
        // the script and shows in the exit code.
        const QString script = QStringLiteral(
            "set -e; printf secret | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
            "\"$DEVTOOL\" host-key-get; \"$DEVTOOL\" host-key-get");
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(session, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script});
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 0);
        const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), lines.at(1));
        QCOMPARE(JsonCodec::toQString(JsonCodec::decode(lines.at(0))["algorithm"]), QStringLiteral("P-256"));
        // This path is where the key lands when there is no bus, so its absence shows that the
        // service holds the key.
        QVERIFY(!QFile::exists(home.path() + QStringLiteral("/state/the_oskel-host/the_oskel_relay_auth_p256_v1.key")));
    }
};

// No window is involved in these tests, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestRelayAuthKey)
#include "tst_relay_auth_key.moc"
