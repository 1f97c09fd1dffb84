/*
 * Checks how local data is sealed under per-purpose keys kept in secure storage, what opening
 * refuses, and how lost or damaged keys are handled. A test calls the protection service from the
 * test context, then reads the same secure storage underneath it, so both the envelope and the
 * stored entries are compared with exact expected forms. Tests that touch storage create a
 * SecureStoreFixture before their first seal or write, since the number of entries and the
 * presence of a key decide what the next seal does. Two of them also put hooks around the store to
 * change what the service sees halfway through an operation. The text check near the end needs no
 * storage and works on fixed keys and nonces.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_data_protection_internal.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>
#include <sodium.h>

using TestSupport::await;

namespace {

LocalDataProtection &protection()
{
    return TestSupport::context().localDataProtection();
}

// Each identifier is 16 bytes written as 32 hex digits, the same form envelopeId() returns. Their
// text order matters: the recovery rows expect the lowest usable identifier to win, so kId1 must
// sort before kId2 and kId2 before kId3.
const QString kId1 = QStringLiteral("11111111111111111111111111111111");
const QString kId2 = QStringLiteral("22222222222222222222222222222222");
const QString kId3 = QStringLiteral("33333333333333333333333333333333");

// Builds the storage name of one key, for example oskel_protected_data_v1.history.key. followed by
// the 32 digits. Many tests plant entries under this name, so it must match the service's own
// naming exactly or the planted keys would go unseen.
QString keyName(const QString &purpose, const QString &id)
{
    return QStringLiteral("oskel_protected_data_v1.") + purpose + QStringLiteral(".key.") + id;
}

// The entry under this name holds the identifier of the purpose's current key, not the key itself.
QString pointerName(const QString &purpose)
{
    return QStringLiteral("oskel_protected_data_v1.") + purpose + QStringLiteral(".current");
}

// Gives a well-formed stored key: 32 equal bytes become 44 base64 characters, the last of them
// '='. Different fill characters let a test tell which key was used.
QString keyText(char fill)
{
    return Bytes::toBase64(QByteArray(32, fill));
}

// Writes straight to secure storage, past the protection service, so a test can set up states that
// sealing would not leave behind, such as a pointer with no key.
void put(const QString &key, const QString &value)
{
    await(TestSupport::context().secureStorageService().write(key, value));
}

// Returns no value when the entry is absent. Tests that dereference the result directly rely on an
// earlier seal or put having stored it.
std::optional<QString> get(const QString &key)
{
    return await(TestSupport::context().secureStorageService().read(key));
}

// Reads the key identifier from bytes 4 to 19, just after the three magic bytes and the version
// byte. It is stored in the clear, which is how opening knows which key to fetch.
QString envelopeId(const QByteArray &envelope)
{
    return Bytes::toHex(envelope.mid(4, 16));
}

using StoredEntries = QMap<QString, QString>;

} // namespace

// Qt Test runs each private slot as a test, calls the slot of the same name ending in _data first
// to get its rows, and repeats the test once per row. The cleanup() slot runs after each of those
// runs.
class TstLocalDataProtection : public QObject
{
    Q_OBJECT

private slots:
    void firstSealMakesOneKeyAndTheExactEnvelope()
    {
        SecureStoreFixture fixture;
        const QByteArray empty = await(protection().seal(QStringLiteral("voice"), QStringLiteral("a/b"), {}));
        // An empty plaintext leaves only the fixed parts: 4 bytes of magic and version, 16 of
        // identifier, 12 of nonce and 16 of tag, which is 48.
        QCOMPARE(empty.size(), 48);
        const auto entries = await(TestSupport::context().secureStorageService().readAll());
        // The first seal for a purpose stores two entries, the key and the pointer that names it.
        QCOMPARE(entries.size(), 2);
        const QString id = entries.value(pointerName(QStringLiteral("voice")));
        QVERIFY(LocalDataProtection::isValidKeyIdentifier(id));
        QCOMPARE(envelopeId(empty), id);
        const QString stored = entries.value(keyName(QStringLiteral("voice"), id));
        QCOMPARE(stored.size(), 44);

        // The byte form, checked with the cipher directly: magic, version,
        // identifier, nonce, ciphertext and tag, under exactly this
        // associated data (quote, backslash, control character and
        // non-ASCII text in the context included).
        const QString context = QStringLiteral("caf\u00e9 \"q\" \\ \n/");
        const QByteArray plaintext("hello, envelope");
        const QByteArray envelope = await(protection().seal(QStringLiteral("voice"), context, plaintext));
        QCOMPARE(envelope.size(), 48 + plaintext.size());
        QCOMPARE(envelope.left(4), QByteArray("OLD\x01"));
        QCOMPARE(envelopeId(envelope), id);
        // The associated data is a compact JSON array written out by hand: the quote, backslash
        // and newline are escaped, the slash is left bare and the accented letter is raw UTF-8. It
        // is rebuilt here and not taken from the service, so a change in its serialization, which
        // would make existing envelopes unreadable, fails this test.
        const QByteArray aad = "[\"oskel-local\",1,\"voice\",\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n/\",\"" + id.toLatin1() + "\"]";
        const QByteArray key = Bytes::fromBase64(stored);
        QByteArray opened(plaintext.size(), Qt::Uninitialized);
        unsigned long long length = 0;
        // The ciphertext starts at byte 32 and the length passed includes the tag: the 15-byte
        // plaintext makes a 63-byte envelope, of which 31 bytes go to the cipher. The nonce is
        // read from byte 20. libsodium returns 0 only when the tag matches.
        QCOMPARE(crypto_aead_chacha20poly1305_ietf_decrypt(
                     reinterpret_cast<unsigned char *>(opened.data()), &length, nullptr,
                     reinterpret_cast<const unsigned char *>(envelope.constData()) + 32, (unsigned long long)envelope.size() - 32,
                     reinterpret_cast<const unsigned char *>(aad.constData()), (unsigned long long)aad.size(),
                     reinterpret_cast<const unsigned char *>(envelope.constData()) + 20,
                     reinterpret_cast<const unsigned char *>(key.constData())),
                 0);
        QCOMPARE(opened, plaintext);
        QCOMPARE(await(protection().open(QStringLiteral("voice"), context, envelope)), plaintext);
        // Nonces are fresh; the same key serves every seal.
        QVERIFY(envelope.mid(20, 12) != await(protection().seal(QStringLiteral("voice"), context, plaintext)).mid(20, 12));
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()).size(), 2);
    }

    void openRefusesWhatWasNotSealedSo_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        // Taken from a default-constructed exception so that the rows follow the class's own
        // wording.
        const QString auth = CipherAuthenticationError().message();
        QTest::newRow("other purpose") << "purpose" << "auth" << auth;
        QTest::newRow("other context") << "context" << "auth" << auth;
        // The offsets follow the envelope layout: the nonce is bytes 20 to 31, the ciphertext of
        // "data" is bytes 32 to 35, and -1 counts from the end to the last tag byte.
        QTest::newRow("nonce byte") << "byte 25" << "auth" << auth;
        QTest::newRow("ciphertext byte") << "byte 33" << "auth" << auth;
        QTest::newRow("tag byte") << "byte -1" << "auth" << auth;
        QTest::newRow("47 bytes") << "chop" << "format" << "Invalid local envelope.";
        QTest::newRow("magic") << "byte 0" << "format" << "Invalid local envelope.";
        QTest::newRow("version") << "byte 3" << "format" << "Invalid local envelope.";
        // Byte 4 is the first byte of the identifier. Changing it makes the envelope name a key
        // that is not stored, so opening fails at the key lookup with a state error and not an
        // authentication error.
        QTest::newRow("unknown identifier") << "byte 4" << "state" << "Protected local key is unavailable.";
        QTest::newRow("invalid stored key") << "bad key" << "state" << "Invalid protected local key.";
    }
    void openRefusesWhatWasNotSealedSo()
    {
        QFETCH(QString, change);
        QFETCH(QString, type);
        QFETCH(QString, message);
        SecureStoreFixture fixture;
        QByteArray envelope = await(protection().seal(QStringLiteral("history"), QStringLiteral("am_x"), "data"));
        QString purpose = QStringLiteral("history");
        QString context = QStringLiteral("am_x");
        if (change == QLatin1String("purpose")) {
            // Without the copied key below, the lookup under the other purpose would fail first
            // with the unavailable-key error, and the associated data would not be tested.
            await(protection().seal(QStringLiteral("media"), QStringLiteral("am_x"), "data"));
            // The other purpose is given this envelope's key too: the
            // associated data alone must refuse it.
            put(keyName(QStringLiteral("media"), envelopeId(envelope)), *get(keyName(purpose, envelopeId(envelope))));
            purpose = QStringLiteral("media");
        } else if (change == QLatin1String("context")) {
            context = QStringLiteral("am_y");
        } else if (change.startsWith(QLatin1String("byte"))) {
            int at = change.mid(5).toInt();
            if (at < 0)
                at += envelope.size();
            // Flipping the lowest bit guarantees a different byte whatever was there. The version
            // byte, for instance, goes from 1 to 0.
            envelope[at] = char(envelope.at(at) ^ 0x01);
        } else if (change == QLatin1String("chop")) {
            // Keeps the magic and version valid and makes 3 + 1 + 43 = 47 bytes, one below the
            // smallest envelope, so that length is the only reason to refuse it.
            envelope = envelope.left(3) + QByteArray("\x01") + QByteArray(43, 'x');
        } else {
            // The text still has 44 characters but no padding, so it decodes to 33 bytes and is
            // not a valid 32-byte key.
            put(keyName(purpose, envelopeId(envelope)), QString(44, QLatin1Char('A')).replace(43, 1, QLatin1Char('B')));
        }
        // Captures by reference, so it opens with the purpose, context and envelope as changed
        // above.
        const auto open = [&] { await(protection().open(purpose, context, envelope)); };
        // The expected exception class is a template argument and must be known at compile time,
        // so the row's type text selects one of three calls.
        if (type == QLatin1String("auth"))
            QCOMPARE(TestSupport::failureMessageOf<CipherAuthenticationError>(open, QStringLiteral("no failure")), message);
        else if (type == QLatin1String("format"))
            QCOMPARE(TestSupport::failureMessageOf<FormatError>(open, QStringLiteral("no failure")), message);
        else
            QCOMPARE(TestSupport::failureMessageOf<StateError>(open, QStringLiteral("no failure")), message);
    }

    void isEnvelope()
    {
        // Four bytes are enough here: only the magic and version are looked at. The minimum length
        // of 48 is enforced by open(), as the 47-byte row above shows.
        QVERIFY(LocalDataProtection::isEnvelope("OLD\x01"));
        QVERIFY(!LocalDataProtection::isEnvelope("OLD"));
        QVERIFY(!LocalDataProtection::isEnvelope("OLD\x02xxxx"));
        QVERIFY(!LocalDataProtection::isEnvelope("OLE\x01xxxx"));
    }

    void keyRecovery_data()
    {
        // Stored entries before the seal; then the identifier the seal must
        // use (empty: a new key) or the failure it must give.
        QTest::addColumn<StoredEntries>("stored");
        QTest::addColumn<QString>("expectedId");
        QTest::addColumn<QString>("failure");
        // Compared only in rows that expect a particular identifier. Failing rows compare the
        // whole store instead, and the row for a new key checks the pointer against the envelope.
        QTest::addColumn<std::optional<QString>>("pointerAfter");
        const QString p = pointerName(QStringLiteral("history"));
        const QString k1 = keyName(QStringLiteral("history"), kId1);
        const QString k2 = keyName(QStringLiteral("history"), kId2);
        const QString k3 = keyName(QStringLiteral("history"), kId3);
        using M = QMap<QString, QString>;
        using O = std::optional<QString>;
        // With no pointer but a usable key, sealing adopts that key and writes the pointer again,
        // so no second key is made.
        QTest::newRow("pointer lost, one key left") << M({{k2, keyText('b')}}) << kId2 << "" << O(kId2);
        QTest::newRow("pointer lost, lowest key wins") << M({{k3, keyText('c')}, {k2, keyText('b')}}) << kId2 << "" << O(kId2);
        // A pointer that names a missing or invalid key is moved to the lowest usable key. The
        // next row but one shows the opposite case: while the pointed key works it is kept, even
        // though a lower identifier exists.
        QTest::newRow("pointer to a missing key, other key serves")
            << M({{p, kId1}, {k3, keyText('c')}}) << kId3 << "" << O(kId3);
        QTest::newRow("pointer to an invalid key, other key serves")
            << M({{p, kId1}, {k1, keyText('a').left(43) + QLatin1Char('B')}, {k2, keyText('b')}}) << kId2 << "" << O(kId2);
        QTest::newRow("pointer kept when its key serves") << M({{p, kId3}, {k2, keyText('b')}, {k3, keyText('c')}}) << kId3 << ""
                                                          << O(kId3);
        // From here on there is no usable key but there are traces of earlier use: a pointer, a
        // marker or a damaged key. Sealing must then fail and not make a new key, because data
        // sealed under the lost key would still be unreadable.
        QTest::newRow("pointer without key") << M({{p, kId1}}) << "" << "Protected local key recovery is required." << O(kId1);
        QTest::newRow("invalid pointer") << M({{p, QStringLiteral("nope")}}) << ""
                                         << "Protected local key recovery is required." << O(QStringLiteral("nope"));
        QTest::newRow("marker without key")
            << M({{QStringLiteral("oskel_protected_data_v1.history.marker.am_messages_v1"), QStringLiteral("1")}}) << ""
            << "Protected local key recovery is required." << O();
        // The three damaged keys from here on are all 44 characters long, as 31, 32 and 33 bytes
        // all encode to that length. Checking the length of the text is therefore not enough; the
        // decoded size and the exact encoding count too.
        QTest::newRow("31-byte key counts as missing")
            << M({{p, kId1}, {k1, Bytes::toBase64(QByteArray(31, 'a'))}}) << "" << "Protected local key recovery is required." << O(kId1);
        QTest::newRow("33-byte key counts as missing")
            << M({{k1, Bytes::toBase64(QByteArray(33, 'a'))}}) << "" << "Protected local key recovery is required." << O();
        // The last character before '=' carries four data bits and two bits that must be zero. 'B'
        // stands for 000001, so one of the unused bits is set and a strict decoder refuses the
        // text.
        QTest::newRow("non-canonical 44 characters count as missing")
            << M({{k1, keyText('a').left(42) + QStringLiteral("B=")}}) << "" << "Protected local key recovery is required." << O();
        QTest::newRow("another purpose's data does not count") << M({{keyName(QStringLiteral("media"), kId1), keyText('m')}})
                                                               << "new" << "" << O();
    }
    void keyRecovery()
    {
        // The alias is needed because QFETCH is a macro, and the comma inside QMap<QString,
        // QString> would split its arguments.
        QFETCH(StoredEntries, stored);
        QFETCH(QString, expectedId);
        QFETCH(QString, failure);
        QFETCH(std::optional<QString>, pointerAfter);
        SecureStoreFixture fixture;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            put(it.key(), it.value());
        const QString pointer = pointerName(QStringLiteral("history"));
        if (!failure.isEmpty()) {
            QCOMPARE(TestSupport::failureMessageOf<StateError>([] { await(protection().seal(QStringLiteral("history"), QStringLiteral("c"), "x")); }, QStringLiteral("no failure")),
                     failure);
            // Nothing was made or moved.
            QCOMPARE(await(TestSupport::context().secureStorageService().readAll()), stored);
            return;
        }
        const QByteArray envelope = await(protection().seal(QStringLiteral("history"), QStringLiteral("c"), "x"));
        // A new identifier is random and cannot be listed in a row, so the test checks that it was
        // not stored before and that the pointer names the key the envelope used.
        if (expectedId == QLatin1String("new")) {
            QVERIFY(!stored.contains(keyName(QStringLiteral("history"), envelopeId(envelope))));
            QCOMPARE(get(pointer), std::optional(envelopeId(envelope)));
        } else {
            QCOMPARE(envelopeId(envelope), expectedId);
            QCOMPARE(get(pointer), pointerAfter);
        }
        QCOMPARE(await(protection().open(QStringLiteral("history"), QStringLiteral("c"), envelope)), QByteArray("x"));
    }

    void integrityKeyIsNotMadeWhileMarkersExist()
    {
        SecureStoreFixture fixture;
        // Markers for this purpose have their own prefix and end in the SHA-256 of a preference
        // name, unlike the history marker, which carries the name itself.
        put(QStringLiteral("oskel_integrity_migrated_v2.") + Bytes::sha256Hex("am_chats_v1"), QStringLiteral("1"));
        QCOMPARE(TestSupport::failureMessageOf<StateError>([] { await(protection().seal(QStringLiteral("integrity"), QStringLiteral("c"), "x")); }, QStringLiteral("no failure")),
                 QStringLiteral("Protected local key recovery is required."));
        // The markers belong to the integrity purpose only.
        await(protection().seal(QStringLiteral("history"), QStringLiteral("c"), "x"));
    }

    void pointerIsRetargetedOnlyWhenUnchanged()
    {
        SecureStoreFixture fixture;
        put(keyName(QStringLiteral("history"), kId2), keyText('b'));
        put(keyName(QStringLiteral("history"), kId3), keyText('c'));
        // Installed after the two keys are planted and before the seal, so the hook acts on the
        // snapshot that the seal takes.
        auto hooked = installHooked(fixture);
        // Another writer points at key 3 between the snapshot and the
        // compare-and-set read: its choice stands.
        hooked->onReadAll = [&](QMap<QString, QString> &) {
            // Writes to the fixture's store directly and not through the hooked one. The write is
            // therefore missing from hooked->writes, and the last check of this test sees only
            // pointer writes made by the seal.
            Async::waitFor(fixture.store->write(pointerName(QStringLiteral("history")), kId3));
        };
        const QByteArray envelope = await(protection().seal(QStringLiteral("history"), QStringLiteral("c"), "x"));
        // The seal still uses the key it chose from its snapshot. The envelope stays readable
        // although the pointer names another key, because opening goes by the identifier inside
        // the envelope.
        QCOMPARE(envelopeId(envelope), kId2);
        QCOMPARE(get(pointerName(QStringLiteral("history"))), std::optional(kId3));
        QVERIFY(!hooked->writes.contains(pointerName(QStringLiteral("history"))));
    }

    void creationFailures()
    {
        SecureStoreFixture fixture;
        auto hooked = installHooked(fixture);
        int draws = 0;
        // A request for 16 bytes is the identifier and always yields kId1, which forces the
        // collision. Requests of other sizes get filler of the right length.
        protection().setRandomSourceForTests([&](qsizetype count) {
            ++draws;
            return count == 16 ? QByteArray::fromHex(kId1.toLatin1()) : QByteArray(count, 'r');
        });
        // The drawn identifier is taken by the time the key is written (the
        // snapshot, taken earlier, did not show it).
        put(keyName(QStringLiteral("fresh"), kId1), QStringLiteral("taken"));
        // Hides the taken entry from the snapshot only. If the seal saw it, the unusable value
        // would count as a damaged key and lead to the recovery error instead of the collision.
        hooked->onReadAll = [](QMap<QString, QString> &entries) { entries.remove(keyName(QStringLiteral("fresh"), kId1)); };
        QCOMPARE(TestSupport::failureMessageOf<StateError>([] { await(protection().seal(QStringLiteral("fresh"), QStringLiteral("c"), "x")); }, QStringLiteral("no failure")),
                 QStringLiteral("Local key identifier collision."));
        // The existing entry must survive: overwriting it could destroy a key that another writer
        // had just stored.
        QCOMPARE(get(keyName(QStringLiteral("fresh"), kId1)), std::optional<QString>(QStringLiteral("taken")));
        QVERIFY(draws > 0);

        // A key that does not read back as written.
        protection().setRandomSourceForTests({});
        hooked->onReadAll = {};
        // The replacement is itself a well-formed key, so only a comparison with the value just
        // written can show that the write was lost.
        hooked->onRead = [](const QString &key, std::optional<QString> &value) {
            if (key.startsWith(QLatin1String("oskel_protected_data_v1.lossy.key.")))
                value = keyText('z');
        };
        QCOMPARE(TestSupport::failureMessageOf<StateError>([] { await(protection().seal(QStringLiteral("lossy"), QStringLiteral("c"), "x")); }, QStringLiteral("no failure")),
                 QStringLiteral("Local key write failed."));
        // A pointer left behind here would name a key that was not confirmed as stored, and later
        // seals would depend on it.
        QVERIFY(!await(TestSupport::context().secureStorageService().containsKey(pointerName(QStringLiteral("lossy")))));
    }

    void interleavedFirstSealsKeepBothEnvelopesReadable()
    {
        SecureStoreFixture fixture;
        // Both seals are started before either is awaited, so each may find the store without a
        // key. The test does not say whether one or two keys result, only that neither envelope
        // loses the key it names.
        auto a = protection().seal(QStringLiteral("voice"), QStringLiteral("c"), "a");
        auto b = protection().seal(QStringLiteral("voice"), QStringLiteral("c"), "b");
        const QByteArray first = await(std::move(a));
        const QByteArray second = await(std::move(b));
        QCOMPARE(await(protection().open(QStringLiteral("voice"), QStringLiteral("c"), first)), QByteArray("a"));
        QCOMPARE(await(protection().open(QStringLiteral("voice"), QStringLiteral("c"), second)), QByteArray("b"));
    }

    void legacyCredentials()
    {
        SecureStoreFixture fixture;
        const QString value = QStringLiteral("1234 \u00e9\U0001F600");
        const QString text = await(protection().protectLegacyCredential(QStringLiteral("am_security_pin"), value));
        QVERIFY(text.startsWith(QStringLiteral("oskel-credential:1:")));
        QVERIFY(LocalDataProtection::isProtectedLegacyCredential(text));
        QCOMPARE(await(protection().openLegacyCredential(QStringLiteral("am_security_pin"), text)), value);
        // Credentials have their own purpose, and the name of the credential is the context. That
        // is why the same text fails to open under another credential's name.
        QVERIFY(await(TestSupport::context().secureStorageService().containsKey(pointerName(QStringLiteral("secondary-credential")))));
        // Sealed for its own key only.
        QVERIFY_THROWS_EXCEPTION(CipherAuthenticationError,
                                 await(protection().openLegacyCredential(QStringLiteral("am_auth_secret"), text)));

        QVERIFY_THROWS_EXCEPTION(ArgumentError,
                                 await(protection().protectLegacyCredential(QStringLiteral("am_other"), value)));
        const QString unsupported = QStringLiteral("Unsupported protected legacy credential.");
        QString v2 = text;
        v2.replace(QStringLiteral("oskel-credential:1:"), QStringLiteral("oskel-credential:2:"));
        // Recognition ignores the version number, so a text in an unsupported version is still
        // seen as protected and not mistaken for a plain credential. Opening it is what fails.
        QVERIFY(LocalDataProtection::isProtectedLegacyCredential(v2));
        QVERIFY(!LocalDataProtection::isProtectedLegacyCredential(QStringLiteral("1234")));
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] { await(protection().openLegacyCredential(QStringLiteral("am_security_pin"), v2)); }, QStringLiteral("no failure")),
                 unsupported);
        // An unknown credential name gives a format error when opening but an argument error when
        // protecting.
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] { await(protection().openLegacyCredential(QStringLiteral("am_other"), text)); }, QStringLiteral("no failure")),
                 unsupported);

        // A value that UTF-8 cannot carry (a lone surrogate) does not come
        // back as it went in.
        QCOMPARE(TestSupport::failureMessageOf<StateError>([] {
                     await(protection().protectLegacyCredential(QStringLiteral("am_recovery_phrase"), QString(QChar(0xD800))));
                 }, QStringLiteral("no failure")),
                 QStringLiteral("Legacy credential encryption readback failed."));

        // Malformed UTF-8 inside a valid envelope is refused.
        const QByteArray bad = await(protection().seal(QStringLiteral("secondary-credential"), QStringLiteral("am_auth_secret"), "\xff"));
        QVERIFY_THROWS_EXCEPTION(FormatError, await(protection().openLegacyCredential(
                                                  QStringLiteral("am_auth_secret"), QStringLiteral("oskel-credential:1:") + Bytes::toBase64(bad))));
    }

    void mediaKeys()
    {
        SecureStoreFixture fixture;
        std::vector<SecretBuffer> first = await(protection().mediaKeysForLocalEncryption());
        QCOMPARE(first.size(), size_t(1));
        QCOMPARE(first[0].size(), 32);
        const QString activeId = *get(pointerName(QStringLiteral("media")));
        QCOMPARE(Bytes::toBase64(first[0].bytes()), *get(keyName(QStringLiteral("media"), activeId)));

        // Adds one good key, one good key under a malformed identifier, one unreadable key and one
        // legacy key. Only the first of these may join the keys used for encryption.
        put(keyName(QStringLiteral("media"), kId1), keyText('a'));
        put(keyName(QStringLiteral("media"), QStringLiteral("notanid")), keyText('n'));
        put(keyName(QStringLiteral("media"), kId2), QStringLiteral("broken"));
        put(QStringLiteral("oskel_media_legacy_read_key_v1"), keyText('l'));
        std::vector<SecretBuffer> all = await(protection().mediaKeysForLocalEncryption());
        QCOMPARE(all.size(), size_t(2));
        // The active key comes first, whatever its identifier, and the other usable keys follow.
        QCOMPARE(all[0].bytes(), first[0].bytes());
        QCOMPARE(all[1].bytes(), QByteArray(32, 'a'));

        // This question is wider than the list above: the legacy key and the key under the
        // malformed identifier count as device keys too, although neither is offered for
        // encryption.
        QVERIFY(await(protection().isDeviceMediaKey(first[0].bytes())));
        QVERIFY(await(protection().isDeviceMediaKey(QByteArray(32, 'a'))));
        QVERIFY(await(protection().isDeviceMediaKey(QByteArray(32, 'l'))));
        QVERIFY(await(protection().isDeviceMediaKey(QByteArray(32, 'n'))));
        QVERIFY(!await(protection().isDeviceMediaKey(QByteArray(32, 'q'))));
    }

    void historyControl_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("control");
        QTest::newRow("history pointer") << "oskel_protected_data_v1.history.current" << true;
        QTest::newRow("history marker") << "oskel_protected_data_v1.history.marker.am_messages_v1" << true;
        QTest::newRow("credential key") << "oskel_protected_data_v1.secondary-credential.key.abc" << true;
        QTest::newRow("integrity key") << "oskel_protected_data_v1.integrity.key.abc" << false;
        // Shows that the purpose must match as a whole, up to its dot, and not merely as a prefix.
        // The identifier part is not validated, since "abc" is accepted in the credential row.
        QTest::newRow("historyx") << "oskel_protected_data_v1.historyx.current" << false;
        QTest::newRow("pin") << "am_security_pin" << false;
    }
    void historyControl()
    {
        QFETCH(QString, key);
        QFETCH(bool, control);
        QCOMPARE(LocalDataProtection::isHistoryControl(key), control);
    }

    // A sealed history text opens through the strict codec and open() as any
    // envelope does, whatever the length of the value.
    void sealedHistoryTextIsStandardBase64OfAnEnvelope()
    {
        SecureStoreFixture fixture;
        const QString key = QStringLiteral("am_messages_v1");
        // The lengths cover each base64 ending. The envelope is 48 bytes plus the value, so the
        // padding depends on the value's length modulo 3: none for 0, two characters for 1 and one
        // for 2.
        for (const QByteArray &value : {QByteArray(), QByteArray("["), QByteArray("[]"), QByteArray("[1]"),
                                        QByteArray("[\"\xc3\xa9\"]"), QByteArray(1000, ' ')}) {
            const QByteArray text = await(protection().encodePreferenceUtf8(key, value));
            QVERIFY(text.startsWith("oskel-sealed:1:"));
            // The prefix is 15 characters long; what follows must be plain base64 that the strict
            // decoder accepts.
            const QByteArray envelope = Bytes::fromBase64(QString::fromLatin1(text.mid(15)));
            QCOMPARE(await(protection().open(QStringLiteral("history"), key, envelope)), value);
            QCOMPARE(await(protection().decodePreferenceUtf8(key, text)), value);
        }
        // The byte 0xff cannot occur in UTF-8. Both calls are inside the check, so it holds
        // whichever of them refuses the value.
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] {
                     await(protection().decodePreferenceUtf8(key, await(protection().encodePreferenceUtf8(key, "\xff"))));
                 }, QStringLiteral("no failure")),
                 QStringLiteral("Invalid UTF-8 data."));
    }

    // The history's text is sealed and encoded in one buffer and checked a
    // block at a time: the text is exactly the base64 of the envelope the
    // one-call seal makes, and a change anywhere in it, a shorter or longer
    // text, or another key, context or value, fails the check.
    void sealedTextCheckCatchesEveryDamage_data()
    {
        QTest::addColumn<int>("valueLength");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<qsizetype>("at"); // a character of the base64; negative counts from the end
        QTest::addColumn<bool>("opens");
        for (const int length : {0, 1, 2, 500, 1000}) {
            const QByteArray size = QByteArray::number(length);
            QTest::newRow(size + " bytes, as sealed") << length << QStringLiteral("none") << qsizetype(0) << true;
            QTest::newRow(size + " bytes, magic") << length << QStringLiteral("char") << qsizetype(0) << false;
            // Each base64 character carries six bits, so character 10 falls in byte 7, inside the
            // identifier, and character 38 falls in byte 28, inside the nonce.
            QTest::newRow(size + " bytes, key id") << length << QStringLiteral("char") << qsizetype(10) << false;
            QTest::newRow(size + " bytes, nonce") << length << QStringLiteral("char") << qsizetype(38) << false;
            // Base64 ends in at most two '=' characters, so the third from the end is always a
            // data character, whatever the value's length.
            QTest::newRow(size + " bytes, tag's last") << length << QStringLiteral("char") << qsizetype(-3) << false;
            QTest::newRow(size + " bytes, four short") << length << QStringLiteral("chop") << qsizetype(4) << false;
            QTest::newRow(size + " bytes, four more") << length << QStringLiteral("append") << qsizetype(4) << false;
            QTest::newRow(size + " bytes, other key") << length << QStringLiteral("key") << qsizetype(0) << false;
            QTest::newRow(size + " bytes, other context") << length << QStringLiteral("context") << qsizetype(0) << false;
            QTest::newRow(size + " bytes, other key id") << length << QStringLiteral("id") << qsizetype(0) << false;
        }
        // The 32 header bytes end within character 42, so 43 is the first character that holds
        // ciphertext alone. Positions 63, 64 and 65 surround a multiple of 64, one of the block
        // sizes used below, and the last two lie deep in the 1400-character text.
        for (const qsizetype at : {qsizetype(43), qsizetype(63), qsizetype(64), qsizetype(65), qsizetype(700), qsizetype(1300)})
            QTest::newRow(("1000 bytes, ciphertext at " + QByteArray::number(at)).constData())
                << 1000 << QStringLiteral("char") << at << false;
        QTest::newRow("1000 bytes, other value") << 1000 << QStringLiteral("value") << qsizetype(0) << false;
        // Puts '=' at index 63, the end of a four-character group and of the first 64 characters.
        // A decoder that treats each block as a complete text could accept padding there, but it
        // is valid only at the very end.
        QTest::newRow("1000 bytes, padding in the middle") << 1000 << QStringLiteral("pad") << qsizetype(64) << false;
    }
    void sealedTextCheckCatchesEveryDamage()
    {
        using namespace LocalDataProtectionInternal;
        QFETCH(int, valueLength);
        QFETCH(QString, damage);
        QFETCH(qsizetype, at);
        QFETCH(bool, opens);
        QByteArray value(valueLength, Qt::Uninitialized);
        for (int i = 0; i < valueLength; ++i)
            value[i] = char('a' + i % 26);
        const QByteArray key(32, '\x21');
        const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
        // Twelve characters, the nonce size of the IETF ChaCha20-Poly1305 cipher. A fixed nonce
        // makes both ways of sealing produce identical bytes, so they can be compared directly.
        const QByteArray nonce("0123456789ab");
        const QByteArray associated = associatedData(QStringLiteral("history"), QStringLiteral("am_messages_v1"), id);
        const QByteArray text = sealAsTextWith(key, id, nonce, associated, value, "p:");
        QCOMPARE(text, "p:" + Bytes::toBase64NonSecretAscii(sealWith(key, id, nonce, associated, value)));

        // Drops the two-character "p:" prefix, because the check takes the base64 alone and the
        // row positions count from its start.
        QByteArray base64 = text.mid(2);
        QByteArray checkKey = key;
        QString checkId = id;
        QByteArray checkAssociated = associated;
        QByteArray checkValue = value;
        if (damage == QLatin1String("char")) {
            const qsizetype index = at < 0 ? base64.size() + at : at;
            // Replaces the character with another valid base64 character, so the damage is not
            // just a foreign symbol that any decoder would reject.
            base64[index] = base64.at(index) == 'A' ? 'B' : 'A';
        } else if (damage == QLatin1String("chop")) {
            base64.chop(at);
        } else if (damage == QLatin1String("append")) {
            base64.append(QByteArray(at, 'A'));
        } else if (damage == QLatin1String("pad")) {
            base64[at - 1] = '=';
        } else if (damage == QLatin1String("key")) {
            checkKey[5] = 'k';
        } else if (damage == QLatin1String("context")) {
            // Only the associated data changes; key, identifier and text stay as sealed.
            checkAssociated = associatedData(QStringLiteral("history"), QStringLiteral("am_message_edits_v1"), id);
        } else if (damage == QLatin1String("id")) {
            checkId = QStringLiteral("ffeeddccbbaa99887766554433221100");
        } else if (damage == QLatin1String("value")) {
            // The value repeats the letters a to z, so '#' always differs. Index 777 is valid
            // because only a 1000-byte row uses this damage.
            checkValue[777] = '#';
        }
        // The answer must not depend on how the text is divided, so each row runs with the
        // smallest whole base64 group, a small block and the block size from the internal header.
        for (const qsizetype block : {qsizetype(4), qsizetype(64), kTextCheckBlockBytes})
            QCOMPARE(textOpensTo(checkKey, checkId, checkAssociated, base64, checkValue, block), opens);
    }

    // Restores the normal random source even when a failed comparison leaves a test early. The
    // source set in creationFailures() refers to a local counter and must not be called after that
    // test has returned.
    void cleanup() { protection().setRandomSourceForTests({}); }
};

// Runs the tests with a core application and no display. The moc output is included after it
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TstLocalDataProtection)
#include "tst_local_data_protection.moc"
