/*
 * Checks how MediaCipher seals and opens attachment envelopes and where its keys come from. An
 * envelope is sealed either with a per-attachment key from the caller or with the active key of a
 * ring that init() loads from secure storage; a historical key can open some envelopes besides.
 * Several tests change secure storage or hook its reads and writes and then call init() again,
 * because the ring is held in memory and takes up the change at that point. Failures are compared
 * as text, so a test names the exact check that refused.
 */
#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "state/media_cipher.h"
#include "state/security_store.h"
#include "support/memory_preferences_store.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

const QString kHistorical = QString::fromLatin1(MediaCipher::kHistoricalKeyName);
// Below this prefix, "current" holds the id of the active key, and "key." plus an id holds that
// key in Base64.
const QString kMediaPrefix = QStringLiteral("oskel_protected_data_v1.media.");

// "ok", or the failure as "<type>: <message>".
template<typename F>
QString outcome(F &&f)
{
    try {
        f();
        return QStringLiteral("ok");
    } catch (const OskelError &error) {
        return error.typeName() + QStringLiteral(": ") + error.message();
    }
}

// These tell apart which keys were considered: a key was tried and the tag did not match, there
// was no key to try, or the given key has the wrong size.
const QString kAuthFailure = QStringLiteral("CipherAuthenticationError: The message authentication code is wrong.");
const QString kUnavailable = QStringLiteral("StateError: Media decryption key is unavailable.");
const QString kInvalidKey = QStringLiteral("StateError: MediaCipher received an invalid attachment key");

// Holds reads of one key until released.
class GatedSecureStore : public HookedSecureStore
{
public:
    GatedSecureStore(std::shared_ptr<SecureStoreBackend> inner, QString key)
        : HookedSecureStore(std::move(inner)), m_key(std::move(key))
    {
    }
    // A completed gate lets later reads straight through, so a test that wants to hold another
    // read has to assign a new Completer first.
    Completer<void> gate;
    // The key comes by value because the coroutine may still be suspended at the gate when the
    // caller's string is gone. The read itself happens after the release, so it returns what is
    // stored then.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (key == m_key)
            co_await gate.future();
        co_return co_await HookedSecureStore::read(key);
    }

private:
    QString m_key;
};

} // namespace

class TstMediaCipher : public QObject
{
    Q_OBJECT

    std::optional<SecureStoreFixture> m_secure;

    AppContext &context() { return TestSupport::context(); }
    MediaCipher &cipher() { return context().mediaCipher(); }
    SecureStorageService &secure() { return context().secureStorageService(); }

private slots:
    // The secure store is set up before the context is reset and, in cleanup(), dropped after it,
    // so it covers the whole life of the context a test uses.
    void init()
    {
        m_secure.emplace();
        TestSupport::resetContext();
        MemoryPreferencesStore::install();
    }
    void cleanup()
    {
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    void sealsAndOpens_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<bool>("withKey");
        for (const bool withKey : {true, false}) {
            const char *kind = withKey ? "attachment key" : "device key";
            QTest::addRow("empty, %s", kind) << QByteArray() << withKey;
            QTest::addRow("one byte, %s", kind) << QByteArray("x") << withKey;
            QTest::addRow("1 MiB, %s", kind) << QByteArray(1 << 20, '\x5a') << withKey;
        }
    }
    void sealsAndOpens()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(bool, withKey);
        await(cipher().init());
        const std::optional<QByteArray> key =
            withKey ? std::optional<QByteArray>(MediaCipher::generateAttachmentKey()) : std::nullopt;
        const QByteArray envelope = cipher().encrypt(plaintext, key);
        // The fixed cost is 3 bytes of magic, 1 of algorithm id, 1 of nonce length, 12 of nonce
        // and 16 of tag: 33 in all. One byte of plaintext gives 34, an empty one 33.
        QCOMPARE(envelope.size(), plaintext.size() + 33);
        QCOMPARE(envelope.left(3), QByteArray("AM1"));
        // Id 1 stands for a key given by the caller, id 2 for the device's ring.
        QCOMPARE(int(envelope.at(3)), withKey ? 1 : 2);
        QCOMPARE(int(envelope.at(4)), 12);
        QCOMPARE(MediaCipher::isDeviceLocalEnvelope(envelope), !withKey);
        QCOMPARE(cipher().decrypt(envelope, key), plaintext);
        // A fresh nonce each time.
        const QByteArray again = cipher().encrypt(plaintext, key);
        QVERIFY(again != envelope);
        // Bytes 5 to 16 hold the nonce. It must not repeat under one key, even when the plaintext
        // does.
        QVERIFY(again.mid(5, 12) != envelope.mid(5, 12));
        // A changed byte of ciphertext or tag never opens.
        QByteArray changed = envelope;
        // Flips the lowest bit of the last byte, which belongs to the tag. This works for the
        // empty plaintext too, where there is no ciphertext byte to change.
        changed[changed.size() - 1] = char(changed.at(changed.size() - 1) ^ 1);
        QCOMPARE(outcome([&] { cipher().decrypt(changed, key); }), kAuthFailure);
    }

    // The checks run in a fixed order: each row breaks the envelope so that
    // only the expected check (and none before it) refuses.
    void malformedEnvelopesFailInOrder_data()
    {
        QTest::addColumn<QByteArray>("envelope");
        QTest::addColumn<QString>("failure");
        const QByteArray header("AM1\x01\x0c", 5);
        const QByteArray nonce(12, 'n');
        const QString format = QStringLiteral("FormatException: ");
        QTest::newRow("empty") << QByteArray() << format + "Media cipher payload is too short";
        QTest::newRow("4 bytes") << QByteArray("AM1\x01", 4) << format + "Media cipher payload is too short";
        QTest::newRow("other magic") << QByteArray("AM2\x01\x0c") + nonce + QByteArray(16, 't')
                                     << format + "Unsupported media cipher envelope";
        // The length argument keeps the zero byte, at which a plain C string would end. Id 7 is
        // unknown as well, so the message shows that a zero nonce length is refused before the id
        // is looked at.
        QTest::newRow("nonce length 0 before id") << QByteArray("AM1\x07\x00", 5)
                                                  << format + "Invalid nonce length in media payload";
        QTest::newRow("algorithm 3") << QByteArray("AM1\x03\x0c", 5) + nonce + QByteArray(16, 't')
                                     << format + "Unsupported media cipher algorithm id: 3";
        QTest::newRow("algorithm 0") << QByteArray("AM1\x00\x0c", 5) << format + "Unsupported media cipher algorithm id: 0";
        QTest::newRow("algorithm 255") << QByteArray("AM1\xff\x0c", 5)
                                       << format + "Unsupported media cipher algorithm id: 255";
        // 45 bytes leave room for a 24-byte nonce and a tag (5 + 24 + 16), so the length is
        // refused for not being 12 and not for lack of data.
        QTest::newRow("nonce length 24") << QByteArray("AM1\x01\x18", 5) + QByteArray(40, 'n')
                                         << format + "Unexpected nonce length for algorithm: 24";
        QTest::newRow("16 bytes") << header + QByteArray(11, 'n') << format + "Truncated nonce in media payload";
        QTest::newRow("header only") << header << format + "Truncated nonce in media payload";
        // The nonce is complete at 17 bytes, but the 16-byte tag is missing or, in the next row,
        // one byte short (17 + 15 = 32).
        QTest::newRow("17 bytes") << header + nonce << format + "Truncated ciphertext in media payload";
        QTest::newRow("32 bytes") << header + nonce + QByteArray(15, 't') << format + "Truncated ciphertext in media payload";
        // 33 bytes is a whole envelope of nothing: it reaches the key.
        QTest::newRow("33 bytes") << header + nonce + QByteArray(16, 't') << kAuthFailure;
    }
    void malformedEnvelopesFailInOrder()
    {
        QFETCH(QByteArray, envelope);
        QFETCH(QString, failure);
        await(cipher().init());
        QCOMPARE(outcome([&] { cipher().decrypt(envelope, MediaCipher::generateAttachmentKey()); }), failure);
    }

    // Which keys an envelope is tried with, by its algorithm id and whether
    // the caller gives a key.
    void candidateKeys()
    {
        await(cipher().init());
        QCOMPARE(cipher().ringSize(), 1);
        QVERIFY(!cipher().hasHistoricalKey());
        const QByteArray key = MediaCipher::generateAttachmentKey();
        const QByteArray plain("attachment");
        const QByteArray attachment = cipher().encrypt(plain, key);
        const QByteArray device = cipher().encrypt(plain);

        // Algorithm 2 takes no per-attachment key, not even the active one.
        QCOMPARE(outcome([&] { cipher().decrypt(device, key); }), kUnavailable);
        // Fetches the active device key in two steps: "current" gives the id, the id gives the
        // key. Even these right bytes are refused when handed in as a per-attachment key, and the
        // answer is that no key is available, not that the tag is wrong.
        const QString active = await(secure().read(kMediaPrefix + QStringLiteral("current"))).value_or(QString());
        const QByteArray activeKey =
            Bytes::fromBase64(await(secure().read(kMediaPrefix + QStringLiteral("key.") + active)).value_or(QString()));
        QCOMPARE(activeKey.size(), 32);
        QCOMPARE(outcome([&] { cipher().decrypt(device, activeKey); }), kUnavailable);
        // Algorithm 1 without a key and without a historical key.
        QCOMPARE(outcome([&] { cipher().decrypt(attachment); }), kUnavailable);
        // The id only selects keys: relabelled, it tries the ring and fails.
        QByteArray relabelled = attachment;
        // An unavailable key would mean that nothing was tried; the authentication failure shows
        // that id 2 led to the device ring, whose key differs.
        relabelled[3] = 2;
        QCOMPARE(outcome([&] { cipher().decrypt(relabelled); }), kAuthFailure);
        relabelled = device;
        relabelled[3] = 1;
        QCOMPARE(outcome([&] { cipher().decrypt(relabelled, key); }), kAuthFailure);
        // Keys that are not 32 bytes, both ways.
        for (const int size : {0, 31, 33}) {
            const QByteArray wrong(size, 'k');
            QCOMPARE(outcome([&] { cipher().encrypt(plain, wrong); }), kInvalidKey);
            QCOMPARE(outcome([&] { cipher().decrypt(attachment, wrong); }), kInvalidKey);
        }
        // Another key of the right size fails authentication.
        QCOMPARE(outcome([&] { cipher().decrypt(attachment, MediaCipher::generateAttachmentKey()); }), kAuthFailure);
        QCOMPARE(cipher().decrypt(attachment, key), plain);
    }

    // An envelope under an older media key that is still stored opens after
    // the active key fails; the new active key seals.
    void olderRingKeysStillOpen()
    {
        await(cipher().init());
        const QByteArray old = cipher().encrypt("sealed under the first key");
        // Plays a key change by hand: a second key is written under its own id and "current" is
        // pointed at it. The first key's entry stays, so the next init() loads both.
        const QString newId = Bytes::randomHex(16);
        await(secure().write(kMediaPrefix + QStringLiteral("key.") + newId, Bytes::toBase64(Bytes::randomBytes(32))));
        await(secure().write(kMediaPrefix + QStringLiteral("current"), newId));
        await(cipher().init());
        QCOMPARE(cipher().ringSize(), 2);
        QCOMPARE(cipher().decrypt(old), QByteArray("sealed under the first key"));
        const QByteArray fresh = cipher().encrypt("new");
        QCOMPARE(cipher().decrypt(fresh), QByteArray("new"));
        // Only the new key is left: the old envelope no longer opens.
        const QString firstId = [&] {
            // Finds the first key by exclusion, as the media key whose name does not end in the
            // new id. The result is the full storage name, ready for deleteKey().
            for (const QString &name : await(secure().readAll()).keys()) {
                if (name.startsWith(kMediaPrefix + QStringLiteral("key.")) && !name.endsWith(newId))
                    return name;
            }
            return QString();
        }();
        QVERIFY(!firstId.isEmpty());
        await(secure().deleteKey(firstId));
        await(cipher().init());
        QCOMPARE(cipher().ringSize(), 1);
        // The new key is still tried, so this is an authentication failure and not an unavailable
        // key.
        QCOMPARE(outcome([&] { cipher().decrypt(old); }), kAuthFailure);
    }

    void clearingEmptiesTheRingUntilInit()
    {
        await(cipher().init());
        const QByteArray key = MediaCipher::generateAttachmentKey();
        const QByteArray attachment = cipher().encrypt("a", key);
        const QByteArray device = cipher().encrypt("d");
        // Drops the keys in memory; the stored ones stay, which is why the last init() of this
        // test opens the device envelope again.
        cipher().clearForDataMutation();
        QCOMPARE(cipher().ringSize(), 0);
        QCOMPARE(outcome([&] { cipher().encrypt("d"); }), QStringLiteral("StateError: MediaCipher is not initialized"));
        QCOMPARE(outcome([&] { cipher().decrypt(device); }), kUnavailable);
        // Per-attachment keys work in both states.
        QCOMPARE(cipher().decrypt(attachment, key), QByteArray("a"));
        QCOMPARE(cipher().encrypt("b", key).size(), 34);
        await(cipher().init());
        QCOMPARE(cipher().decrypt(device), QByteArray("d"));
    }

    // The historical key is made once from the authenticator secret, opens
    // key-less algorithm-1 envelopes and never seals.
    void historicalKeyFromTheAuthenticatorSecret()
    {
        // The secret has to exist before init(), which derives the historical key from it as the
        // SHA-256 of its UTF-8 text.
        const QString secret = await(context().securityStore().getOrCreateAuthSecret());
        await(cipher().init());
        QVERIFY(cipher().hasHistoricalKey());
        const QByteArray historical = Bytes::sha256(secret.toUtf8());
        QCOMPARE(await(secure().read(kHistorical)), std::optional<QString>(Bytes::toBase64(historical)));
        // Passing the historical key as a per-attachment key gives an id 1 envelope, the kind that
        // the historical key opens when the caller gives none.
        const QByteArray old = cipher().encrypt("from an older version", historical);
        QCOMPARE(cipher().decrypt(old), QByteArray("from an older version"));
        QCOMPARE(int(cipher().encrypt("x").at(3)), 2);
        // Kept as stored: a changed secret does not change it.
        await(secure().write(kHistorical, Bytes::toBase64(QByteArray(32, 'h'))));
        // init() prefers the stored value to the one it could derive, so an envelope sealed under
        // the derived key stops opening and one sealed under the stored key opens.
        await(cipher().init());
        QCOMPARE(outcome([&] { cipher().decrypt(old); }), kAuthFailure);
        QCOMPARE(cipher().decrypt(cipher().encrypt("h", QByteArray(32, 'h'))), QByteArray("h"));
    }

    void historicalKeyThatDoesNotReadBackFails()
    {
        await(context().securityStore().getOrCreateAuthSecret());
        auto hooked = installHooked(*m_secure);
        // Returns false for the historical name alone. init() must notice that the key did not
        // arrive instead of going on with one it could not keep.
        hooked->onWrite = [](const QString &key, const QString &) { return key != kHistorical; };
        QCOMPARE(outcome([&] { await(cipher().init()); }),
                 QStringLiteral("StateError: Could not preserve historical media key."));
        QCOMPARE(cipher().ringSize(), 0);
        QCOMPARE(outcome([&] { cipher().encrypt("x"); }), QStringLiteral("StateError: MediaCipher is not initialized"));
    }

    // A damaged stored historical key is set aside and init() goes on as if
    // none were stored; a store that does not answer fails init().
    void damagedHistoricalKeyIsSetAside_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("withSecret");
        // 32 bytes make 44 Base64 characters, the last group being two bytes and one padding sign.
        // Index 42 is the last character before the padding; it carries 4 data bits and 2 unused
        // ones, so g (100000) and h (100001) give the same bytes in a lenient decoder. The strict
        // reading expected here counts the second form as damaged.
        const QString good = Bytes::toBase64(QByteArray(32, 'h'));
        QString unusedBits = good;
        unusedBits[42] = QLatin1Char('h'); // "...aGg=" -> "...aGh=": non-zero unused bits
        for (const bool withSecret : {false, true}) {
            const char *secret = withSecret ? "with secret" : "no secret";
            QTest::addRow("garbage, %s", secret) << QStringLiteral("\x01not a key") << withSecret;
            QTest::addRow("31 bytes, %s", secret) << Bytes::toBase64(QByteArray(31, 'h')) << withSecret;
            QTest::addRow("33 bytes, %s", secret) << Bytes::toBase64(QByteArray(33, 'h')) << withSecret;
            QTest::addRow("unused bits, %s", secret) << unusedBits << withSecret;
            QTest::addRow("line break, %s", secret) << good + QStringLiteral("\n") << withSecret;
            QTest::addRow("empty, %s", secret) << QString() << withSecret;
        }
    }
    void damagedHistoricalKeyIsSetAside()
    {
        QFETCH(QString, stored);
        QFETCH(bool, withSecret);
        const QString secret = withSecret ? await(context().securityStore().getOrCreateAuthSecret()) : QString();
        await(secure().write(kHistorical, stored));
        await(cipher().init());
        // The side name follows from the key name and the stored bytes, so the test can compute
        // it. The damaged value is kept there unchanged.
        const QString side = SetAside::sideKey(kHistorical, stored.toUtf8());
        QCOMPARE(cipher().historicalKeySetAside(), std::optional<QString>(side));
        QCOMPARE(await(secure().read(side)), std::optional<QString>(stored));
        QCOMPARE(cipher().ringSize(), 1);
        QCOMPARE(cipher().decrypt(cipher().encrypt("works")), QByteArray("works"));
        // Without a secret nothing replaces it; with one it is made again.
        QCOMPARE(cipher().hasHistoricalKey(), withSecret);
        if (withSecret)
            QCOMPARE(await(secure().read(kHistorical)), std::optional<QString>(Bytes::toBase64(Bytes::sha256(secret.toUtf8()))));
        else
            QVERIFY(!await(secure().read(kHistorical)));
        // The next init finds nothing more to set aside.
        await(cipher().init());
        QVERIFY(!cipher().historicalKeySetAside());
    }

    // While init() waits the ring is empty; an init() overtaken by a
    // clearing installs nothing, so no key outlives the clearing.
    void ringIsEmptyWhileInitWaits()
    {
        await(cipher().init());
        const QByteArray device = cipher().encrypt("d");
        auto gated = std::make_shared<GatedSecureStore>(m_secure->store, kHistorical);
        TestSupport::installSecureStore(gated);
        for (const bool clearMeanwhile : {false, true}) {
            gated->gate = Completer<void>();
            bool finished = false;
            // Takes its references as parameters and captures nothing. The returned task is
            // dropped while the coroutine goes on and later writes to the local flag, so the loop
            // body waits for that before it ends.
            auto run = [](MediaCipher &cipher, bool &finished) -> QCoro::Task<void> {
                co_await cipher.init();
                finished = true;
            };
            run(cipher(), finished);
            QTest::qWait(20); // it reaches the gate
            QVERIFY(!finished);
            // The ring was filled before this init(), so its being empty now shows that init()
            // drops the old keys before it waits.
            QCOMPARE(cipher().ringSize(), 0);
            QCOMPARE(outcome([&] { cipher().encrypt("x"); }), QStringLiteral("StateError: MediaCipher is not initialized"));
            QCOMPARE(outcome([&] { cipher().decrypt(device); }), kUnavailable);
            if (clearMeanwhile)
                cipher().clearForDataMutation();
            gated->gate.complete();
            QTRY_VERIFY(finished);
            QCOMPARE(cipher().ringSize(), clearMeanwhile ? 0 : 1);
        }
        TestSupport::installSecureStore(m_secure->store);
        await(cipher().init());
        QCOMPARE(cipher().decrypt(device), QByteArray("d"));
    }

    void unansweringStoreFailsInit()
    {
        await(cipher().init());
        auto hooked = installHooked(*m_secure);
        // Throws for one name, as a locked store would. This must not be taken for a damaged
        // value: nothing is set aside, since the failure says nothing about what is stored.
        hooked->onRead = [](const QString &key, std::optional<QString> &) {
            if (key == kHistorical)
                throw StateError(QStringLiteral("secure storage is locked"));
        };
        QCOMPARE(outcome([&] { await(cipher().init()); }), QStringLiteral("StateError: secure storage is locked"));
        QCOMPARE(cipher().ringSize(), 0);
        QVERIFY(!cipher().historicalKeySetAside());
        QVERIFY(await(secure().readAll()).keys().filter(QStringLiteral(".set_aside.")).isEmpty());
        hooked->onRead = nullptr;
        await(cipher().init());
        QCOMPARE(cipher().ringSize(), 1);
    }
};

QTEST_MAIN(TstMediaCipher)
#include "tst_media_cipher.moc"
