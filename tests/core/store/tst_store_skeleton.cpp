/*
 * Checks how damaged stored values are moved to a side key, how sealed records are told from plain
 * and damaged ones, and how a store's queued work reacts to suspension and a failed load. Each
 * test runs on a fresh in-memory preferences store and secure store, reached through the shared
 * test context. Values are put straight into the backing map and read back from it, so a test sees
 * what was really written. Hooks and held writes make the stores refuse, fail or wait.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "main/app_context.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "support/secure_store_fixture.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;
using TestSupport::failureOf;

// Lets the data tables use PreferenceValue as a column type for addColumn and QFETCH.
Q_DECLARE_METATYPE(PreferenceValue)

namespace {

LocalDataProtection &protection()
{
    return TestSupport::context().localDataProtection();
}

IntegrityProtectedJsonStore &integrityStore()
{
    return TestSupport::context().integrityProtectedJsonStore();
}

// The backing map holds its keys with this prefix, while the tests and the preferences use the
// bare key, so put and storedIn add it.
const QString kPrefix = Preferences::keyPrefix();

std::optional<PreferenceValue> storedIn(const GatedPreferencesStore &store, const QString &key)
{
    const auto it = store.values.find(kPrefix + key);
    return it == store.values.end() ? std::nullopt : std::optional<PreferenceValue>(it->second);
}

// Rebuilds the side key independently of the code under test: the key, the marker and the first 16
// hex digits of the SHA-256 of the value's bytes. For the bytes "abc" it would end in
// ba7816bf8f01cfea. Equal bytes under one key therefore lead to the same side key.
QString expectedSideKey(const QString &key, const QByteArray &bytes)
{
    return key + QStringLiteral(".set_aside.") + Bytes::sha256Hex(bytes).left(16);
}

} // namespace

class TstStoreSkeleton : public QObject
{
    Q_OBJECT

    std::shared_ptr<GatedPreferencesStore> m_prefs;
    std::optional<SecureStoreFixture> m_secure;

    // Stores a value as an earlier run would have; the facility reads the
    // preferences afresh.
    void put(const QString &key, const PreferenceValue &value)
    {
        m_prefs->values[kPrefix + key] = value;
        await(TestSupport::context().preferences().reload());
    }
    std::optional<PreferenceValue> stored(const QString &key) const { return storedIn(*m_prefs, key); }

private slots:
    // Qt Test calls this before each test function and each data row, so no row sees what another
    // one stored.
    void init()
    {
        m_prefs = GatedPreferencesStore::install();
        m_secure.emplace();
    }
    void cleanup()
    {
        // Taken down in the reverse order of init: the secure store fixture goes while the
        // preferences are still installed.
        m_secure.reset();
        TestSupport::uninstallPreferences();
    }

    void preferenceIsSetAsideVerbatim_data()
    {
        QTest::addColumn<PreferenceValue>("value");
        QTest::addColumn<QByteArray>("bytes");
        // The second column is what gets hashed, not what gets stored: UTF-8 for a text, so U+00E9
        // becomes two bytes, the usual digits for a number and compact JSON for a list.
        QTest::newRow("text") << PreferenceValue(QStringLiteral("{\"c\":\u00e9")) << QByteArray("{\"c\":\xc3\xa9");
        QTest::newRow("integer") << PreferenceValue(qint64(-42)) << QByteArray("-42");
        QTest::newRow("real") << PreferenceValue(2.5) << QByteArray("2.5");
        QTest::newRow("flag") << PreferenceValue(true) << QByteArray("true");
        QTest::newRow("list of texts") << PreferenceValue(QStringList{QStringLiteral("a"), QStringLiteral("\"b\"")})
                                       << QByteArray("[\"a\",\"\\\"b\\\"\"]");
        // 307200 characters of two UTF-8 bytes each, so 614400 bytes go into the digest.
        QTest::newRow("long text, hashed on a worker") << PreferenceValue(QString(300 * 1024, QChar(0xe9)))
                                                       << QByteArray("\xc3\xa9").repeated(300 * 1024);
    }
    void preferenceIsSetAsideVerbatim()
    {
        QFETCH(PreferenceValue, value);
        QFETCH(QByteArray, bytes);
        const QString key = QStringLiteral("am_thing_v1");
        put(key, value);
        const QString side = await(SetAside::preference(TestSupport::context().preferences(), key, value));

        QCOMPARE(side, expectedSideKey(key, bytes));
        QVERIFY(SetAside::isSideKey(side));
        QCOMPARE(SetAside::keyOf(side), key);
        QVERIFY(stored(side) == value); // same value, same type
        QVERIFY(!stored(key));
        QVERIFY(SetAside::hasPreferenceCopies(TestSupport::context().preferences(), key));

        // The same damage again is kept once; the copy is never rewritten.
        put(key, value);
        await(TestSupport::context().preferences().reload());
        // Counted after the value was put back, so only the second call is measured. The key is
        // gone afterwards although the count stands still: removing a key does not count as a
        // write here.
        const int writes = m_prefs->writes;
        QCOMPARE(await(SetAside::preference(TestSupport::context().preferences(), key, value)), side);
        QCOMPARE(m_prefs->writes, writes);
        QVERIFY(!stored(key));
    }

    // A side key that already holds another value (the same bytes in another
    // type) keeps it, and the value stays under its own key.
    void existingSideKeyIsNeverOverwritten()
    {
        const QString key = QStringLiteral("am_thing_v1");
        // The text "7" and the integer 7 have the same bytes and so the same side key, which makes
        // the two values collide.
        const QString side = expectedSideKey(key, "7");
        put(side, QStringLiteral("7"));
        put(key, qint64(7));
        // The side key is returned although nothing was moved, so the answer alone does not tell a
        // caller that the value left its own key.
        QCOMPARE(await(SetAside::preference(TestSupport::context().preferences(), key, qint64(7))), side);
        QVERIFY(stored(side) == PreferenceValue(QStringLiteral("7")));
        QVERIFY(stored(key) == PreferenceValue(qint64(7)));
    }

    void copyThatIsNotSavedLeavesTheValue()
    {
        const QString key = QStringLiteral("am_thing_v1");
        put(key, QStringLiteral("damaged"));
        m_prefs->failWrites = true;
        QCOMPARE(failureOf(SetAside::preference(TestSupport::context().preferences(), key, QStringLiteral("damaged"))),
                 QStringLiteral("Bad state: A damaged stored value could not be set aside."));
        QVERIFY(stored(key) == PreferenceValue(QStringLiteral("damaged")));
        // Only the original is left: the failed attempt put no half-made copy beside it.
        QCOMPARE(m_prefs->values.size(), size_t(1));
    }

    // The sealed histories are sealed by their key; a side copy of one is
    // written raw and its key is not taken for a history key.
    void sideCopiesOfHistoriesStayRaw_data()
    {
        QTest::addColumn<QString>("key");
        for (const char *key : {"am_messages_v1", "am_message_edits_v1", "am_message_receipts_v1", "am_outbox_queue_v1"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void sideCopiesOfHistoriesStayRaw()
    {
        QFETCH(QString, key);
        QVERIFY(LocalDataProtection::isHistoryKey(key));
        const QString damaged = QStringLiteral("oskel-sealed:1:AAAA not an envelope");
        put(key, damaged);
        const QString side = await(SetAside::preference(TestSupport::context().preferences(), key, damaged));
        QVERIFY(!LocalDataProtection::isHistoryKey(side));
        // Read from the backing map and not through the preferences, so a copy that had been
        // sealed on the way would show.
        QVERIFY(stored(side) == PreferenceValue(damaged));
    }

    void secureValueIsSetAside()
    {
        const QString key = QStringLiteral("oskel_thing_v1");
        await(TestSupport::context().secureStorageService().write(key, QStringLiteral("[damaged")));
        const QString side = await(SetAside::secure(TestSupport::context().secureStorageService(), key, QStringLiteral("[damaged")));
        QCOMPARE(side, expectedSideKey(key, "[damaged"));
        QCOMPARE(await(TestSupport::context().secureStorageService().read(side)), std::optional<QString>(QStringLiteral("[damaged")));
        QCOMPARE(await(TestSupport::context().secureStorageService().read(key)), std::nullopt);

        // A store that does not take the copy keeps the value where it was.
        await(TestSupport::context().secureStorageService().write(key, QStringLiteral("other damage")));
        // Installed only after the value was written, because from the next line on the secure
        // store refuses each write.
        auto hooked = installHooked(*m_secure);
        hooked->onWrite = [](const QString &, const QString &) { return false; };
        QCOMPARE(failureOf(SetAside::secure(TestSupport::context().secureStorageService(), key, QStringLiteral("other damage"))),
                 QStringLiteral("Bad state: A damaged stored value could not be set aside."));
        QCOMPARE(await(TestSupport::context().secureStorageService().read(key)), std::optional<QString>(QStringLiteral("other damage")));
    }

    void listsEveryCopy()
    {
        put(QStringLiteral("b_v1"), QStringLiteral("\u00e9t\u00e9"));
        put(QStringLiteral("a_v1"), qint64(12345));
        // Has the marker of a side key but no digest behind it, so the list must leave it out.
        put(QStringLiteral("a_v1.set_aside.not-a-digest"), QStringLiteral("looks like one"));
        await(SetAside::preference(TestSupport::context().preferences(), QStringLiteral("b_v1"), QStringLiteral("\u00e9t\u00e9")));
        await(SetAside::preference(TestSupport::context().preferences(), QStringLiteral("a_v1"), qint64(12345)));
        await(TestSupport::context().secureStorageService().write(QStringLiteral("s_v1"), QStringLiteral("xyz")));
        await(SetAside::secure(TestSupport::context().secureStorageService(), QStringLiteral("s_v1"), QStringLiteral("xyz")));

        const QList<SetAside::Copy> copies = await(SetAside::list(TestSupport::context().preferences(), TestSupport::context().secureStorageService()));
        QStringList seen;
        for (const SetAside::Copy &copy : copies)
            seen << copy.key + QLatin1Char(' ') + copy.setAsideAs + QLatin1Char(' ') + QString::number(copy.bytes);
        // The preference copies come by key, a before b although b was set aside first, and the
        // secure copy follows. The sizes count bytes, not characters: the three letters of b_v1
        // take 2 + 1 + 2 = 5.
        QCOMPARE(seen, (QStringList{QStringLiteral("a_v1 ") + expectedSideKey(QStringLiteral("a_v1"), "12345") + QStringLiteral(" 5"),
                                    QStringLiteral("b_v1 ") + expectedSideKey(QStringLiteral("b_v1"), "\xc3\xa9t\xc3\xa9") + QStringLiteral(" 5"),
                                    QStringLiteral("s_v1 ") + expectedSideKey(QStringLiteral("s_v1"), "xyz") + QStringLiteral(" 3")}));
    }

    void sealedRecordsAreTold_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("outcome");
        QTest::newRow("sealed here") << "sealed" << int(SealedRecordReader::Result::Opened);
        // Text without the sealed form is NotSealed, even when it does not parse. The Damaged rows
        // below all have that form but do not yield a record for this context.
        QTest::newRow("plain JSON") << "plain" << int(SealedRecordReader::Result::NotSealed);
        QTest::newRow("not JSON") << "garbage" << int(SealedRecordReader::Result::NotSealed);
        QTest::newRow("other context") << "other context" << int(SealedRecordReader::Result::Damaged);
        QTest::newRow("tampered") << "tampered" << int(SealedRecordReader::Result::Damaged);
        QTest::newRow("no envelope inside") << "short" << int(SealedRecordReader::Result::Damaged);
        QTest::newRow("sealed text that is no object") << "sealed list" << int(SealedRecordReader::Result::Damaged);
    }
    void sealedRecordsAreTold()
    {
        QFETCH(QString, kind);
        QFETCH(int, outcome);
        const QString context = QStringLiteral("am_thing_v1");
        Json record = Json::object();
        record["a"] = 1;
        QString text;
        if (kind == QLatin1String("sealed") || kind == QLatin1String("tampered")) {
            text = await(integrityStore().seal(record, context));
        } else if (kind == QLatin1String("other context")) {
            text = await(integrityStore().seal(record, QStringLiteral("am_other_v1")));
        } else if (kind == QLatin1String("plain")) {
            text = QStringLiteral("{\"a\":1}");
        } else if (kind == QLatin1String("garbage")) {
            text = QStringLiteral("{\"a\":");
        } else if (kind == QLatin1String("short")) {
            text = QStringLiteral("{\"version\":2,\"sealed\":\"AAAA\"}");
        } else {
            // An envelope of this context around a JSON list.
            const QByteArray envelope = await(protection().seal(QStringLiteral("integrity"), context, "[1]"));
            // Built by hand because seal() takes a record: the envelope is genuine and belongs to
            // this context, so it is the list inside that makes the result Damaged.
            text = QStringLiteral("{\"version\":2,\"sealed\":\"") + Bytes::toBase64(envelope) + QStringLiteral("\"}");
        }
        if (kind == QLatin1String("tampered")) {
            Json value = JsonCodec::decode(text);
            QByteArray envelope = Bytes::fromBase64(JsonCodec::toQString(value["sealed"]));
            // Flips the lowest bit of the last byte. Length, base64 and the JSON around it stay
            // valid, so the change can only be noticed when the envelope is opened.
            envelope[envelope.size() - 1] = char(envelope.at(envelope.size() - 1) ^ 1);
            value["sealed"] = JsonCodec::str(Bytes::toBase64(envelope));
            text = JsonCodec::encodeToString(value);
        }
        const SealedRecordReader::Result result = await(TestSupport::context().sealedRecordReader().open(text, context));
        QCOMPARE(int(result.outcome), outcome);
        if (result.outcome == SealedRecordReader::Result::Opened)
            QCOMPARE(result.record, record);
    }

    // A record whose key cannot be read is not damaged: opening it fails.
    void sealedRecordWithoutAnsweringStoreFails()
    {
        const QString context = QStringLiteral("am_thing_v1");
        // Sealed while the secure store still answers; the hook is installed afterwards.
        const QString text = await(integrityStore().seal(Json::object(), context));
        auto hooked = installHooked(*m_secure);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        QCOMPARE(failureOf(TestSupport::context().sealedRecordReader().open(text, context)), QStringLiteral("Bad state: The secure store does not answer."));
        // Now the store answers but has no key. That is an error as well, not the Damaged outcome.
        hooked->onRead = [](const QString &, std::optional<QString> &value) { value.reset(); };
        QCOMPARE(failureOf(TestSupport::context().sealedRecordReader().open(text, context)), QStringLiteral("Bad state: Protected local key is unavailable."));
    }

    void suspensionMakesQueuedWorkStale()
    {
        StoreSkeleton skeleton(QStringLiteral("things"));
        m_prefs->holdWrites();
        QStringList ran;
        const quint64 before = skeleton.generation();
        auto writing = skeleton.run<void>([&]() -> QCoro::Task<void> {
            co_await TestSupport::context().preferences().setBool(QStringLiteral("k"), true);
            ran << (skeleton.isCurrent(before) ? QStringLiteral("current") : QStringLiteral("stale"));
        });
        auto queued = skeleton.run<void>([&]() -> QCoro::Task<void> {
            ran << (skeleton.isCurrent(before) ? QStringLiteral("current") : QStringLiteral("stale"));
            co_return;
        });
        // The first task has started and hangs in the held write, the second waits behind it.
        // Suspending makes the generation taken earlier out of date at once, but the drain cannot
        // finish before both tasks have.
        auto drained = skeleton.suspendAndDrain();
        QVERIFY(skeleton.isSuspended());
        QVERIFY(!drained.isReady());
        m_prefs->release();
        await(std::move(writing));
        await(std::move(queued));
        await(std::move(drained));
        // Suspension cancels nothing: both tasks still ran to their end. Work has to compare its
        // generation itself, also after a wait, to find out that it is stale.
        QCOMPARE(ran, (QStringList{QStringLiteral("stale"), QStringLiteral("stale")}));
        QVERIFY(skeleton.isIdle());
        skeleton.resume();
        QVERIFY(!skeleton.isSuspended());
    }

    void failedLoadRefusesSaves()
    {
        StoreSkeleton skeleton(QStringLiteral("things"));
        // A new skeleton may write before any load. The call is the check, since an exception
        // leaving it would fail the test.
        skeleton.requireWritable();
        skeleton.loadFailed();
        QVERIFY(!skeleton.mayWrite());
        QVERIFY_THROWS_EXCEPTION(StateError, skeleton.requireWritable());
        skeleton.loadSucceeded();
        skeleton.requireWritable();
    }
};

QTEST_GUILESS_MAIN(TstStoreSkeleton)
#include "tst_store_skeleton.moc"
