/*
 * Checks how secrets reach the secure store and come back: registration states, chat secrets, and
 * attachment keys under a hashed name or an older plain one, together with the identifier rules
 * those names rest on. The helpers work at two levels. put() and get() touch the secure store
 * directly, while material() goes through the code under test, so a test can plant a raw value and
 * see how it is read, or store a key and see what was written. Tests that use the secure store
 * create a SecureStoreFixture before their first access to it.
 */
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/chat_cipher.h"
#include "core/security/local_security_material.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QtTest>

using TestSupport::await;

namespace {

// Attachment keys are 32 bytes long; a key of 31 bytes is refused further down. The two differ in
// content only, so swapping one for the other shows as a collision and not as a length error.
const QByteArray kKeyA(32, 'a');
const QByteArray kKeyB(32, 'b');
// "att-1" is a plain protocol identifier; its storage key is its SHA-256.
const QString kId = QStringLiteral("att-1");

// The current name ends in the SHA-256 of the identifier, as protocolIdentifiers checks. An
// invalid identifier throws here, before a name exists.
QString storageName(const QString &id)
{
    return QStringLiteral("oskel_attachment_key_") + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id);
}

// The older name carries the identifier itself. For an identifier that is already a digest, this
// can equal storageName() of another attachment, which is why the tests treat digest-form
// identifiers separately.
QString legacyName(const QString &id)
{
    return QStringLiteral("oskel_attachment_key_") + id;
}

// Writes past LocalSecurityMaterial, so its trimming, length and collision checks do not run. That
// is how legacy and damaged values get into the store.
void put(const QString &key, const QString &value)
{
    await(TestSupport::context().secureStorageService().write(key, value));
}

std::optional<QString> get(const QString &key)
{
    return await(TestSupport::context().secureStorageService().read(key));
}

// Turns a StateError into its text so it can be compared. If nothing is thrown, the fixed text
// makes the comparison fail with a readable difference; exceptions that are not a StateError pass
// through to the caller.
QString stateFailure(std::function<void()> run)
{
    try {
        run();
    } catch (const StateError &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

LocalSecurityMaterial &material()
{
    return TestSupport::context().localSecurityMaterial();
}

// For reads that must not ask for proof of the key. qFail records the failure but does not stop
// the coroutine, which then returns as if the key had been accepted.
LocalSecurityMaterial::AttachmentKeyVerifier noVerifier()
{
    return [](QByteArray) -> QCoro::Task<void> {
        QTest::qFail("unexpected verification", __FILE__, __LINE__);
        co_return;
    };
}

} // namespace

// Qt Test runs the private slots; a slot ending in _data supplies the rows for the slot of the
// same name without the suffix, which then runs once for each row.
class TstLocalSecurityMaterial : public QObject
{
    Q_OBJECT

private slots:
    void registrationAndChatSecrets_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("registration") << "oskel_registration_state_";
        QTest::newRow("chat secret") << "oskel_chat_secret_";
    }
    void registrationAndChatSecrets()
    {
        QFETCH(QString, family);
        SecureStoreFixture fixture;
        const bool registration = family == QLatin1String("oskel_registration_state_");
        // Only the chosen branch of the conditional runs, so one await serves both families. The
        // two calls take the identifier and the value in opposite order.
        const auto store = [&](const QString &id, const QString &value) {
            await(registration ? material().storeOskelRegistrationState(value, NormalizedId(id))
                               : material().storeChatSharedSecret(NormalizedId(id), value));
        };
        const auto read = [&](const QString &id) {
            return await(registration ? material().readOskelRegistrationState(NormalizedId(id))
                                      : material().readChatSharedSecret(NormalizedId(id)));
        };
        const auto remove = [&](const QString &id) {
            await(registration ? material().deleteOskelRegistrationState(NormalizedId(id))
                               : material().deleteChatSharedSecret(NormalizedId(id)));
        };

        // Both the identifier and the value are trimmed on the way in: " id1 " ends up under the
        // name "id1" and holds "value". The raw get() below proves it without help from the
        // reading side.
        store(QStringLiteral(" id1 "), QStringLiteral("  value  "));
        QCOMPARE(get(family + QStringLiteral("id1")), std::optional<QString>(QStringLiteral("value")));
        QCOMPARE(read(QStringLiteral("id1 ")), std::optional<QString>(QStringLiteral("value")));
        // Blank values or identifiers store nothing.
        store(QStringLiteral("id2"), QStringLiteral("  "));
        store(QStringLiteral("  "), QStringLiteral("value"));
        // Only the entry for id1 exists after three calls. A count of the whole store would also
        // reveal a value filed under a name made of blanks.
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()).size(), 1);
        QCOMPARE(read(QStringLiteral(" ")), std::nullopt);
        // A stored blank or padded value reads trimmed, blank as absent.
        put(family + QStringLiteral("id3"), QStringLiteral(" \n"));
        QCOMPARE(read(QStringLiteral("id3")), std::nullopt);
        put(family + QStringLiteral("id4"), QStringLiteral(" v4\n"));
        QCOMPARE(read(QStringLiteral("id4")), std::optional<QString>(QStringLiteral("v4")));
        // Identifiers are case-sensitive.
        QCOMPARE(read(QStringLiteral("ID1")), std::nullopt);
        remove(QStringLiteral(" id1"));
        // A blank identifier must delete nothing; the entry for id3 checked below is still there
        // afterwards, although its own value is blank.
        remove(QStringLiteral(" "));
        QCOMPARE(read(QStringLiteral("id1")), std::nullopt);
        QVERIFY(await(TestSupport::context().secureStorageService().containsKey(family + QStringLiteral("id3"))));
    }

    void attachmentKeysStoreOnce()
    {
        SecureStoreFixture fixture;
        await(material().storeAttachmentKey(kId, kKeyA));
        // Storing the same key again is accepted, so a repeated store does no harm. Only a
        // different key under the same identifier is a collision, and the first key then stays in
        // place.
        await(material().storeAttachmentKey(kId, kKeyA));
        QCOMPARE(get(storageName(kId)), std::optional(Bytes::toBase64(kKeyA)));
        QCOMPARE(stateFailure([] { await(material().storeAttachmentKey(kId, kKeyB)); }),
                 QStringLiteral("Attachment key collision detected."));
        QCOMPARE(await(material().readAttachmentKey(kId, noVerifier())), std::optional(kKeyA));
        QCOMPARE(stateFailure([] { await(material().storeAttachmentKey(QStringLiteral("att-2"), QByteArray(31, 'a'))); }),
                 QStringLiteral("Attachment key length is invalid."));
        // A key under the legacy name also counts as taken.
        put(legacyName(QStringLiteral("att-3")), Bytes::toBase64(kKeyA));
        QCOMPARE(stateFailure([] { await(material().storeAttachmentKey(QStringLiteral("att-3"), kKeyB)); }),
                 QStringLiteral("Attachment key collision detected."));
        // The exception type and its code matter here, so it is caught in place. QFAIL leaves the
        // test if nothing was thrown.
        try {
            await(material().storeAttachmentKey(QStringLiteral("../x"), kKeyA));
            QFAIL("an invalid identifier was accepted");
        } catch (const AttachmentStorageException &e) {
            QCOMPARE(e.code(), std::optional<QString>(QStringLiteral("invalid_identifier")));
        }

        auto hooked = installHooked(fixture);
        // Before the write the name is absent and the hook leaves it absent, so no collision is
        // found. After key A has been written, the hook turns the read into key B, so only a store
        // that reads back what it wrote can notice.
        hooked->onRead = [](const QString &key, std::optional<QString> &value) {
            if (key == storageName(QStringLiteral("att-4")))
                value = value ? std::optional(Bytes::toBase64(kKeyB)) : std::nullopt;
        };
        QCOMPARE(stateFailure([] { await(material().storeAttachmentKey(QStringLiteral("att-4"), kKeyA)); }),
                 QStringLiteral("Attachment key could not be verified."));
    }

    void attachmentKeysFromLegacyNames()
    {
        SecureStoreFixture fixture;
        // A plain identifier's legacy key moves to its storage name.
        put(legacyName(kId), Bytes::toBase64(kKeyA));
        // The identifier is plain, so the key is accepted without a call to the verifier, and the
        // read itself writes it under the storage name.
        QCOMPARE(await(material().readAttachmentKey(kId, noVerifier())), std::optional(kKeyA));
        QCOMPARE(get(storageName(kId)), std::optional(Bytes::toBase64(kKeyA)));

        // A digest-form identifier's key is proved by the caller, not moved.
        const QString digestId = Bytes::sha256Hex("some attachment");
        // The name planted here is also what storageName() gives for an identifier whose SHA-256
        // is digestId. The name alone cannot tell whose key it holds, so the caller has to prove
        // it.
        put(legacyName(digestId), Bytes::toBase64(kKeyB));
        QByteArray verified;
        // Keeps the key it was handed, to show that the proof is made on the very key that is
        // returned.
        const auto verifier = [&](QByteArray key) -> QCoro::Task<void> {
            verified = key;
            co_return;
        };
        QCOMPARE(await(material().readAttachmentKey(digestId, verifier)), std::optional(kKeyB));
        QCOMPARE(verified, kKeyB);
        QVERIFY(!await(TestSupport::context().secureStorageService().containsKey(storageName(digestId))));
        // The co_return after the throw is not reached, but it makes the lambda a coroutine, so
        // the error arrives when the task is awaited. The refusal then reaches the reader
        // unchanged.
        const auto refusing = [](QByteArray) -> QCoro::Task<void> {
            throw StateError(QStringLiteral("does not decrypt"));
            co_return;
        };
        QCOMPARE(stateFailure([&] { await(material().readAttachmentKey(digestId, refusing)); }),
                 QStringLiteral("does not decrypt"));

        QCOMPARE(await(material().readAttachmentKey(QStringLiteral("nothing"), noVerifier())), std::nullopt);
    }

    void damagedAttachmentKeys_data()
    {
        QTest::addColumn<std::optional<QString>>("current");
        QTest::addColumn<std::optional<QString>>("legacy");
        QTest::addColumn<QString>("outcome");
        using O = std::optional<QString>;
        const QString invalid = QStringLiteral("Invalid stored attachment key.");
        QTest::newRow("blank current, nothing else") << O(QStringLiteral(" ")) << O() << invalid;
        // Valid base64, but it decodes to 16 bytes where 32 are needed.
        QTest::newRow("short current") << O(Bytes::toBase64(QByteArray(16, 'a'))) << O() << invalid;
        QTest::newRow("not base64") << O(QStringLiteral("%%%%")) << O() << invalid;
        QTest::newRow("bad legacy") << O() << O(QStringLiteral("x")) << invalid;
        // The outcome "a" is no message: it marks rows where key A must be read. Blanks around the
        // base64 text are tolerated.
        QTest::newRow("padded current") << O(QStringLiteral(" ") + Bytes::toBase64(kKeyA) + QStringLiteral("\n")) << O() << "a";
        // A present but blank value differs from an absent one, O(). With a legacy key beside it
        // the blank value is passed over; alone, as in the first row, it is an error.
        QTest::newRow("blank current, legacy key not moved") << O(QString()) << O(Bytes::toBase64(kKeyA)) << "a";
    }
    void damagedAttachmentKeys()
    {
        QFETCH(std::optional<QString>, current);
        QFETCH(std::optional<QString>, legacy);
        QFETCH(QString, outcome);
        SecureStoreFixture fixture;
        if (current)
            put(storageName(kId), *current);
        if (legacy)
            put(legacyName(kId), *legacy);
        if (outcome == QLatin1String("a")) {
            QCOMPARE(await(material().readAttachmentKey(kId, noVerifier())), std::optional(kKeyA));
            // Reading must not repair the entry: the padded or blank text is still stored exactly
            // as it was planted.
            QCOMPARE(get(storageName(kId)), current);
        } else {
            QCOMPARE(stateFailure([] { await(material().readAttachmentKey(kId, noVerifier())); }), outcome);
        }
    }

    void deleteAttachmentKey()
    {
        SecureStoreFixture fixture;
        const QString digestId = Bytes::sha256Hex("x");
        // Each identifier gets an entry under both names, so every check below can tell which of
        // the two was removed.
        for (const QString &id : {kId, digestId}) {
            put(storageName(id), Bytes::toBase64(kKeyA));
            put(legacyName(id), Bytes::toBase64(kKeyA));
        }
        // With true, only the legacy entry goes and the current one stays; with false, as in the
        // next call, the current one goes too.
        await(material().deleteAttachmentKey(kId, true));
        QVERIFY(await(TestSupport::context().secureStorageService().containsKey(storageName(kId))));
        QVERIFY(!await(TestSupport::context().secureStorageService().containsKey(legacyName(kId))));
        await(material().deleteAttachmentKey(kId, false));
        QVERIFY(!await(TestSupport::context().secureStorageService().containsKey(storageName(kId))));
        // A digest-form legacy name may be another attachment's storage key.
        await(material().deleteAttachmentKey(digestId, false));
        QVERIFY(!await(TestSupport::context().secureStorageService().containsKey(storageName(digestId))));
        // The legacy entry outlives the delete for the digest-form identifier, whereas the plain
        // identifier lost its own.
        QVERIFY(await(TestSupport::context().secureStorageService().containsKey(legacyName(digestId))));
    }

    void protocolIdentifiers_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "att-1_x.y" << true;
        QTest::newRow("digest") << Bytes::sha256Hex("x") << true;
        // The limit counts UTF-8 bytes, not characters: U+00E9 takes two, so 128 of them make 256
        // bytes and pass, while 129 make 258 and fail.
        QTest::newRow("256 bytes") << QString(256, QLatin1Char('a')) << true;
        QTest::newRow("257 bytes") << QString(257, QLatin1Char('a')) << false;
        QTest::newRow("128 two-byte characters") << QString(128, QChar(0xe9)) << true;
        QTest::newRow("129 two-byte characters") << QString(129, QChar(0xe9)) << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("padded") << " a" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dots") << ".." << false;
        QTest::newRow("leading dot") << ".a" << false;
        QTest::newRow("trailing dot") << "a." << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("colon") << "a:b" << false;
        QTest::newRow("percent") << "a%b" << false;
        // Characters that merely look like a slash or backslash are refused along with the real
        // ones.
        QTest::newRow("division slash") << QStringLiteral("a\u2215b") << false;
        QTest::newRow("full-width reverse solidus") << QStringLiteral("a\uff3cb") << false;
        // The literal is split because a hex escape takes in every hex digit that follows, and b
        // is one.
        QTest::newRow("control") << "a\x01" "b" << false;
        QTest::newRow("delete") << "a\x7f" "b" << false;
        // Windows reserves device names such as CON and LPT1, in either case and also with an
        // extension. COM0 is not refused, and "console" only begins like a device name.
        QTest::newRow("device") << "CON" << false;
        QTest::newRow("device with extension") << "lpt1.txt" << false;
        QTest::newRow("not a device") << "COM0" << true;
        QTest::newRow("console") << "console" << true;
    }
    void protocolIdentifiers()
    {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        QCOMPARE(AttachmentStoragePolicy::isValidProtocolIdentifier(id), valid);
        if (valid)
            QCOMPARE(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id), Bytes::sha256Hex(id.toUtf8()));
        else
            QVERIFY_THROWS_EXCEPTION(AttachmentStorageException, AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id));
    }

    void chatSharedSecret()
    {
        // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters of unpadded
        // base64url, since 42 would hold only 252 bits.
        static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        QSet<QString> seen;
        for (int i = 0; i < 64; ++i) {
            const QString secret = TestSupport::context().chatCipher().generateSharedSecret();
            QVERIFY2(alphabet.match(secret).hasMatch(), qPrintable(secret));
            QCOMPARE(Bytes::fromBase64Url(secret).size(), 32);
            seen.insert(secret);
        }
        // The set drops duplicates, so 64 members mean that no two secrets were equal.
        QCOMPARE(seen.size(), 64);
    }
};

QTEST_GUILESS_MAIN(TstLocalSecurityMaterial)
#include "tst_local_security_material.moc"
