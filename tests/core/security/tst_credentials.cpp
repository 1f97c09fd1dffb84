/*
 * Exercises the app lock's PIN, recovery phrase and authenticator secret, from the pure helpers in
 * AppLockCredentials up to SecurityStore working on replaceable stores. Each test puts values into
 * secure storage or preferences, calls SecurityStore, then reads both places back through secure()
 * and preference(). Secure storage is where a credential belongs, and a preference under the same
 * key is a legacy copy that gets moved, kept or protected. Faults are injected through hooks on
 * the secure store and failWrites on the preferences, and failure() turns the resulting error into
 * text that can be compared. init() must have installed both stores before a test touches the
 * shared context.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/app_lock_credentials.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/security_store.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QtTest>

using TestSupport::await;

namespace {

// Asks the test context on each call, so no reference has to be held from static initialization
// on.
LocalDataProtection &protection()
{
    return TestSupport::context().localDataProtection();
}

SecurityStore &securityStore()
{
    return TestSupport::context().securityStore();
}

// RFC 6238's SHA-1 seed "12345678901234567890" in base32.
const QString kRfcSecret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
// The same key names the PIN in secure storage and in the legacy preference, which is why
// secure(kPin) and preference(kPin) describe two copies of one credential.
const QString kPin = AppLockCredentials::pinKey();
const QString kUnreadable = QStringLiteral("StateError: Existing protected credential is unreadable.");

// Gives "type: message" for an OskelError, so a test fixes both the error class and its wording in
// one comparison. Other exceptions pass through and fail the test. A run without an error gives
// the text "no failure", which cannot match an expected error.
QString failure(const std::function<void()> &run)
{
    try {
        run();
    } catch (const OskelError &e) {
        return e.typeName() + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("no failure");
}

// Reads secure storage directly, past SecurityStore, so looking at the stored value cannot itself
// start a migration.
std::optional<QString> secure(const QString &key)
{
    return await(TestSupport::context().secureStorageService().read(key));
}

// Reloads first, so the answer comes from the backing store and not from a value that only reached
// memory. This matters in the tests where saving fails.
std::optional<QString> preference(const QString &key)
{
    await(TestSupport::context().preferences().reload());
    return TestSupport::context().preferences().getString(key);
}

// Builds the protected text a legacy preference may hold. The key goes in with the value, and
// openLegacyCredential takes the same key to get the value back.
QString protectedForm(const QString &key, const QString &value)
{
    return await(protection().protectLegacyCredential(key, value));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot with the same stem.
class TstCredentials : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    // Kept so that migrationFaults can switch on failWrites in the store that is already
    // installed.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;

private slots:
    // Qt Test calls this before every test function and again for each data row, so each row
    // starts on newly installed stores.
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_prefs = MemoryPreferencesStore::install();
    }
    // The preferences are uninstalled while the secure store still exists, the reverse of the
    // order in init().
    void cleanup()
    {
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    // Expected codes are the last six digits, with leading zeros kept, so they are compared as
    // text: 081804 would lose its zero as a number. The last row does not fit in 32 bits, hence
    // the qint64 column.
    void totpReferenceValues_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("code");
        QTest::newRow("59") << Q_INT64_C(59) << "287082";
        QTest::newRow("1111111109") << Q_INT64_C(1111111109) << "081804";
        QTest::newRow("1111111111") << Q_INT64_C(1111111111) << "050471";
        QTest::newRow("1234567890") << Q_INT64_C(1234567890) << "005924";
        QTest::newRow("2000000000") << Q_INT64_C(2000000000) << "279037";
        QTest::newRow("20000000000") << Q_INT64_C(20000000000) << "353130";
    }
    void totpReferenceValues()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, code);
        // The generator takes the number of the 30 second step, not the time. 1111111109 / 30
        // gives 37037036 and 1111111111 / 30 gives 37037037, so these two rows lie two seconds
        // apart but on either side of a step boundary.
        QCOMPARE(AppLockCredentials::generateTotpCode(kRfcSecret, quint64(seconds / 30)), code);
        // The secret as a person types it: lower case, grouped, padded.
        QCOMPARE(AppLockCredentials::generateTotpCode(QStringLiteral("gezd gnbv-gy3t qojq gezdgnbvgy3tqojq=="), quint64(seconds / 30)), code);
        // verifyTotp takes the time in seconds and works out the step itself, unlike
        // generateTotpCode above.
        QVERIFY(AppLockCredentials::verifyTotp(code, kRfcSecret, seconds));
    }

    // The rows step through the leftover lengths of base32, which packs 5 bits into a character.
    // One byte needs two characters (8 bits and 2 filler bits), five bytes fill eight exactly, and
    // the encoder adds no "=" in any of them.
    void base32_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("f") << QByteArray("f") << "MY";
        QTest::newRow("fo") << QByteArray("fo") << "MZXQ";
        QTest::newRow("foo") << QByteArray("foo") << "MZXW6";
        QTest::newRow("foob") << QByteArray("foob") << "MZXW6YQ";
        QTest::newRow("fooba") << QByteArray("fooba") << "MZXW6YTB";
        QTest::newRow("foobar") << QByteArray("foobar") << "MZXW6YTBOI";
        // The length is given because the middle byte is zero and would otherwise end the C string
        // after one byte. The 24 bits split into 11111 11100 00000 01000 0000, and the last group
        // is filled with one zero bit, which gives 74AIA.
        QTest::newRow("high bits") << QByteArray("\xff\x00\x80", 3) << "74AIA";
        QTest::newRow("seed") << QByteArray("12345678901234567890") << kRfcSecret;
    }
    void base32()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(AppLockCredentials::base32Encode(bytes), text);
        QCOMPARE(AppLockCredentials::base32Decode(text), bytes);
        // Decoding takes lower case and a single trailing "=" whether or not the length calls for
        // that much padding.
        QCOMPARE(AppLockCredentials::base32Decode(text.toLower() + QStringLiteral("=")), bytes);
    }

    // Codes from one step before to one step after the current one count; two steps either way do
    // not. The format column shapes what is typed, and "five" is a marker for a shortened code,
    // not a format.
    void authenticatorCodes_data()
    {
        QTest::addColumn<int>("stepOffset");
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("current") << 0 << "%1" << true;
        QTest::newRow("current, blank inside") << 0 << " %1 " << true;
        QTest::newRow("previous step") << -1 << "%1" << true;
        QTest::newRow("next step") << 1 << "%1" << true;
        QTest::newRow("two steps old") << -2 << "%1" << false;
        QTest::newRow("two steps ahead") << 2 << "%1" << false;
        QTest::newRow("seven digits") << 0 << "%1-9" << false;
        QTest::newRow("five digits") << 0 << "five" << false;
    }
    void authenticatorCodes()
    {
        QFETCH(int, stepOffset);
        QFETCH(QString, format);
        QFETCH(bool, accepted);
        // This time is five seconds into step 56666667, which begins at 1700000010, so the current
        // step is well defined.
        const qint64 now = Q_INT64_C(1700000015);
        // The clock is held still for the whole test, so the code made below and the check in
        // SecurityStore see the same step.
        FakeClock clock(Timestamp::fromMillis(now * 1000, true));
        QVERIFY(await(TestSupport::context().preferences().setBool(SecurityStore::authSealEnabledKey(), true)));
        const QString secret = await(securityStore().getOrCreateAuthSecret());
        // The offset is added to the step number, so -1 gives the code that was current 30 seconds
        // earlier.
        QString code = AppLockCredentials::generateTotpCode(secret, quint64(now / 30 + stepOffset));
        // Every entry carries a separator after its third digit. With the code 123456, "%1" gives
        // "123-456", " %1 " gives " 123 456 " and "%1-9" gives "123-456-9", which has seven
        // digits.
        code.insert(3, format.contains(QLatin1Char(' ')) ? QStringLiteral(" ") : QStringLiteral("-"));
        // Six characters of a code that already holds its separator leave five digits, such as
        // "123-45".
        const QString entry = format == QLatin1String("five") ? code.left(6) : format.arg(code);
        QCOMPARE(await(securityStore().verifyAuthenticatorCode(entry)), accepted);

        // Never while the authenticator is not switched on.
        QVERIFY(await(TestSupport::context().preferences().setBool(SecurityStore::authSealEnabledKey(), false)));
        QVERIFY(!await(securityStore().verifyAuthenticatorCode(entry)));
    }

    // Checking a code must not create a secret as a side effect. Only getOrCreateAuthSecret does
    // that, so after a refused code both SecurityStore and secure storage still hold none.
    void noSecretNoCode()
    {
        QVERIFY(await(TestSupport::context().preferences().setBool(SecurityStore::authSealEnabledKey(), true)));
        QVERIFY(!await(securityStore().verifyAuthenticatorCode(QStringLiteral("123456"))));
        QCOMPARE(await(securityStore().readExistingAuthSecret()), std::nullopt);
        QCOMPARE(secure(AppLockCredentials::authSecretKey()), std::nullopt);
    }

    // The getOrCreate calls make a credential once and return the stored one from then on. A fresh
    // value on a later call would cut off an authenticator or a written phrase that was set up
    // with the first.
    void createdCredentialsStay()
    {
        const QString secret = await(securityStore().getOrCreateAuthSecret());
        // 20 bytes are 160 bits, which make exactly 32 base32 characters with no filler; the
        // decoded size is checked below.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Z2-7]{32}$")).match(secret).hasMatch());
        QCOMPARE(await(securityStore().getOrCreateAuthSecret()), secret);
        QCOMPARE(await(securityStore().readExistingAuthSecret()), secret);
        QCOMPARE(AppLockCredentials::base32Decode(secret).size(), 20);

        const QString phrase = await(securityStore().getOrCreateRecoveryPhrase());
        const QStringList words = phrase.split(QLatin1Char(' '));
        QCOMPARE(words.size(), 12);
        for (const QString &word : words)
            QVERIFY2(AppLockCredentials::recoveryWords().contains(word), qPrintable(word));
        QCOMPARE(await(securityStore().getOrCreateRecoveryPhrase()), phrase);
        QCOMPARE(secure(AppLockCredentials::recoveryPhraseKey()), phrase);
        QCOMPARE(AppLockCredentials::recoveryWords().size(), 32);
    }

    // Letter case and the kind or amount of white space do not matter, but the words and the
    // breaks between them do.
    void recoveryPhraseEntry_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as stored") << "void ashen umbral crimson gilded obsidian silent hollow violet ebon iron adept" << true;
        QTest::newRow("upper case") << "VOID Ashen UMBRAL crimson gilded obsidian silent hollow violet ebon iron adept" << true;
        QTest::newRow("tabs and runs of blanks") << "  void\tashen   umbral\ncrimson gilded obsidian silent hollow violet ebon iron adept\t" << true;
        QTest::newRow("no-break and ideographic spaces")
            << QStringLiteral("void\u00a0ashen\u3000umbral crimson gilded obsidian silent hollow violet ebon iron\u00a0adept\u3000") << true;
        QTest::newRow("word missing") << "void ashen umbral crimson gilded obsidian silent hollow violet ebon iron" << false;
        QTest::newRow("words joined") << "voidashen umbral crimson gilded obsidian silent hollow violet ebon iron adept" << false;
        QTest::newRow("empty") << "" << false;
    }
    void recoveryPhraseEntry()
    {
        QFETCH(QString, entry);
        QFETCH(bool, accepted);
        // With no phrase stored, every entry is refused, even the correct one, and the attempt
        // leaves secure storage without a phrase.
        QVERIFY(!await(securityStore().verifyRecoveryPhrase(entry)));
        QCOMPARE(secure(AppLockCredentials::recoveryPhraseKey()), std::nullopt);
        // The stored text ends in a blank, so the accepted rows pass only if the stored phrase is
        // normalized as well as the entry.
        await(TestSupport::context().secureStorageService().write(AppLockCredentials::recoveryPhraseKey(),
                                          QStringLiteral("void ashen umbral crimson gilded obsidian silent hollow violet ebon iron adept ")));
        QCOMPARE(await(securityStore().verifyRecoveryPhrase(entry)), accepted);
    }

    // Any run of white space becomes one blank, the ends are trimmed and letters are lowered. In
    // "mixed run" six separators in a row shrink to a single blank.
    void phraseNormalization_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("blank") << QStringLiteral("void ashen") << QStringLiteral("void ashen");
        QTest::newRow("upper case") << QStringLiteral("VOID Ashen") << QStringLiteral("void ashen");
        QTest::newRow("tab, line feed, carriage return") << QStringLiteral("void\tashen\r\numbral") << QStringLiteral("void ashen umbral");
        QTest::newRow("vertical tab, form feed") << QStringLiteral("void\vashen\fumbral") << QStringLiteral("void ashen umbral");
        QTest::newRow("no-break space") << QStringLiteral("void\u00a0ashen") << QStringLiteral("void ashen");
        QTest::newRow("ideographic space") << QStringLiteral("void\u3000ashen") << QStringLiteral("void ashen");
        QTest::newRow("narrow no-break and em spaces") << QStringLiteral("void\u202fashen\u2003umbral") << QStringLiteral("void ashen umbral");
        QTest::newRow("next line, line and paragraph separators")
            << QStringLiteral("void\u0085ashen\u2028umbral\u2029crimson") << QStringLiteral("void ashen umbral crimson");
        QTest::newRow("mixed run") << QStringLiteral("void \u00a0\t\u3000\n ashen") << QStringLiteral("void ashen");
        QTest::newRow("around the phrase") << QStringLiteral("\u3000\t void ashen\u00a0\u2029") << QStringLiteral("void ashen");
        // QCOMPARE treats a null and an empty QString as equal, so this row does not settle which
        // of the two comes back.
        QTest::newRow("only white space") << QStringLiteral("\u00a0\u3000 \t") << QString();
        // U+200B does not count as white space in Unicode, so it stays in the text and the two
        // words remain joined.
        QTest::newRow("zero-width space is no separator") << QStringLiteral("void\u200bashen") << QStringLiteral("void\u200bashen");
    }
    void phraseNormalization()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(AppLockCredentials::normalizePhrase(text), normalized);
    }

    // Blanks around an entry are ignored, but the rest must match in full, so neither a prefix nor
    // a longer entry passes.
    void pinEntry_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exact") << "4711" << true;
        QTest::newRow("surrounding blanks") << " 4711\t" << true;
        QTest::newRow("longer") << "47110" << false;
        QTest::newRow("prefix") << "471" << false;
        QTest::newRow("empty") << "" << false;
    }
    void pinEntry()
    {
        QFETCH(QString, entry);
        QFETCH(bool, accepted);
        QVERIFY(!await(securityStore().verifyPin(entry)));
        QVERIFY(!await(securityStore().hasPin()));
        // The PIN is trimmed before it is stored, which the direct read of secure storage on the
        // next line shows.
        await(securityStore().setPin(QStringLiteral(" 4711 ")));
        QCOMPARE(secure(kPin), QStringLiteral("4711"));
        // A blank PIN raises no error and does not clear or replace the one already set.
        await(securityStore().setPin(QStringLiteral("  ")));
        QCOMPARE(await(securityStore().getPin()), QStringLiteral("4711"));
        QVERIFY(await(securityStore().hasPin()));
        QCOMPARE(await(securityStore().verifyPin(entry)), accepted);
    }

    // A damaged store must not look like a wrong entry.
    void unreadableCredentialFails_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("blank") << " ";
        // The protected form belongs in preferences. Found in secure storage it counts as damage,
        // not as a PIN with odd characters.
        QTest::newRow("protected preference form") << "oskel-credential:1:AAAA";
        QTest::newRow("present but unreadable") << "drop";
    }
    void unreadableCredentialFails()
    {
        QFETCH(QString, stored);
        if (stored == QLatin1String("drop")) {
            await(TestSupport::context().secureStorageService().write(kPin, QStringLiteral("4711")));
            // Hooking comes after the write. The entry is then really in the store, and the hook
            // empties only what a read returns.
            auto hooked = installHooked(*m_secure);
            hooked->onRead = [](const QString &, std::optional<QString> &value) { value.reset(); };
        } else {
            await(TestSupport::context().secureStorageService().write(kPin, stored));
        }
        // The right PIN is entered, so a plain false would tell the user that it was wrong. hasPin
        // must raise the error too, since false there would look as if no PIN had ever been set.
        QCOMPARE(failure([] { await(securityStore().verifyPin(QStringLiteral("4711"))); }), kUnreadable);
        QCOMPARE(failure([] { await(securityStore().hasPin()); }), kUnreadable);
        QCOMPARE(failure([] { await(securityStore().init(true)); }), kUnreadable);
    }

    // setPin trusts a write only after reading it back, and touches the legacy preference only
    // after that.
    void setPinIsReadBack()
    {
        await(securityStore().setPin(QStringLiteral("1111")));
        // Puts an old preference copy beside the secure PIN so that the last step has something to
        // retire.
        QVERIFY(await(TestSupport::context().preferences().setString(kPin, QStringLiteral("1111"))));
        auto hooked = installHooked(*m_secure);
        // Returning false from onWrite drops the write without an error, so only the read back can
        // notice the loss.
        hooked->onWrite = [](const QString &, const QString &) { return false; };
        QCOMPARE(failure([] { await(securityStore().setPin(QStringLiteral("2222"))); }),
                 QStringLiteral("StateError: Protected credential verification failed."));
        // The failed change leaves the earlier PIN in force.
        QCOMPARE(secure(kPin), QStringLiteral("1111"));
        // A write that reads back retires the old preference copy.
        hooked->onWrite = {};
        await(securityStore().setPin(QStringLiteral("2222")));
        QCOMPARE(preference(kPin), std::nullopt);
    }

    // A readable secure value wins over the legacy one. An equal legacy copy is removed, while a
    // conflicting one is kept but no longer in plain text: with 1234 secure and 9999 in
    // preferences, getPin returns 1234 and 9999 stays behind in protected form.
    void legacyCredentialsMove_data()
    {
        QTest::addColumn<QString>("secureValue");  // "" = none
        QTest::addColumn<QString>("legacyValue");
        QTest::addColumn<bool>("legacyProtected");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("preferenceAfter"); // "gone", "same", "protected"
        QTest::newRow("plain, nothing secure") << "" << " 1234 " << false << "1234" << "gone";
        QTest::newRow("plain, equal to secure") << "1234" << "1234" << false << "1234" << "gone";
        QTest::newRow("plain, conflicting") << "1234" << "9999" << false << "1234" << "protected";
        QTest::newRow("protected, nothing secure") << "" << "5678" << true << "5678" << "gone";
        QTest::newRow("protected, equal to secure") << "5678" << "5678" << true << "5678" << "gone";
        QTest::newRow("protected, conflicting") << "1234" << "9999" << true << "1234" << "same";
        // A legacy copy that cannot be opened is harmless while a secure PIN exists;
        // unopenableLegacyWithoutSecureFails covers the case without one.
        QTest::newRow("protected, unopenable, secure kept") << "1234" << "broken" << true << "1234" << "same";
        QTest::newRow("blank legacy") << "1234" << "  " << false << "1234" << "same";
    }
    void legacyCredentialsMove()
    {
        QFETCH(QString, secureValue);
        QFETCH(QString, legacyValue);
        QFETCH(bool, legacyProtected);
        QFETCH(QString, result);
        QFETCH(QString, preferenceAfter);
        if (!secureValue.isEmpty())
            await(TestSupport::context().secureStorageService().write(kPin, secureValue));
        // Holds the exact text put into preferences, because the "same" rows compare against that
        // text and not against the PIN inside it.
        QString legacyText = legacyValue;
        if (legacyProtected)
            legacyText = legacyValue == QLatin1String("broken") ? QStringLiteral("oskel-credential:1:AAAA") : protectedForm(kPin, legacyValue);
        QVERIFY(await(TestSupport::context().preferences().setString(kPin, legacyText)));

        QCOMPARE(await(securityStore().getPin()), result);
        QCOMPARE(secure(kPin), result);
        const std::optional<QString> after = preference(kPin);
        if (preferenceAfter == QLatin1String("gone")) {
            QCOMPARE(after, std::nullopt);
        } else if (preferenceAfter == QLatin1String("same")) {
            QCOMPARE(after, legacyText);
        } else {
            // The protected text is opened rather than compared, which proves that the conflicting
            // PIN can still be recovered from it.
            QVERIFY(after && LocalDataProtection::isProtectedLegacyCredential(*after));
            QCOMPARE(await(protection().openLegacyCredential(kPin, *after)), legacyValue);
        }
        // A second read changes nothing more.
        QCOMPARE(await(securityStore().getPin()), result);
        // For the conflicting rows this means that the protected copy is not wrapped a second
        // time.
        QCOMPARE(preference(kPin), after);
    }

    // One start moves a plain PIN, a protected phrase and a plain secret together. The phrase has
    // just two words, so moving does not insist on the twelve that a new phrase gets.
    void startMovesAllThree()
    {
        QVERIFY(await(TestSupport::context().preferences().setString(kPin, QStringLiteral("2468"))));
        QVERIFY(await(TestSupport::context().preferences().setString(AppLockCredentials::recoveryPhraseKey(),
                                                        protectedForm(AppLockCredentials::recoveryPhraseKey(), QStringLiteral("iron void")))));
        QVERIFY(await(TestSupport::context().preferences().setString(AppLockCredentials::authSecretKey(), kRfcSecret)));
        await(securityStore().init(true));
        QCOMPARE(secure(kPin), QStringLiteral("2468"));
        QCOMPARE(secure(AppLockCredentials::recoveryPhraseKey()), QStringLiteral("iron void"));
        QCOMPARE(secure(AppLockCredentials::authSecretKey()), kRfcSecret);
        // Comparing the whole key list shows that no legacy key is left; the lock flag is the one
        // preference present after init(true).
        QCOMPARE(TestSupport::context().preferences().keys(), QStringList{SecurityStore::appLockedKey()});
    }

    // With no secure PIN to fall back on, an unopenable legacy copy must be an error. Reporting no
    // PIN would drop the lock, and the untouched preference keeps the only evidence of it.
    void unopenableLegacyWithoutSecureFails()
    {
        QVERIFY(await(TestSupport::context().preferences().setString(kPin, QStringLiteral("oskel-credential:1:AAAA"))));
        QVERIFY(failure([] { await(securityStore().getPin()); }) != QStringLiteral("no failure"));
        QCOMPARE(secure(kPin), std::nullopt);
        QCOMPARE(preference(kPin), QStringLiteral("oskel-credential:1:AAAA"));
    }

    // Each row breaks one stage of the move: removing the legacy copy, saving its protected
    // replacement, writing the secure value, or finding the secure value unchanged between two
    // reads.
    void migrationFaults_data()
    {
        QTest::addColumn<QString>("secureValue");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("removal not saved") << "" << "prefs" << "StateError: Legacy credential cleanup failed.";
        QTest::newRow("protected copy not saved") << "1234" << "prefs" << "StateError: Legacy credential changed during preservation.";
        QTest::newRow("secure write lost") << "" << "secure" << "StateError: Protected credential verification failed.";
        QTest::newRow("secure value changes meanwhile") << "" << "race" << "StateError: Credential changed during migration.";
    }
    void migrationFaults()
    {
        QFETCH(QString, secureValue);
        QFETCH(QString, fault);
        QFETCH(QString, error);
        if (!secureValue.isEmpty())
            await(TestSupport::context().secureStorageService().write(kPin, secureValue));
        QVERIFY(await(TestSupport::context().preferences().setString(kPin, QStringLiteral("9999"))));
        auto hooked = installHooked(*m_secure);
        if (fault == QLatin1String("prefs")) {
            m_prefs->failWrites = true;
        } else if (fault == QLatin1String("secure")) {
            // The secure write disappears silently, so the error must come from reading the value
            // back.
            hooked->onWrite = [](const QString &, const QString &) { return false; };
        } else {
            // Another writer stores a PIN between the first and the second read.
            auto reads = std::make_shared<int>(0);
            // The counter is shared because the lambda outlives this block. It counts reads of any
            // key: the first passes unchanged, the second reports 5555, and later ones pass again.
            hooked->onRead = [reads](const QString &, std::optional<QString> &value) {
                if (++*reads == 2)
                    value = QStringLiteral("5555");
            };
        }
        QCOMPARE(failure([] { await(securityStore().getPin()); }), error);
        // Whatever stage fails, the legacy PIN is still in preferences, so the move can be tried
        // again without losing it.
        QCOMPARE(preference(kPin), QStringLiteral("9999"));
    }
};

// Builds a main() around QCoreApplication, so no window system is needed. The moc output has to be
// included here because the Q_OBJECT class is defined in this source.
QTEST_GUILESS_MAIN(TstCredentials)
#include "tst_credentials.moc"
