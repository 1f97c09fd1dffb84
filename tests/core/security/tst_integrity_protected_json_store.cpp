/*
 * Tests how JSON records are sealed for a named context, opened again and stored as preferences. A
 * version 2 record wraps an envelope from LocalDataProtection, while a version 1 record carries
 * its payload in the clear with an HMAC under an older key. A marker in secure storage records
 * that a context has moved to the sealed form, and from then on older or plain data under it is
 * refused. writePreference joins these parts: it judges the current value, seals, reopens, saves,
 * checks what landed and only then sets the marker. Tests compare the returned errors and also
 * look at the preference and the marker left behind.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

LocalDataProtection &protection()
{
    return TestSupport::context().localDataProtection();
}

IntegrityProtectedJsonStore &integrityStore()
{
    return TestSupport::context().integrityProtectedJsonStore();
}

// The context doubles as the preference key in writePreference, and the marker key is derived from
// it.
const QString kContext = QStringLiteral("am_chats_v1");
// 32 bytes is the one length accepted here; legacyIntegrityKey shows 16 and 33 being refused.
const QByteArray kLegacyKey(32, 'i');
// Members deliberately out of sorted order: the mac covers them as stored.
const QByteArray kPayload = "{\"zeta\":1,\"alpha\":\"\xc3\xa9\",\"mid\":[true,null,1.5]}";

// Joins the text by hand instead of building a Json, so the payload keeps exactly the spacing and
// member order a test gives it.
QString legacyRecord(const QByteArray &payload, const QString &mac)
{
    return QStringLiteral("{\"version\":1,\"payload\":") + QString::fromUtf8(payload) + QStringLiteral(",\"mac\":\"") + mac
        + QStringLiteral("\"}");
}

// The mac covers the payload bytes alone, neither the version nor the context, and comes out as 64
// hex digits.
QString macOf(const QByteArray &payload)
{
    return Bytes::toHex(Bytes::hmacSha256(kLegacyKey, payload));
}

// The key is stored as base64 text. Until this has run, no version 1 record can be verified.
void storeLegacyKey()
{
    await(TestSupport::context().secureStorageService().write(QStringLiteral("oskel_local_integrity_secret_v1"), Bytes::toBase64(kLegacyKey)));
}

std::optional<Json> openSealed(const QString &text, const QString &context = kContext)
{
    return await(integrityStore().openSealed(text, context));
}

// Catches StateError and nothing else, so an ArgumentError or FormatError still fails the test
// instead of passing as a refusal.
QString stateFailure(std::function<void()> run)
{
    try {
        run();
    } catch (const StateError &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

// "z" is set before "a" on purpose: sorted output would differ from stored order, and the tests
// can tell the two apart.
Json record()
{
    Json map = Json::object();
    map["z"] = 1;
    map["a"] = JsonCodec::str(QStringLiteral("text"));
    return map;
}

// A preferences store whose saved values come back changed.
class AlteringPreferencesStore : public MemoryPreferencesStore
{
public:
    // Reports success while storing something else, so a caller that relies on the returned bool
    // alone would not notice.
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        values[name] = QStringLiteral("altered");
        Q_UNUSED(value);
        co_return true;
    }
};

} // namespace

class TstIntegrityProtectedJsonStore : public QObject
{
    Q_OBJECT

private slots:
    // The secure store is not set up here. Each test holds its own SecureStoreFixture as a local,
    // which is destroyed before cleanup() runs.
    void init() { m_prefs = MemoryPreferencesStore::install(); }
    void cleanup() { TestSupport::uninstallPreferences(); }

    // Fixes the stored form of a sealed record. Changing the member names, their order or the
    // version would make records already on a device unreadable.
    void sealedRecordForm()
    {
        SecureStoreFixture fixture;
        const QString text = await(integrityStore().seal(record(), kContext));
        QVERIFY(text.startsWith(QStringLiteral("{\"version\":2,\"sealed\":\"")));
        const Json value = JsonCodec::decode(text);
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(value));
        // The sealed member is base64 of the raw envelope, which LocalDataProtection can open by
        // itself when given the purpose "integrity" and the same context.
        const QByteArray envelope = Bytes::fromBase64(JsonCodec::toQString(value["sealed"]));
        // The envelope holds the compact JSON in the record's own order.
        QCOMPARE(await(protection().open(QStringLiteral("integrity"), kContext, envelope)), QByteArray("{\"z\":1,\"a\":\"text\"}"));
        QCOMPARE(openSealed(text), std::optional(record()));
        // White space around the record is ignored. The encoded text is compared because it also
        // shows the member order, z before a.
        QCOMPARE(JsonCodec::encode(*openSealed(QStringLiteral("  ") + text + QStringLiteral("\n"))), QByteArray("{\"z\":1,\"a\":\"text\"}"));
        // open() is given no context, yet it reads a record sealed for this one.
        QCOMPARE(await(integrityStore().open(await(integrityStore().seal(record(), QStringLiteral("oskel_peer_addresses_v1"))))),
                 std::optional(record()));
    }

    // Opening answers "absent" for anything that is not a valid record of this context, rather
    // than raising an error. The words other, third and list are placeholders that the test
    // replaces.
    void unreadableReadsAsAbsent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("blank") << "  \n";
        QTest::newRow("null") << "null";
        QTest::newRow("list") << "[]";
        QTest::newRow("not json") << "{";
        QTest::newRow("other context") << "other";
        QTest::newRow("third member") << "third";
        QTest::newRow("version as text") << "{\"version\":\"2\",\"sealed\":\"AAAA\"}";
        // This row fails at base64 decoding. The next one passes that stage and fails because the
        // bytes are no envelope.
        QTest::newRow("bad base64") << "{\"version\":2,\"sealed\":\"%%%\"}";
        QTest::newRow("not an envelope") << "{\"version\":2,\"sealed\":\"AAAA\"}";
        QTest::newRow("sealed list") << "list";
        QTest::newRow("plain object") << "{\"a\":1}";
    }
    void unreadableReadsAsAbsent()
    {
        QFETCH(QString, text);
        SecureStoreFixture fixture;
        // These records are made here because sealing needs the secure store, which does not exist
        // yet while the data rows are being built.
        if (text == QLatin1String("other")) {
            text = await(integrityStore().seal(record(), QStringLiteral("am_other_v1")));
        } else if (text == QLatin1String("third")) {
            text = await(integrityStore().seal(record(), kContext));
            // Cuts the closing brace and adds a member. The sealed part is still intact, so the
            // refusal comes from the extra member alone.
            text.chop(1);
            text += QStringLiteral(",\"extra\":1}");
        } else if (text == QLatin1String("list")) {
            // Seals through LocalDataProtection directly, so the envelope opens correctly and only
            // its content, a list instead of an object, is at fault.
            const QByteArray envelope = await(protection().seal(QStringLiteral("integrity"), kContext, "[1]"));
            text = QStringLiteral("{\"version\":2,\"sealed\":\"") + Bytes::toBase64(envelope) + QStringLiteral("\"}");
        }
        QCOMPARE(openSealed(text), std::nullopt);
    }

    // A context must not be empty or have white space at either end, and each entry point taking
    // one checks this.
    void contextIsChecked_data()
    {
        QTest::addColumn<QString>("context");
        QTest::newRow("empty") << "";
        QTest::newRow("leading blank") << " am_chats_v1";
        QTest::newRow("trailing newline") << "am_chats_v1\n";
    }
    void contextIsChecked()
    {
        QFETCH(QString, context);
        SecureStoreFixture fixture;
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(integrityStore().seal(record(), context)));
        // There is no record text to read here, yet the call raises an error instead of answering
        // "absent", so the context is checked before the text.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(integrityStore().openSealed(QString(), context)));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(integrityStore().canMigrateLegacy(QStringLiteral("[]"), context)));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(integrityStore().markProtected(context)));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(integrityStore().isMarkedProtected(context)));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(integrityStore().writePreference(TestSupport::context().preferences(), context, record())));
        // Repeats the call to look at the message. The checks above have already required the
        // exception, so a silent pass through this block cannot hide a missing one.
        try {
            await(integrityStore().openSealed(QString(), context));
        } catch (const ArgumentError &e) {
            QVERIFY(e.message().contains(QStringLiteral("context")));
            QVERIFY(e.message().contains(context));
        }
    }

    void legacyRecords()
    {
        SecureStoreFixture fixture;
        const QString mac = macOf(kPayload);
        const QString valid = legacyRecord(kPayload, mac);
        // No legacy key: nothing verifies.
        QCOMPARE(openSealed(valid), std::nullopt);
        storeLegacyKey();
        const std::optional<Json> payload = openSealed(valid);
        QVERIFY(payload);
        QCOMPARE(JsonCodec::encode(*payload), kPayload);
        // The hex digits of the mac are compared without regard to case.
        QCOMPARE(openSealed(legacyRecord(kPayload, mac.toUpper())), payload);
        // White space inside the stored payload does not matter; order does.
        QCOMPARE(openSealed(legacyRecord("{ \"zeta\" : 1, \"alpha\":\"\xc3\xa9\", \"mid\":[true, null, 1.5] }", mac)), payload);
        // The same members in sorted order no longer match, since the mac is taken over the
        // compact text in stored order.
        QCOMPARE(openSealed(legacyRecord("{\"alpha\":\"\xc3\xa9\",\"mid\":[true,null,1.5],\"zeta\":1}", mac)), std::nullopt);
        // A well-formed mac of a different payload, a mac one digit short and, below, a record
        // with a fourth member all read as absent.
        QCOMPARE(openSealed(legacyRecord(kPayload, macOf("{\"zeta\":2}"))), std::nullopt);
        QCOMPARE(openSealed(legacyRecord(kPayload, mac.left(63))), std::nullopt);
        QCOMPARE(openSealed(QStringLiteral("{\"version\":1,\"payload\":") + QString::fromUtf8(kPayload) + QStringLiteral(",\"mac\":\"")
                            + mac + QStringLiteral("\",\"x\":0}")),
                 std::nullopt);
        // Once the context is sealed the old form no longer counts.
        await(integrityStore().markProtected(kContext));
        QVERIFY(await(integrityStore().isMarkedProtected(kContext)));
        // The marker is the text "1" in secure storage, apart from the preferences that hold the
        // records themselves.
        QCOMPARE(await(TestSupport::context().secureStorageService().read(IntegrityProtectedJsonStore::markerKey(kContext))), std::optional<QString>(QStringLiteral("1")));
        // The record, the key and the mac are unchanged since it opened above; the marker alone
        // makes it count as absent.
        QCOMPARE(openSealed(valid), std::nullopt);
        // The marker works per context. The mac does not name a context, so the same record still
        // opens under one that has no marker.
        QVERIFY(openSealed(valid, QStringLiteral("am_other_v1")));
    }

    // Plain data may be migrated if it is a list or an object. An object with a sealed, payload or
    // mac member is refused, because it looks like a damaged record and must not pass as plain
    // data.
    void canMigrateLegacy_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("migratable");
        QTest::newRow("list") << "[1]" << true;
        QTest::newRow("empty object") << "{}" << true;
        QTest::newRow("plain object") << "{\"chats\":[]}" << true;
        QTest::newRow("sealed member") << "{\"sealed\":\"x\"}" << false;
        QTest::newRow("payload member") << "{\"payload\":{}}" << false;
        QTest::newRow("mac member") << "{\"mac\":\"\"}" << false;
        QTest::newRow("text") << "x" << false;
        QTest::newRow("string") << "\"x\"" << false;
        QTest::newRow("number") << "1" << false;
    }
    void canMigrateLegacy()
    {
        QFETCH(QString, text);
        QFETCH(bool, migratable);
        SecureStoreFixture fixture;
        QCOMPARE(await(integrityStore().canMigrateLegacy(text, kContext)), migratable);
        // Marking ends migration for the context, so rows that were true a moment ago now give
        // false.
        await(integrityStore().markProtected(kContext));
        QVERIFY(!await(integrityStore().canMigrateLegacy(text, kContext)));
    }

    // Called without an expected text, writePreference replaces a value only if it can be opened
    // as a record, or if there is nothing there to lose.
    void writePreference()
    {
        SecureStoreFixture fixture;
        Preferences &prefs = TestSupport::context().preferences();
        await(integrityStore().writePreference(prefs, kContext, record()));
        const QString first = *prefs.getString(kContext);
        QCOMPARE(openSealed(first), std::optional(record()));
        // A successful write marks the context without a separate call to markProtected.
        QVERIFY(await(integrityStore().isMarkedProtected(kContext)));

        // A readable value is replaced freely.
        Json next = record();
        // The additional member makes this record differ from the first, so the comparison below
        // cannot pass on the old value.
        next["n"] = 2;
        await(integrityStore().writePreference(prefs, kContext, next));
        QCOMPARE(openSealed(*prefs.getString(kContext)), std::optional(next));

        // So is a valid legacy record (of a context not yet sealed).
        storeLegacyKey();
        // Another key is needed because kContext is marked by now, and a version 1 record under a
        // marked context would read as absent and be refused.
        const QString legacyKey = QStringLiteral("oskel_notification_health_v1");
        await(prefs.setString(legacyKey, legacyRecord(kPayload, macOf(kPayload))));
        await(integrityStore().writePreference(prefs, legacyKey, record()));
        QCOMPARE(openSealed(*prefs.getString(legacyKey), legacyKey), std::optional(record()));
    }

    // The expected column is the text a caller read before deciding to migrate. Without it no
    // migration is allowed. With it, the current value must still be that text and must also pass
    // canMigrateLegacy.
    void writePreferenceRefusals_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::addColumn<QString>("failure");
        using O = std::optional<QString>;
        const QString refuse = QStringLiteral("Refusing to replace unreadable protected metadata.");
        const QString changed = QStringLiteral("Metadata changed during migration.");
        QTest::newRow("plain list, no migration") << "[]" << O() << refuse;
        // Naming the exact current text turns the refusal of the row above into a permitted
        // migration.
        QTest::newRow("plain list, migration") << "[]" << O(QStringLiteral("[]")) << "";
        QTest::newRow("plain object, migration") << "{\"a\":1}" << O(QStringLiteral("{\"a\":1}")) << "";
        QTest::newRow("blank, no migration") << "  " << O() << "";
        QTest::newRow("absent, no migration") << "<absent>" << O() << "";
        // The caller read "[]" but the preference now holds "[1]", so writing would overwrite data
        // that was never migrated.
        QTest::newRow("changed under a migration") << "[1]" << O(QStringLiteral("[]")) << changed;
        // O(QString()) holds a value while O() holds none, so this row does ask for a migration. A
        // missing preference does not match any expected text.
        QTest::newRow("absent under a migration") << "<absent>" << O(QString()) << changed;
        QTest::newRow("other context's record, named") << "other" << O(QStringLiteral("other")) << refuse;
        // Naming the text correctly is not enough: a broken record has a sealed member, so it
        // cannot be taken for plain data.
        QTest::newRow("broken record, named") << "{\"version\":2,\"sealed\":\"AAAA\"}"
                                              << O(QStringLiteral("{\"version\":2,\"sealed\":\"AAAA\"}")) << refuse;
        QTest::newRow("not json, named") << "x" << O(QStringLiteral("x")) << refuse;
        QTest::newRow("marked context, named") << "marked" << O(QStringLiteral("[]")) << refuse;
    }
    void writePreferenceRefusals()
    {
        QFETCH(QString, current);
        QFETCH(std::optional<QString>, expected);
        QFETCH(QString, failure);
        SecureStoreFixture fixture;
        Preferences &prefs = TestSupport::context().preferences();
        // The placeholders become real values here. "other" names its own text as expected, so the
        // refusal comes from the foreign context and not from a mismatch.
        if (current == QLatin1String("other")) {
            current = await(integrityStore().seal(record(), QStringLiteral("am_other_v1")));
            expected = current;
        } else if (current == QLatin1String("marked")) {
            await(integrityStore().seal(record(), kContext));
            // With the marker set, the same "[]" that may be migrated in an earlier row is
            // refused.
            await(integrityStore().markProtected(kContext));
            current = QStringLiteral("[]");
        }
        if (current != QLatin1String("<absent>"))
            QVERIFY(await(prefs.setString(kContext, current)));
        const auto write = [&] { await(integrityStore().writePreference(prefs, kContext, record(), expected)); };
        if (failure.isEmpty()) {
            write();
            QCOMPARE(openSealed(*prefs.getString(kContext)), std::optional(record()));
            QVERIFY(await(integrityStore().isMarkedProtected(kContext)));
        } else {
            QCOMPARE(stateFailure(write), failure);
            // Drops what is held in memory, so the checks below show that a refused write left the
            // stored value, or its absence, as it was.
            await(prefs.reload());
            if (current == QLatin1String("<absent>"))
                QVERIFY(!prefs.containsKey(kContext));
            else
                QCOMPARE(prefs.getString(kContext), std::optional(current));
        }
    }

    // Each failure here happens at a later stage than the one before: judging the current value,
    // saving the new one, and comparing what was saved.
    void writePreferenceChecksWhatLanded()
    {
        SecureStoreFixture fixture;
        // A stored value that is not text is not a record either.
        QVERIFY(await(TestSupport::context().preferences().setInt(kContext, 7)));
        QCOMPARE(stateFailure([] { await(integrityStore().writePreference(TestSupport::context().preferences(), kContext, record())); }),
                 QStringLiteral("Refusing to replace unreadable protected metadata."));

        // The store now rejects writes. A fresh key is used because kContext holds the number 7
        // and would be refused before any save.
        m_prefs->failWrites = true;
        const QString key = QStringLiteral("am_pending_incoming_call_v1");
        QCOMPARE(stateFailure([&] { await(integrityStore().writePreference(TestSupport::context().preferences(), key, record())); }),
                 QStringLiteral("Protected metadata could not be saved."));
        // The marker must come last. Set before a failed save, it would shut out legacy data that
        // has not been replaced yet.
        QVERIFY(!await(integrityStore().isMarkedProtected(key)));

        // Replaces the failing store with one that claims success but saves other text, so only
        // reading the value back reveals the problem.
        TestSupport::installPreferences(std::make_shared<AlteringPreferencesStore>());
        QCOMPARE(stateFailure([&] { await(integrityStore().writePreference(TestSupport::context().preferences(), key, record())); }),
                 QStringLiteral("Protected metadata write was not verified."));
        QVERIFY(!await(integrityStore().isMarkedProtected(key)));
    }

    void writePreferenceChecksTheSealAndTheMarker()
    {
        SecureStoreFixture fixture;
        await(integrityStore().seal(record(), kContext)); // makes the integrity key
        // Hooked after the first seal, so the integrity key already exists and the hook meets
        // reads of a stored key.
        auto hooked = installHooked(fixture);
        // The key reads back damaged after sealing: the sealed text does not reopen.
        int keyReads = 0;
        // Counts only reads of the integrity key. The first, used for sealing, passes; from the
        // second on the key is damaged, so reopening the new text fails.
        hooked->onRead = [&](const QString &key, std::optional<QString> &value) {
            if (key.startsWith(QLatin1String("oskel_protected_data_v1.integrity.key.")) && ++keyReads > 1)
                value = QStringLiteral("damaged");
        };
        QCOMPARE(stateFailure([] { await(integrityStore().writePreference(TestSupport::context().preferences(), kContext, record())); }),
                 QStringLiteral("Metadata encryption readback failed."));
        // The sealed text is tried out before it is saved, so a record that cannot be reopened
        // never reaches the preferences.
        QVERIFY(!TestSupport::context().preferences().containsKey(kContext));

        // Lifts the damage to the key, so the next failure can come only from the marker.
        hooked->onRead = {};
        // Drops writes of marker keys and lets the others through.
        hooked->onWrite = [](const QString &key, const QString &) { return !key.startsWith(QLatin1String("oskel_integrity_migrated_v2.")); };
        QCOMPARE(stateFailure([] { await(integrityStore().markProtected(kContext)); }),
                 QStringLiteral("Metadata protection marker was not persisted."));
        // Now the write goes through but the marker reads back as "true". That is not the stored
        // "1", so it counts as not persisted.
        hooked->onWrite = [](const QString &, const QString &) -> bool { return true; };
        hooked->onRead = [](const QString &key, std::optional<QString> &value) {
            if (key.startsWith(QLatin1String("oskel_integrity_migrated_v2.")))
                value = QStringLiteral("true");
        };
        QCOMPARE(stateFailure([] { await(integrityStore().markProtected(kContext)); }),
                 QStringLiteral("Metadata protection marker was not persisted."));
    }

    // Two kinds of damage give two error types: a key that decodes to the wrong length is a
    // StateError, and text that is not base64 is a FormatError.
    void legacyIntegrityKey_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("failure");
        QTest::newRow("16 bytes") << Bytes::toBase64(QByteArray(16, 'x')) << "state";
        QTest::newRow("33 bytes") << Bytes::toBase64(QByteArray(33, 'x')) << "state";
        QTest::newRow("not base64") << "%%%%" << "format";
    }
    void legacyIntegrityKey()
    {
        QFETCH(QString, stored);
        QFETCH(QString, failure);
        SecureStoreFixture fixture;
        // A missing key is an ordinary state and gives no value, unlike a malformed one, which
        // raises an error.
        QCOMPARE(await(TestSupport::context().localSecurityMaterial().readExistingIntegritySecret()), std::nullopt);
        await(TestSupport::context().secureStorageService().write(QStringLiteral("oskel_local_integrity_secret_v1"), stored));
        if (failure == QLatin1String("state"))
            QCOMPARE(stateFailure([] { await(TestSupport::context().localSecurityMaterial().readExistingIntegritySecret()); }),
                     QStringLiteral("Invalid stored integrity key."));
        else
            QVERIFY_THROWS_EXCEPTION(FormatError, await(TestSupport::context().localSecurityMaterial().readExistingIntegritySecret()));
        // A legacy record under a malformed key simply reads as absent.
        QCOMPARE(openSealed(legacyRecord(kPayload, macOf(kPayload))), std::nullopt);
        // Overwriting the bad entry is enough: the next read returns the new key, so the earlier
        // failure is not remembered.
        storeLegacyKey();
        QCOMPARE(await(TestSupport::context().localSecurityMaterial().readExistingIntegritySecret()), std::optional(kLegacyKey));
    }

private:
    // The store installed by init(), kept so a test can set failWrites. Once a test installs
    // another store, this still points to the first one.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
};

// As the class with Q_OBJECT is defined in this source, its moc output is included right after the
// generated main().
QTEST_GUILESS_MAIN(TstIntegrityProtectedJsonStore)
#include "tst_integrity_protected_json_store.moc"
