#include "core/errors.h"
#include "core/async/completer.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/store/preferences_write_group.h"
#include "support/memory_preferences_store.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;

namespace {

// Counts what reaches the backing store: single writes and batches.
class CountingStore : public MemoryPreferencesStore
{
public:
    int singles = 0;
    QList<int> batches; // the size of each batch

    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        ++singles;
        return MemoryPreferencesStore::setValue(std::move(name), std::move(value));
    }
    QCoro::Task<bool> applyChanges(QList<PreferenceChange> changes) override
    {
        batches.append(int(changes.size()));
        if (failWrites)
            return []() -> QCoro::Task<bool> { co_return false; }();
        // The default makes them one by one: not counted as single writes.
        for (PreferenceChange &change : changes) {
            if (change.value)
                values[change.memberName] = PreferenceValues::fromStored(*change.value);
            else
                values.erase(change.memberName);
        }
        return []() -> QCoro::Task<bool> { co_return true; }();
    }
    std::optional<QString> stored(const QString &key) const
    {
        const auto it = values.find(Preferences::keyPrefix() + key);
        if (it == values.end() || !std::holds_alternative<QString>(it->second))
            return std::nullopt;
        return std::get<QString>(it->second);
    }
};

// A store whose reads take their copy at once and answer when released, and
// whose batches wait to be released: a reload that read before a commit
// landed answers after it, or while it is still on its way.
class SlowStore : public CountingStore
{
public:
    std::optional<Completer<void>> readGate;
    std::optional<Completer<void>> writeGate;

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override
    {
        std::map<QString, PreferenceValue> copy = values;
        if (readGate) {
            SharedFuture<void> open = readGate->future();
            co_await open;
        }
        co_return copy;
    }
    QCoro::Task<bool> applyChanges(QList<PreferenceChange> changes) override
    {
        if (writeGate) {
            SharedFuture<void> open = writeGate->future();
            co_await open;
        }
        co_return co_await CountingStore::applyChanges(std::move(changes));
    }
    static void open(std::optional<Completer<void>> &gate)
    {
        Completer<void> completer = *gate;
        gate.reset();
        completer.complete();
    }
};

const QString kA = QStringLiteral("a");
const QString kB = QStringLiteral("b");
const QString kOther = QStringLiteral("other");

} // namespace

class TstPreferencesWriteGroup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Writes of the group's keys read back at once and reach the store as
    // one batch at the commit; other keys are written as they come.
    void groupIsOneWrite()
    {
        auto store = std::make_shared<CountingStore>();
        store->values[Preferences::keyPrefix() + kB] = QStringLiteral("old b");
        Preferences prefs(store);
        await(prefs.reload());

        prefs.beginWriteGroup({kA, kB});
        QVERIFY(await(prefs.setString(kA, QStringLiteral("first"))));
        QVERIFY(await(prefs.setUtf8(kA, "new a")));
        QVERIFY(await(prefs.remove(kB)));
        QVERIFY(await(prefs.setString(kOther, QStringLiteral("direct"))));
        QCOMPARE(prefs.getString(kA), QStringLiteral("new a"));
        QVERIFY(!prefs.containsKey(kB));
        QCOMPARE(store->stored(kOther), QStringLiteral("direct"));
        QCOMPARE(store->stored(kA), std::nullopt);
        QCOMPARE(store->stored(kB), QStringLiteral("old b"));

        // A reload and a release while held keep what the group made.
        await(prefs.reload());
        prefs.releaseCached(kA);
        QCOMPARE(prefs.getUtf8(kA), QByteArray("new a"));
        QVERIFY(!prefs.containsKey(kB));
        QVERIFY(prefs.hasHeldWrites());

        QVERIFY(await(prefs.commitWriteGroup()));
        QCOMPARE(store->batches, QList<int>{2});
        QCOMPARE(store->singles, 1);
        QCOMPARE(store->stored(kA), QStringLiteral("new a"));
        QVERIFY(!store->values.contains(Preferences::keyPrefix() + kB));
        QVERIFY(!prefs.hasHeldWrites());

        // Closed: the next write goes straight to the store.
        QVERIFY(await(prefs.setString(kA, QStringLiteral("later"))));
        QCOMPARE(store->stored(kA), QStringLiteral("later"));
        QCOMPARE(store->batches.size(), 1);
    }

    // A reload that read the store before the group's commit landed keeps
    // the group's values, whether the commit is still on its way when the
    // read answers or has landed by then.
    void reloadReadBeforeTheCommitKeepsItsValues_data()
    {
        QTest::addColumn<bool>("commitLandsFirst");
        QTest::newRow("commit still on its way") << false;
        QTest::newRow("commit landed") << true;
    }
    void reloadReadBeforeTheCommitKeepsItsValues()
    {
        QFETCH(bool, commitLandsFirst);
        auto store = std::make_shared<SlowStore>();
        store->values[Preferences::keyPrefix() + kA] = QStringLiteral("old");
        Preferences prefs(store);
        await(prefs.reload());

        prefs.beginWriteGroup({kA});
        QVERIFY(await(prefs.setString(kA, QStringLiteral("new"))));
        store->readGate.emplace();
        store->writeGate.emplace();
        QCoro::Task<void> reload = prefs.reload();
        QCoro::Task<bool> commit = prefs.commitWriteGroup();
        if (commitLandsFirst) {
            SlowStore::open(store->writeGate);
            QVERIFY(await(std::move(commit)));
            SlowStore::open(store->readGate);
            await(std::move(reload));
            QCOMPARE(prefs.getString(kA), QStringLiteral("new"));
        } else {
            SlowStore::open(store->readGate);
            await(std::move(reload));
            QCOMPARE(prefs.getString(kA), QStringLiteral("new"));
            SlowStore::open(store->writeGate);
            QVERIFY(await(std::move(commit)));
        }
        QCOMPARE(prefs.getString(kA), QStringLiteral("new"));
        QCOMPARE(store->stored(kA), QStringLiteral("new"));
    }

    // A commit that is not stored keeps its changes held: they still read
    // back and go with the next write, so nothing a store was told is lost.
    void failedCommitIsWrittenWithTheNext_data()
    {
        QTest::addColumn<bool>("nextIsGroup");
        QTest::newRow("next write") << false;
        QTest::newRow("next group") << true;
    }
    void failedCommitIsWrittenWithTheNext()
    {
        QFETCH(bool, nextIsGroup);
        auto store = std::make_shared<CountingStore>();
        Preferences prefs(store);
        await(prefs.reload());

        prefs.beginWriteGroup({kA, kB});
        QVERIFY(await(prefs.setString(kA, QStringLiteral("page 1"))));
        store->failWrites = true;
        QVERIFY(!await(prefs.commitWriteGroup()));
        QCOMPARE(prefs.getString(kA), QStringLiteral("page 1"));
        QVERIFY(prefs.hasHeldWrites());
        store->failWrites = false;

        if (nextIsGroup) {
            prefs.beginWriteGroup({kA, kB});
            QVERIFY(await(prefs.setString(kB, QStringLiteral("page 2"))));
            QVERIFY(await(prefs.commitWriteGroup()));
            QCOMPARE(store->stored(kB), QStringLiteral("page 2"));
        } else {
            QVERIFY(await(prefs.setString(kOther, QStringLiteral("x"))));
            QCOMPARE(store->stored(kOther), QStringLiteral("x"));
        }
        QCOMPARE(store->stored(kA), QStringLiteral("page 1"));
        QVERIFY(!prefs.hasHeldWrites());
    }

    // The runner commits also when a save failed, and reports the save's
    // failure first, a commit's failure otherwise.
    void runnerCommitsOnce_data()
    {
        QTest::addColumn<bool>("saveFails");
        QTest::addColumn<bool>("commitFails");
        QTest::addColumn<QString>("failure");
        QTest::newRow("both saved") << false << false << QString();
        QTest::newRow("save failed") << true << false << QStringLiteral("Bad state: save failed");
        QTest::newRow("commit failed") << false << true << QStringLiteral("Bad state: Could not save messages.");
        QTest::newRow("both failed") << true << true << QStringLiteral("Bad state: save failed");
    }
    void runnerCommitsOnce()
    {
        QFETCH(bool, saveFails);
        QFETCH(bool, commitFails);
        QFETCH(QString, failure);
        auto store = std::make_shared<CountingStore>();
        Preferences prefs(store);
        await(prefs.reload());
        store->failWrites = commitFails;
        Preferences *p = &prefs;
        const QString error = TestSupport::failureOf([&] {
            await(PreferencesWriteGroup::run(prefs, {kA, kB}, [p, saveFails]() -> QCoro::Task<void> {
                co_await p->setString(kA, QStringLiteral("1"));
                if (saveFails)
                    throw StateError(QStringLiteral("save failed"));
                co_await p->setString(kB, QStringLiteral("2"));
            }));
        });
        QCOMPARE(error, failure);
        QCOMPARE(store->batches.size(), 1);
        QCOMPARE(store->stored(kA), commitFails ? std::nullopt : std::optional<QString>(QStringLiteral("1")));
        // The group is closed either way.
        store->failWrites = false;
        QVERIFY(await(prefs.setString(kOther, QStringLiteral("x"))));
        QCOMPARE(store->stored(kOther), QStringLiteral("x"));
        QCOMPARE(store->singles, commitFails ? 0 : 1);
    }

    // The file store takes a batch as one write of the file.
    void fileStoreWritesABatchOnce()
    {
        QTemporaryDir dir;
        const QString file = QDir(dir.path()).filePath(QStringLiteral("shared_preferences.json"));
        auto store = std::make_shared<OskelNonRoamingPreferencesStore>(file);
        int commits = 0;
        store->setBeforeCommitHookForTests([&commits]() -> QCoro::Task<void> {
            ++commits;
            co_return;
        });
        Preferences prefs(store);
        await(prefs.reload());
        QVERIFY(await(prefs.setString(kB, QStringLiteral("old"))));
        QCOMPARE(commits, 1);

        prefs.beginWriteGroup({kA, kB, kOther});
        QVERIFY(await(prefs.setUtf8(kA, QByteArray(300 * 1024, 'h'))));
        QVERIFY(await(prefs.remove(kB)));
        QVERIFY(await(prefs.setInt(kOther, 7)));
        QCOMPARE(commits, 1);
        QVERIFY(await(prefs.commitWriteGroup()));
        QCOMPARE(commits, 2);

        const std::map<QString, PreferenceValue> stored =
            await(OskelNonRoamingPreferencesStore(file).getAllWithParameters(Preferences::keyPrefix()));
        QCOMPARE(stored.size(), size_t(2));
        QCOMPARE(std::get<QString>(stored.at(Preferences::keyPrefix() + kA)).size(), 300 * 1024);
        QCOMPARE(std::get<qint64>(stored.at(Preferences::keyPrefix() + kOther)), 7);
    }
};

QTEST_GUILESS_MAIN(TstPreferencesWriteGroup)
#include "tst_preferences_write_group.moc"
