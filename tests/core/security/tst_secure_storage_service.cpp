/*
 * Runs the secure storage service against a test store and checks single reads and writes, deletes
 * by prefix or by exception, and replacement of the whole content. Tests fill the store through
 * the service, make one bulk call and compare what readAll then returns. Where the order of steps
 * or a failure matters, a hooked store is installed after the filling, so it records or breaks
 * only the calls under test. Expected key lists follow QMap order, in which capital letters come
 * before small ones.
 */
#include "core/errors.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

using Entries = QMap<QString, QString>;
using KeySet = QSet<QString>;

// The keys are near misses of one another: secretive shares the start but lacks the underscore,
// and one key differs only in its capital O. In QMap order they are Oskel_chat_secret_c,
// am_security_pin, then oskel_chat_secret_a, oskel_chat_secret_b and oskel_chat_secretive.
Entries seed()
{
    return {{QStringLiteral("oskel_chat_secret_a"), QStringLiteral("1")},
            {QStringLiteral("oskel_chat_secret_b"), QStringLiteral("2")},
            {QStringLiteral("oskel_chat_secretive"), QStringLiteral("3")},
            {QStringLiteral("Oskel_chat_secret_c"), QStringLiteral("4")},
            {QStringLiteral("am_security_pin"), QStringLiteral("5")}};
}

// Waits for each write before starting the next, so all entries are stored on return. A store must
// be installed before the call.
void write(const Entries &entries)
{
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        await(TestSupport::context().secureStorageService().write(it.key(), it.value()));
}

} // namespace

class TstSecureStorageService : public QObject
{
    Q_OBJECT

private slots:
    void absentIsNotEmpty()
    {
        SecureStoreFixture fixture;
        QCOMPARE(await(TestSupport::context().secureStorageService().read(QStringLiteral("oskel_never"))), std::nullopt);
        QVERIFY(!await(TestSupport::context().secureStorageService().containsKey(QStringLiteral("oskel_never"))));
        // An empty value is still an entry: read gives an optional that holds an empty string, and
        // containsKey is true. An absent key gives no value at all.
        await(TestSupport::context().secureStorageService().write(QStringLiteral("oskel_empty"), QString()));
        QCOMPARE(await(TestSupport::context().secureStorageService().read(QStringLiteral("oskel_empty"))), std::optional<QString>(QString()));
        QVERIFY(await(TestSupport::context().secureStorageService().containsKey(QStringLiteral("oskel_empty"))));
        await(TestSupport::context().secureStorageService().deleteKey(QStringLiteral("oskel_empty")));
        // Deleting a key that is already gone is not an error.
        await(TestSupport::context().secureStorageService().deleteKey(QStringLiteral("oskel_empty")));
        QVERIFY(await(TestSupport::context().secureStorageService().readAll()).isEmpty());
    }

    void deleteMatchingPrefix_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("left");
        const QStringList all = seed().keys();
        // A prefix that is blank after trimming deletes nothing. Taken literally, the empty one
        // would match each key and clear the store.
        QTest::newRow("blank") << "   " << all;
        QTest::newRow("empty") << "" << all;
        QTest::newRow("trimmed, case-sensitive")
            << " oskel_chat_secret_\t" << QStringList({"Oskel_chat_secret_c", "am_security_pin", "oskel_chat_secretive"});
        // Without the final underscore the prefix also matches secretive, so three keys go instead
        // of two.
        QTest::newRow("wider") << "oskel_chat_secret" << QStringList({"Oskel_chat_secret_c", "am_security_pin"});
        QTest::newRow("no match") << "oskel_x" << all;
    }
    void deleteMatchingPrefix()
    {
        QFETCH(QString, prefix);
        QFETCH(QStringList, left);
        SecureStoreFixture fixture;
        write(seed());
        await(TestSupport::context().secureStorageService().deleteMatchingPrefix(prefix));
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()).keys(), left);
    }

    void prefixDeleteRunsEveryDeleteAndReportsTheFirstFailure()
    {
        SecureStoreFixture fixture;
        write(seed());
        // Installed after the filling, so that removes holds only the deletes of the call below.
        auto hooked = installHooked(fixture);
        // Two of the three matching deletes fail with different messages, which lets the test see
        // which of them is reported.
        hooked->onRemove = [](const QString &key) {
            if (key == QLatin1String("oskel_chat_secret_a"))
                throw StateError(QStringLiteral("first failure"));
            if (key == QLatin1String("oskel_chat_secret_b"))
                throw StateError(QStringLiteral("second failure"));
        };
        try {
            await(TestSupport::context().secureStorageService().deleteMatchingPrefix(QStringLiteral("oskel_chat_secret")));
            QFAIL("the failure was lost");
        } catch (const StateError &e) {
            QCOMPARE(e.message(), QStringLiteral("first failure"));
        }
        // All three deletes were tried, the failing ones included. Only secretive is really gone,
        // so four of the five entries are left.
        QCOMPARE(hooked->removes.size(), 3);
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()).keys(),
                 QStringList({"Oskel_chat_secret_c", "am_security_pin", "oskel_chat_secret_a", "oskel_chat_secret_b"}));
    }

    void concurrentChangesAreNotLost()
    {
        SecureStoreFixture fixture;
        Entries many;
        for (int i = 0; i < 40; ++i)
            many.insert(QStringLiteral("oskel_media_%1").arg(i), QString::number(i));
        write(many);
        // Writes and a prefix delete interleave; every change lands.
        auto a = TestSupport::context().secureStorageService().deleteMatchingPrefix(QStringLiteral("oskel_media_"));
        auto b = TestSupport::context().secureStorageService().write(QStringLiteral("oskel_keep"), QStringLiteral("k"));
        await(std::move(a));
        await(std::move(b));
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()), Entries({{QStringLiteral("oskel_keep"), QStringLiteral("k")}}));
    }

    void deleteAllExcept()
    {
        SecureStoreFixture fixture;
        write(seed());
        // A key to keep that is not in the store is neither created nor treated as an error.
        await(TestSupport::context().secureStorageService().deleteAllExcept({QStringLiteral("am_security_pin"), QStringLiteral("oskel_missing")}));
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()).keys(), QStringList(QStringLiteral("am_security_pin")));
        // With no exceptions given, everything is deleted.
        await(TestSupport::context().secureStorageService().deleteAllExcept({}));
        QVERIFY(await(TestSupport::context().secureStorageService().readAll()).isEmpty());
    }

    void replaceAll_data()
    {
        QTest::addColumn<Entries>("values");
        QTest::addColumn<KeySet>("preserved");
        QTest::addColumn<Entries>("expected");
        QTest::addColumn<QStringList>("written");
        QTest::newRow("nothing empties the store") << Entries() << KeySet() << Entries() << QStringList();
        // The store starts with a=1 and b=2. Here a already has its value and is skipped, b is
        // changed and c is new, so only b and c are written.
        QTest::newRow("equal values are not rewritten")
            << Entries({{"a", "1"}, {"b", "changed"}, {"c", "3"}}) << KeySet()
            << Entries({{"a", "1"}, {"b", "changed"}, {"c", "3"}}) << QStringList({"b", "c"});
        // The stored j wins over the value passed in. Nothing is written, as a is equal already,
        // while b is removed because it is neither passed nor preserved.
        QTest::newRow("preserved key keeps its value")
            << Entries({{"journal", "from backup"}, {"a", "1"}}) << KeySet({"journal"})
            << Entries({{"a", "1"}, {"journal", "j"}}) << QStringList();
        // Preserving covers absence as well: the value passed for history is ignored, and no entry
        // is made for it.
        QTest::newRow("preserved absent key stays absent")
            << Entries({{"history", "from backup"}}) << KeySet({"history"}) << Entries() << QStringList();
    }
    void replaceAll()
    {
        QFETCH(Entries, values);
        QFETCH(KeySet, preserved);
        QFETCH(Entries, expected);
        QFETCH(QStringList, written);
        SecureStoreFixture fixture;
        Entries start = {{"a", "1"}, {"b", "2"}};
        // Only the row that preserves the journal starts with one; history is left out so that its
        // row tests an absent key.
        if (preserved.contains(QStringLiteral("journal")))
            start.insert(QStringLiteral("journal"), QStringLiteral("j"));
        write(start);
        auto hooked = installHooked(fixture);
        await(TestSupport::context().secureStorageService().replaceAll(values, preserved));
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()), expected);
        // The writes are compared in order too, and the hook was installed after the filling, so
        // the starting entries are not among them.
        QCOMPARE(hooked->writes, written);
    }

    void replaceAllStopsAtTheFirstFailure()
    {
        SecureStoreFixture fixture;
        write({{"a", "1"}, {"z", "26"}});
        auto hooked = installHooked(fixture);
        // Returning true lets a write go through, as b shows below; c is the first to fail.
        hooked->onWrite = [](const QString &key, const QString &) -> bool {
            if (key == QLatin1String("c"))
                throw StateError(QStringLiteral("store failed"));
            return true;
        };
        // Neither a nor z is among the new values, yet both are still there afterwards. Old
        // entries are therefore removed only after the writes have succeeded, and a failed write
        // costs none of them.
        QVERIFY_THROWS_EXCEPTION(StateError, await(TestSupport::context().secureStorageService().replaceAll({{"b", "2"}, {"c", "3"}, {"d", "4"}}, {})));
        // Handled before the failure stays changed; nothing after it ran.
        QCOMPARE(await(TestSupport::context().secureStorageService().readAll()), Entries({{"a", "1"}, {"b", "2"}, {"z", "26"}}));
    }

    void withoutAStoreNothingRuns()
    {
        // With no store installed a read must throw. An empty answer would look the same as an
        // absent key.
        TestSupport::uninstallSecureStore();
        QVERIFY_THROWS_EXCEPTION(StateError, await(TestSupport::context().secureStorageService().read(QStringLiteral("oskel_a"))));
    }
};

QTEST_GUILESS_MAIN(TstSecureStorageService)
#include "tst_secure_storage_service.moc"
