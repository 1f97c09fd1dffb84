/*
 * Checks how history lists are kept sealed, both in the current preferences file and in one that
 * an earlier version left in its own directory. Most tests put a clear, sealed or damaged value
 * into an in-memory file, call the data protection object of the test context, and then compare
 * the raw stored value and a marker in the secure store. The marker records that a key has been
 * sealed once, so a clear list is migrated on its first read but refused after that. Values that
 * cannot be opened must stay in the file unchanged.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/security/local_data_protection.h"
#include "support/test_context.h"
#include "main/app_context.h"
#include "core/security/secure_storage_service.h"
#include "support/secure_store_fixture.h"
#include "support/memory_preferences_store.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <unistd.h>

using TestSupport::await;

namespace {

LocalDataProtection &protection()
{
    return TestSupport::context().localDataProtection();
}

const QString kMessages = QStringLiteral("am_messages_v1");
const QString kEdits = QStringLiteral("am_message_edits_v1");
const QString kReceipts = QStringLiteral("am_message_receipts_v1");
const QString kOutbox = QStringLiteral("am_outbox_queue_v1");
// Start of a sealed history text; the base64 of the envelope follows. It is 15 characters long, so
// mid(kSealed.size()) in the tests drops just this part and leaves what Bytes::fromBase64 can
// decode.
const QString kSealed = QStringLiteral("oskel-sealed:1:");

// Name under which a key stands in the stored file. The tests need it where they reach into a
// store directly; calls on the protection object take the bare key.
QString member(const QString &key)
{
    return Preferences::keyPrefix() + key;
}

// Secure store key that records the sealing of one history key. It is built from the bare key, so
// the outbox gives oskel_protected_data_v1.history.sealed.am_outbox_queue_v1.
QString marker(const QString &key)
{
    return QStringLiteral("oskel_protected_data_v1.history.sealed.") + key;
}

bool hasMarker(const QString &key)
{
    return await(TestSupport::context().secureStorageService().containsKey(marker(key)));
}

using TestSupport::failureOf;

// The preferences facility over an in-memory file, with the history key
// holding `stored` (as a text) when given.
struct HistoryPrefs
{
    // Declared before the file, so the secure store is set up first and, since members are
    // destroyed in reverse order, taken down last.
    SecureStoreFixture secure;
    std::shared_ptr<MemoryPreferencesStore> file = MemoryPreferencesStore::install();

    // The body runs before the members are destroyed, so the preferences are uninstalled while the
    // file and the secure store still exist.
    ~HistoryPrefs() { TestSupport::uninstallPreferences(); }

    Preferences &prefs() { return TestSupport::context().preferences(); }
    // Goes around the sealing code straight into the map. The reload is needed because the
    // preferences would otherwise not learn of a change made behind them.
    void putRaw(const QString &key, PreferenceValue value)
    {
        file->values[member(key)] = std::move(value);
        await(prefs().reload());
    }
    QString raw(const QString &key) const
    {
        const auto it = file->values.find(member(key));
        if (it == file->values.end() || !std::holds_alternative<QString>(it->second))
            return QStringLiteral("<none>");
        return std::get<QString>(it->second);
    }
    std::optional<QString> read(const QString &key) { return await(protection().readPreference(prefs(), key)); }
    // False means the file did not take the value. A refusal to overwrite comes as an exception
    // instead, which the tests catch with failureOf.
    bool write(const QString &key, const QString &value)
    {
        return await(protection().writePreference(prefs(), key, value));
    }
};

// A preferences file of an earlier version in its own directory.
struct LegacyDirectory
{
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    QString file() const { return QDir(dir.path()).filePath(QStringLiteral("shared_preferences.json")); }
    void put(const QString &key, PreferenceValue value)
    {
        // Each call makes its own store object, so what get returns does not come from the object
        // that an earlier put used.
        OskelNonRoamingPreferencesStore store(file());
        // A failed QVERIFY returns from put only; the calling test goes on with the failure
        // recorded.
        QVERIFY(await(store.setValue(member(key), std::move(value))));
    }
    std::optional<PreferenceValue> get(const QString &key) const
    {
        OskelNonRoamingPreferencesStore store(file());
        const auto all = await(store.getAll());
        const auto it = all.find(member(key));
        return it == all.end() ? std::nullopt : std::optional<PreferenceValue>(it->second);
    }
    QString text(const QString &key) const
    {
        const auto value = get(key);
        return value && std::holds_alternative<QString>(*value) ? std::get<QString>(*value) : QStringLiteral("<none>");
    }
};

} // namespace

// QtTest calls a slot ending in _data first and then runs the slot of the same name once for each
// row. Every test builds its own HistoryPrefs, so markers and stored values do not pass from one
// test or row to the next.
class TstSealedHistory : public QObject
{
    Q_OBJECT

private slots:
    void legacyListIsSealedOnFirstRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("legacy");
        QTest::newRow("empty message list") << kMessages << QStringLiteral("[]");
        QTest::newRow("receipts, non-ASCII") << kReceipts << QStringLiteral("[{\"chatId\":\"c\u00e9\",\"messageId\":\"m\"}]");
        QTest::newRow("outbox") << kOutbox << QStringLiteral("[1,2,3]");
    }
    void legacyListIsSealedOnFirstRead()
    {
        QFETCH(QString, key);
        QFETCH(QString, legacy);
        HistoryPrefs h;
        h.putRaw(key, legacy);
        // Without a marker the clear text counts as legacy data. With one, the read below would be
        // refused.
        QVERIFY(!hasMarker(key));

        QCOMPARE(h.read(key), std::optional<QString>(legacy));
        QVERIFY(h.raw(key).startsWith(kSealed));
        // Takes up to four characters after the opening bracket, which is "]" for the empty list
        // and "1,2," for the outbox. They must not show in the stored text.
        QVERIFY(!h.raw(key).contains(legacy.mid(1, 4)));
        QVERIFY(hasMarker(key));
        QCOMPARE(await(TestSupport::context().secureStorageService().read(marker(key))), std::optional<QString>(QStringLiteral("1")));
        QCOMPARE(await(protection().decodePreference(key, h.raw(key))), legacy);

        // A second read must open the sealed text and leave it as it is. Sealing again on each
        // read would show here if it gave a different text.
        const QString sealed = h.raw(key);
        QCOMPARE(h.read(key), std::optional<QString>(legacy));
        QCOMPARE(h.raw(key), sealed);
    }

    void plaintextPutBackAfterSealingIsRefused()
    {
        HistoryPrefs h;
        h.putRaw(kMessages, QStringLiteral("[{\"id\":\"1\"}]"));
        // This read does the migration and sets the marker on which the refusals below depend.
        QVERIFY(h.read(kMessages));
        QVERIFY(h.raw(kMessages).startsWith(kSealed));

        // Someone puts an older clear copy back into the file.
        h.putRaw(kMessages, QStringLiteral("[]"));
        QCOMPARE(failureOf([&] { h.read(kMessages); }), QStringLiteral("Bad state: Protected history was replaced with plaintext."));
        // The write is refused too, since replacing the clear copy would hide that the sealed
        // history was swapped. The last check shows that the refused text is still in the file.
        QCOMPARE(failureOf([&] { h.write(kMessages, QStringLiteral("[1]")); }),
                 QStringLiteral("Bad state: Refusing to replace unreadable message history."));
        QCOMPARE(h.raw(kMessages), QStringLiteral("[]"));
    }

    void plaintextThatIsNoListIsLeftAlone_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("writeFailure");
        QTest::newRow("object") << QStringLiteral("{}") << QStringLiteral("Bad state: Refusing to replace unreadable message history.");
        QTest::newRow("number") << QStringLiteral("5") << QStringLiteral("Bad state: Refusing to replace unreadable message history.");
        // This text does not parse at all, so the write fails with the parser's error and not with
        // the refusal. The test compares only the start of the message, as the rest depends on the
        // parser.
        QTest::newRow("not JSON") << QStringLiteral("[1,") << QStringLiteral("FormatException:");
    }
    void plaintextThatIsNoListIsLeftAlone()
    {
        QFETCH(QString, stored);
        QFETCH(QString, writeFailure);
        HistoryPrefs h;
        h.putRaw(kEdits, stored);
        // The read hands the text back as it stands, neither sealing it nor failing. Only a JSON
        // list is migrated, so no marker may appear either.
        QCOMPARE(h.read(kEdits), std::optional<QString>(stored));
        QCOMPARE(h.raw(kEdits), stored);
        QVERIFY(!hasMarker(kEdits));
        QVERIFY(failureOf([&] { h.write(kEdits, QStringLiteral("[]")); }).startsWith(writeFailure));
        QCOMPARE(h.raw(kEdits), stored);
    }

    void writeOverUnreadableSealedValueIsRefused_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("sealed for another key") << 0;
        QTest::newRow("ciphertext flipped") << 1;
        QTest::newRow("not a text") << 2;
    }
    void writeOverUnreadableSealedValueIsRefused()
    {
        QFETCH(int, damage);
        HistoryPrefs h;
        QVERIFY(h.write(kOutbox, QStringLiteral("[1]")));
        PreferenceValue stored;
        // The outbox text is intact, but it was sealed under the outbox key and now stands under
        // the receipts key. Opening it there must fail.
        if (damage == 0) {
            stored = h.raw(kOutbox);
            h.putRaw(kReceipts, stored);
        } else if (damage == 1) {
            QString text = h.raw(kOutbox);
            QByteArray bytes = Bytes::fromBase64(text.mid(kSealed.size()));
            // Flipping the lowest bit keeps the length and the base64 valid, so the text still
            // decodes and the damage is met only on opening the envelope.
            bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 1);
            stored = kSealed + Bytes::toBase64(bytes);
            h.putRaw(kReceipts, stored);
        } else {
            stored = qint64(7);
            h.putRaw(kReceipts, stored);
        }
        // The three kinds of damage fail with different messages, so the test asks only that there
        // is one.
        QVERIFY(!failureOf([&] { h.write(kReceipts, QStringLiteral("[]")); }).isEmpty());
        QVERIFY(h.file->values[member(kReceipts)] == stored);
        QVERIFY(!hasMarker(kReceipts));
    }

    // A save over the text this process wrote last skips opening it; a text
    // changed since, even of the same length, is opened again and refused.
    void writeOverAChangedTextOfTheSameLengthOpensIt()
    {
        HistoryPrefs h;
        // The second write goes over a text this process has just written, which is the case where
        // opening the old text is skipped. The change made below must end that shortcut.
        QVERIFY(h.write(kMessages, QStringLiteral("[1]")));
        QVERIFY(h.write(kMessages, QStringLiteral("[2]")));
        QString text = h.raw(kMessages);
        QByteArray envelope = Bytes::fromBase64(text.mid(kSealed.size()));
        // The envelope keeps its number of bytes, so its base64 keeps its length and a comparison
        // of sizes alone would miss the change.
        envelope[envelope.size() - 1] = char(envelope.at(envelope.size() - 1) ^ 1);
        const QString changed = kSealed + Bytes::toBase64(envelope);
        QCOMPARE(changed.size(), text.size());
        h.putRaw(kMessages, changed);
        QCOMPARE(failureOf([&] { h.write(kMessages, QStringLiteral("[3]")); }),
                 QStringLiteral("The message authentication code is wrong."));
        QCOMPARE(h.raw(kMessages), changed);
    }

    // How a stored value reads for its owner: a value, nothing, or
    // unreadable (damaged in itself); a key or secure store that does not
    // answer fails instead.
    void historyValueTellsDamageFromAnUnavailableKey_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("sealed") << "sealed" << "value";
        QTest::newRow("legacy list") << "legacy" << "value";
        QTest::newRow("nothing") << "none" << "absent";
        QTest::newRow("tag changed") << "tag" << "unreadable";
        QTest::newRow("foreign version") << "version" << "unreadable";
        QTest::newRow("not base64") << "base64" << "unreadable";
        QTest::newRow("too short") << "short" << "unreadable";
        QTest::newRow("not a text") << "number" << "unreadable";
        QTest::newRow("plaintext after sealing") << "plaintext" << "unreadable";
        QTest::newRow("key gone") << "keyless" << "fails";
        QTest::newRow("secure store fails") << "locked" << "fails";
    }
    void historyValueTellsDamageFromAnUnavailableKey()
    {
        QFETCH(QString, stored);
        QFETCH(QString, outcome);
        HistoryPrefs h;
        QVERIFY(h.write(kMessages, QStringLiteral("[1]")));
        const QString sealed = h.raw(kMessages);
        QByteArray envelope = Bytes::fromBase64(sealed.mid(kSealed.size()));
        if (stored == QLatin1String("legacy")) {
            // Uses the receipts key because the write above has already set the marker for
            // messages, where a clear list would be refused.
            h.putRaw(kReceipts, QStringLiteral("[1]"));
        } else if (stored == QLatin1String("none")) {
            h.file->values.erase(member(kMessages));
            await(h.prefs().reload());
        } else if (stored == QLatin1String("tag") || stored == QLatin1String("version")) {
            // XOR with 3 flips the two lowest bits, so the chosen byte is sure to differ. The tag
            // row hits the last byte, the version row the fourth.
            const qsizetype at = stored == QLatin1String("tag") ? envelope.size() - 1 : 3;
            envelope[at] = char(envelope.at(at) ^ 3);
            h.putRaw(kMessages, kSealed + Bytes::toBase64(envelope));
        } else if (stored == QLatin1String("base64")) {
            // Position 40 lies 25 characters past the 15-character prefix, so it falls inside the
            // base64, whose standard alphabet has no '-'. The copy is needed because replace
            // changes the string in place.
            h.putRaw(kMessages, QString(sealed).replace(40, 1, QLatin1Char('-')));
        } else if (stored == QLatin1String("short")) {
            h.putRaw(kMessages, kSealed + Bytes::toBase64(envelope.left(47)));
        } else if (stored == QLatin1String("number")) {
            h.putRaw(kMessages, qint64(7));
        } else if (stored == QLatin1String("plaintext")) {
            // This is the same list that was written above, yet it must read as unreadable: the
            // marker decides, not the content.
            h.putRaw(kMessages, QStringLiteral("[1]"));
        } else if (stored == QLatin1String("keyless")) {
            // The prefix covers the history keys but not the markers, whose names go on with
            // history.sealed. The envelope itself is undamaged, so this has to fail and not be
            // reported as unreadable.
            await(TestSupport::context().secureStorageService().deleteMatchingPrefix(QStringLiteral("oskel_protected_data_v1.history.key.")));
        } else if (stored == QLatin1String("locked")) {
            installHooked(h.secure)->onRead = [](const QString &, std::optional<QString> &) {
                throw StateError(QStringLiteral("The secure store is locked."));
            };
        }
        const QString key = stored == QLatin1String("legacy") ? kReceipts : kMessages;
        // Taken after the damage is in place, so the comparisons below show what the read alone
        // changed.
        const auto before = h.file->values;
        LocalDataProtection::HistoryValue value;
        const QString failure = failureOf([&] { value = await(protection().readHistoryValue(h.prefs(), key)); });
        if (outcome == QLatin1String("fails")) {
            // A failure must not be taken for damage: an owner that discarded the history now
            // would lose data that opens again once the store answers.
            QVERIFY(failure.startsWith(QStringLiteral("Bad state: ")));
            QVERIFY(h.file->values == before);
            return;
        }
        QCOMPARE(failure, QString());
        QCOMPARE(value.unreadable, outcome == QLatin1String("unreadable"));
        QCOMPARE(value.value.has_value(), outcome == QLatin1String("value"));
        if (value.value)
            QCOMPARE(*value.value, QByteArray("[1]"));
        // The legacy list is the one case where a read may change the file, because it is sealed
        // on the way.
        if (stored == QLatin1String("legacy"))
            QVERIFY(h.raw(kReceipts).startsWith(kSealed));
        else
            QVERIFY(h.file->values == before);
    }

    void writeRoundTripsAndReplacesSealedValues()
    {
        HistoryPrefs h;
        QVERIFY(h.write(kMessages, QStringLiteral("[1]")));
        QVERIFY(hasMarker(kMessages));
        // The old value is sealed, so this write has to accept it as readable before it replaces
        // it. The text holds characters outside ASCII to show that they survive the round trip.
        QVERIFY(h.write(kMessages, QStringLiteral("[\"\u00fc\u4e2d\"]")));
        QCOMPARE(h.read(kMessages), std::optional<QString>(QStringLiteral("[\"\u00fc\u4e2d\"]")));
        // A value sealed for one key does not open as another.
        QVERIFY(!failureOf([&] { await(protection().decodePreference(kEdits, h.raw(kMessages))); }).isEmpty());
        // decodePreference takes sealed texts only. Clear lists are let through by the read path,
        // which can check the marker first.
        QCOMPARE(failureOf([&] { await(protection().decodePreference(kMessages, QStringLiteral("[1]"))); }),
                 QStringLiteral("FormatException: Protected history envelope required."));
    }

    void unsavedWriteAnswersFalseAndSetsNoMarker()
    {
        HistoryPrefs h;
        h.file->failWrites = true;
        QVERIFY(!h.write(kMessages, QStringLiteral("[]")));
        // The marker may be set only once the sealed text is saved. If it were set after a failed
        // save, a clear list still in the file would be refused from then on.
        QVERIFY(!hasMarker(kMessages));
        QCOMPARE(h.raw(kMessages), QStringLiteral("<none>"));

        // A legacy list whose migration is not saved is an error on read.
        h.file->failWrites = false;
        h.putRaw(kMessages, QStringLiteral("[]"));
        h.file->failWrites = true;
        // The read fails although the list itself is readable, so the caller does not go on as if
        // the history were sealed. The clear text stays for a later try.
        QCOMPARE(failureOf([&] { h.read(kMessages); }),
                 QStringLiteral("Bad state: Could not commit the migration of message history."));
        QCOMPARE(h.raw(kMessages), QStringLiteral("[]"));
    }

    void onlyHistoryKeysAreSealed()
    {
        HistoryPrefs h;
        QCOMPARE(failureOf([&] { h.write(QStringLiteral("am_chats_v1"), QStringLiteral("[]")); }),
                 QStringLiteral("Invalid argument(s): Unsupported protected history key: am_chats_v1"));
        QCOMPARE(failureOf([&] { await(protection().encodePreference(QStringLiteral("x"), QStringLiteral("[]"))); }),
                 QStringLiteral("Invalid argument(s): Unsupported protected history key: x"));
    }

    void legacyDirectoryOutcomes_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<int>("failures");
        QTest::newRow("no directory") << 0 << 0;
        QTest::newRow("missing directory") << 1 << 0;
        QTest::newRow("directory without file") << 2 << 0;
        QTest::newRow("a file") << 3 << 1;
        QTest::newRow("directory through a link") << 4 << 1;
    }
    void legacyDirectoryOutcomes()
    {
        QFETCH(int, shape);
        QFETCH(int, failures);
        HistoryPrefs h;
        QTemporaryDir box;
        const QString real = QDir(box.path()).filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkpath(real));
        std::optional<QString> directory;
        // Shape 0 leaves the optional empty, which stands for no legacy directory at all.
        if (shape == 1)
            directory = QDir(box.path()).filePath(QStringLiteral("missing"));
        else if (shape == 2)
            directory = real;
        else if (shape == 3) {
            directory = QDir(box.path()).filePath(QStringLiteral("plain"));
            QFile file(*directory);
            // Opening for writing creates an empty file where a directory is expected.
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (shape == 4) {
            directory = QDir(box.path()).filePath(QStringLiteral("link"));
            // The link leads to the same empty directory that gives no failure in shape 2, so the
            // failure counted here comes from the link and not from the contents.
            QVERIFY(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(*directory).constData()) == 0);
        }
        await(protection().migrateLegacyWindowsHistory(directory));
        QCOMPARE(protection().legacyHistoryFailures(), failures);
    }

    void legacyFileIsSealedInPlaceKeyByKey()
    {
        LegacyDirectory legacy;
        QString unopenable;
        {
            // Sealed under a key this device no longer has.
            HistoryPrefs other;
            unopenable = await(protection().encodePreference(kMessages, QStringLiteral("[]")));
        }
        HistoryPrefs h;
        legacy.put(kMessages, unopenable);
        legacy.put(kEdits, QStringLiteral("[{\"e\":1}]"));
        legacy.put(kReceipts, QStringLiteral("{\"not\":\"a list\"}"));
        // A list of strings is a different stored type from a text holding a JSON list, so it
        // cannot be sealed and counts as a failure.
        legacy.put(kOutbox, QStringList{QStringLiteral("a")});
        legacy.put(QStringLiteral("am_security_pin"), QStringLiteral("123456"));
        legacy.put(QStringLiteral("am_theme_v1"), QStringLiteral("[\"untouched\"]"));

        await(protection().migrateLegacyWindowsHistory(legacy.path()));
        // The three are the messages that do not open, the receipts that are no list and the
        // outbox that is no text. Each stays as it was and does not keep the other keys from being
        // sealed.
        QCOMPARE(protection().legacyHistoryFailures(), 3);
        QCOMPARE(legacy.text(kMessages), unopenable);
        QVERIFY(legacy.text(kEdits).startsWith(kSealed));
        QCOMPARE(await(protection().decodePreference(kEdits, legacy.text(kEdits))), QStringLiteral("[{\"e\":1}]"));
        QCOMPARE(legacy.text(kReceipts), QStringLiteral("{\"not\":\"a list\"}"));
        QVERIFY(legacy.get(kOutbox) == std::optional<PreferenceValue>(QStringList{QStringLiteral("a")}));
        const QString pin = legacy.text(QStringLiteral("am_security_pin"));
        // The PIN is sealed in the form for credentials, which has its own check and its own call
        // to open it, both apart from the history calls.
        QVERIFY(LocalDataProtection::isProtectedLegacyCredential(pin));
        QCOMPARE(await(protection().openLegacyCredential(QStringLiteral("am_security_pin"), pin)), QStringLiteral("123456"));
        // This value is a JSON list too, but its key is not a history key, so the migration leaves
        // it clear.
        QCOMPARE(legacy.text(QStringLiteral("am_theme_v1")), QStringLiteral("[\"untouched\"]"));

        // A second run finds everything it can seal already sealed.
        const QString sealedEdits = legacy.text(kEdits);
        await(protection().migrateLegacyWindowsHistory(legacy.path()));
        // Still 3 and not 6, so the count describes the last run and is not added up over runs.
        QCOMPARE(protection().legacyHistoryFailures(), 3);
        QCOMPARE(legacy.text(kEdits), sealedEdits);
        QCOMPARE(legacy.text(QStringLiteral("am_security_pin")), pin);
    }
};

QTEST_GUILESS_MAIN(TstSealedHistory)
#include "tst_sealed_history.moc"
