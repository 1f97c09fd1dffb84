/*
 * Runs the undo send, readability and read receipts switches and the chat category list against a
 * gated preferences store held in memory. For each test, and each data row, init() installs an
 * empty store and a new context; the test then awaits init() of the stores it uses before touching
 * them. Results are checked both in what a store publishes and in what reached m_store, by value
 * and by number of writes. restart() keeps m_store but replaces the context, so whatever is still
 * there afterwards was really saved. The three switches go through the same test bodies by way of
 * QueuedSwitch.
 */
#include "core/errors.h"
#include "main/app_context.h"
#include "state/chat_category_store.h"
#include "state/chat_readability_store.h"
#include "state/read_receipts_store.h"
#include "state/undo_send_store.h"
#include "core/store/set_aside.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;
using TestSupport::failureOf;

// Needed for the data column and the QFETCH of this type in damagedValuesAreSetAside.
Q_DECLARE_METATYPE(PreferenceValue)

namespace {

// Like the three accessors below, this asks the current context on each call. A reference kept
// across restart() would belong to the context before it.
ChatReadabilityStore &readability()
{
    return TestSupport::context().chatReadabilityStore();
}

UndoSendStore &undoSend()
{
    return TestSupport::context().undoSendStore();
}

ReadReceiptsStore &readReceipts()
{
    return TestSupport::context().readReceiptsStore();
}

ChatCategoryStore &categoryStore()
{
    return TestSupport::context().chatCategoryStore();
}

// Keys in m_store->values carry this prefix, while the stores' own key functions and writesOf() go
// without it. stored() and put() add it.
const QString kPrefix = Preferences::keyPrefix();

// The switches whose writes are queued and checked share one behaviour.
// Each call reaches the switch of the context current then.
struct QueuedSwitch
{
    QString key;
    // The exact text failureOf() gives when the write fails, with its "Bad state: " lead.
    QString failure;
    std::function<ValueNotifier<bool> &()> notifier;
    std::function<QCoro::Task<void>()> init;
    std::function<QCoro::Task<void>(bool)> setEnabled;
    std::function<QCoro::Task<void>()> suspendAndDrain; // null: the switch is never suspended
};

QueuedSwitch undoSendSwitch()
{
    // The notifier lambda has to spell out its return type: a lambda without one deduces a plain
    // value and would drop the reference.
    return {UndoSendStore::preferenceKey(), QStringLiteral("Bad state: Could not save Undo Send."),
            []() -> ValueNotifier<bool> & { return undoSend().enabledNotifier(); }, [] { return undoSend().init(); },
            [](bool on) { return undoSend().setEnabled(on); }, [] { return undoSend().suspendAndDrain(); }};
}

QueuedSwitch readabilitySwitch()
{
    return {ChatReadabilityStore::preferenceKey(), QStringLiteral("Bad state: Could not save readability preference."),
            []() -> ValueNotifier<bool> & { return readability().enabledNotifier(); },
            [] { return readability().init(); }, [](bool on) { return readability().setEnabled(on); },
            [] { return readability().suspendAndDrain(); }};
}

QueuedSwitch readReceiptsSwitch()
{
    // The last member is null, so read receipts have no row in queuedSwitchSuspends_data().
    return {ReadReceiptsStore::preferenceKey(), QStringLiteral("Bad state: Could not save read receipts preference."),
            []() -> ValueNotifier<bool> & { return readReceipts().sendReadReceiptsNotifier(); },
            [] { return readReceipts().init(); }, [](bool on) { return readReceipts().setSendReadReceipts(on); },
            nullptr};
}

// The data tables carry this number, which spares QueuedSwitch a metatype. The numbers must agree
// with the rows: 0 is undo send, 1 readability, anything else read receipts.
QueuedSwitch switchNumber(int which)
{
    return which == 0 ? undoSendSwitch() : which == 1 ? readabilitySwitch() : readReceiptsSwitch();
}

// A stored list equal to these four names in this order is emptied at load unless the customised
// flag is true. The order counts, see the reordered row in loadsCategories_data().
const QStringList kLegacy = {QStringLiteral("Personal"), QStringLiteral("Work"), QStringLiteral("Family"),
                             QStringLiteral("Important")};

} // namespace

class TstChatSwitches : public QObject
{
    Q_OBJECT

    std::shared_ptr<GatedPreferencesStore> m_store;

    // Reads the backing map directly, so it shows what was written and not what the preferences
    // have loaded. An absent key gives nullopt, which the tests keep apart from a stored false.
    std::optional<PreferenceValue> stored(const QString &key) const
    {
        const auto it = m_store->values.find(kPrefix + key);
        return it == m_store->values.end() ? std::nullopt : std::optional<PreferenceValue>(it->second);
    }
    // Stores a value as an earlier run would have; the start-up reads the
    // preferences afresh.
    void put(const QString &key, PreferenceValue value)
    {
        // Going straight into the map leaves the write count alone: loadsCategories() expects 0
        // writes after a clean list was put here.
        m_store->values[kPrefix + key] = std::move(value);
        await(TestSupport::context().preferences().reload());
    }
    int writesOf(const QString &key) const { return m_store->writesOf(key); }
    // A fresh process over what is stored now.
    void restart()
    {
        // The same m_store goes back in, so its values outlive the context. No store is loaded
        // here: a test has to await init() again for each one it goes on to use.
        TestSupport::installPreferences(m_store);
        await(TestSupport::context().preferences().reload());
        TestSupport::resetContext();
    }

private slots:
    void init()
    {
        // A new object for each test and data row, so values, write counts and the hold and
        // failure settings never carry over.
        m_store = std::make_shared<GatedPreferencesStore>();
        restart();
    }
    void cleanup()
    {
        // Events still queued by the test run while its store is installed, not after it has been
        // taken out.
        TestSupport::drainEvents();
        TestSupport::uninstallPreferences();
    }

    void firstStart()
    {
        await(categoryStore().init());
        await(undoSend().init());
        await(readability().init());
        await(readReceipts().init());
        QVERIFY(categoryStore().categories().isEmpty());
        // A first start records that the list is not customised but writes no list.
        QVERIFY(stored(ChatCategoryStore::customizedKey()) == PreferenceValue(false));
        QVERIFY(!stored(ChatCategoryStore::listKey()));
        QVERIFY(!undoSend().enabled());
        QVERIFY(!readability().enabled());
        QVERIFY(!readReceipts().sendReadReceipts());
    }

    void loadsCategories_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<int>("flag"); // -1: not stored, 0: false, 1: true
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("listRewritten");
        QTest::addColumn<bool>("flagWrittenFalse");

        // Traced through the cleaning: " Friends " is trimmed, "Uncategorized" is reserved and
        // dropped, the blank name goes, "Clients" stays, the second "Friends" repeats the trimmed
        // first, and "friends" stays because case counts. Six names become three.
        const QStringList dirty = {QStringLiteral(" Friends "), QStringLiteral("Uncategorized"), QStringLiteral("  "),
                                   QStringLiteral("Clients"), QStringLiteral("Friends"), QStringLiteral("friends")};
        const QStringList clean = {QStringLiteral("Friends"), QStringLiteral("Clients"), QStringLiteral("friends")};
        QTest::newRow("legacy seed, no flag") << kLegacy << -1 << QStringList() << true << true;
        // The flag is written only where it is missing, so a stored false is not written a second
        // time.
        QTest::newRow("legacy seed, flag false") << kLegacy << 0 << QStringList() << true << false;
        QTest::newRow("legacy seed, customised") << kLegacy << 1 << kLegacy << false << false;
        // Cleaning comes before the comparison with the legacy names: " Work" is trimmed to a
        // duplicate and dropped, the four names are left, and they are then emptied like the plain
        // seed.
        QTest::newRow("legacy seed after cleaning") << (QStringList(kLegacy) << QStringLiteral(" Work")) << -1 << QStringList() << true << true;
        // The same names in another order count as the user's own list and stay, though the
        // missing flag is still written as false.
        QTest::newRow("legacy names reordered") << QStringList{kLegacy[1], kLegacy[0], kLegacy[2], kLegacy[3]} << -1
                                                << QStringList{kLegacy[1], kLegacy[0], kLegacy[2], kLegacy[3]} << false << true;
        QTest::newRow("cleaned and written back") << dirty << 1 << clean << true << false;
        QTest::newRow("clean list") << clean << 0 << clean << false << false;
    }
    void loadsCategories()
    {
        QFETCH(QStringList, list);
        QFETCH(int, flag);
        QFETCH(QStringList, expected);
        QFETCH(bool, listRewritten);
        QFETCH(bool, flagWrittenFalse);
        put(ChatCategoryStore::listKey(), list);
        // With -1 the key stays absent, which is a different case from a stored false.
        if (flag >= 0)
            put(ChatCategoryStore::customizedKey(), flag == 1);
        await(categoryStore().init());
        QCOMPARE(categoryStore().categories(), expected);
        // The count is checked besides the content, since writing back an unchanged list would
        // pass the comparison below.
        QCOMPARE(writesOf(ChatCategoryStore::listKey()), listRewritten ? 1 : 0);
        QVERIFY(stored(ChatCategoryStore::listKey()) == PreferenceValue(listRewritten ? expected : list));
        QCOMPARE(writesOf(ChatCategoryStore::customizedKey()), flagWrittenFalse ? 1 : 0);
        if (flagWrittenFalse)
            QVERIFY(stored(ChatCategoryStore::customizedKey()) == PreferenceValue(false));
    }

    void editsCategories()
    {
        put(ChatCategoryStore::customizedKey(), true); // ignored when no list is stored
        await(categoryStore().init());
        QVERIFY(stored(ChatCategoryStore::customizedKey()) == PreferenceValue(false));

        QStringList published;
        const int listener = categoryStore().categoriesNotifier().addListener(
            [&] { published = categoryStore().categoriesNotifier().value(); });
        // A blank name and the reserved one are passed over without an error and without a write.
        await(categoryStore().addCategory(QStringLiteral("  ")));
        await(categoryStore().addCategory(QStringLiteral("Uncategorized")));
        QCOMPARE(writesOf(ChatCategoryStore::listKey()), 0);
        await(categoryStore().addCategory(QStringLiteral(" Work ")));
        await(categoryStore().addCategory(QStringLiteral("Home")));
        QCOMPARE(published, (QStringList{QStringLiteral("Work"), QStringLiteral("Home")}));
        await(categoryStore().removeCategory(QStringLiteral("Absent")));
        // Two adds and one removal make three: removing a name that is not in the list writes too.
        QCOMPARE(writesOf(ChatCategoryStore::listKey()), 3);

        // The user recreates the legacy four names: they stay after a restart.
        await(categoryStore().setCategories(QStringList(kLegacy) << QStringLiteral("Family")));
        // "Family" was given twice above and "Work" is added again here; neither repeat shows in
        // the published list.
        await(categoryStore().addCategory(QStringLiteral("Work")));
        QCOMPARE(published, kLegacy);
        // The listener holds a reference to the local list and sits on the notifier of the context
        // that restart() is about to replace, so it is removed first.
        categoryStore().categoriesNotifier().removeListener(listener);
        // This flag is what makes the next load keep a list that equals the legacy seed.
        QVERIFY(stored(ChatCategoryStore::customizedKey()) == PreferenceValue(true));
        restart();
        await(categoryStore().init());
        QCOMPARE(categoryStore().categories(), kLegacy);
        // The name is trimmed for removal as well: " Work" takes out "Work", leaving entries 0, 2
        // and 3.
        await(categoryStore().removeCategory(QStringLiteral(" Work")));
        restart();
        await(categoryStore().init());
        QCOMPARE(categoryStore().categories(), (QStringList{kLegacy[0], kLegacy[2], kLegacy[3]}));
    }

    void readReceiptsPublishOnceSaved()
    {
        await(readReceipts().init());
        int notified = 0;
        const int listener = readReceipts().sendReadReceiptsNotifier().addListener([&] { ++notified; });
        // From here writes stay pending until release(), which gives the test a moment between the
        // call and the save.
        m_store->hold();
        auto set = readReceipts().setSendReadReceipts(true);
        // Lets the task run as far as it can, so the check below sees a write that is under way
        // and not a task that has yet to start.
        TestSupport::drainEvents();
        QVERIFY(!readReceipts().sendReadReceipts()); // not before it is on disk
        m_store->release();
        // Awaited only after release(); before it the task would be waiting for the held write.
        await(std::move(set));
        readReceipts().sendReadReceiptsNotifier().removeListener(listener);
        QCOMPARE(notified, 1);
        QVERIFY(readReceipts().sendReadReceipts());
    }

    // Row source for the two tests below. QtTest does not run it as a test itself, because its
    // name ends in "_data".
    void queuedSwitches_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("undo send") << 0;
        QTest::newRow("readability") << 1;
        QTest::newRow("read receipts") << 2;
    }

    void queuedSwitchPersists_data() { queuedSwitches_data(); }
    void queuedSwitchPersists()
    {
        QFETCH(int, which);
        const QueuedSwitch s = switchNumber(which);
        await(s.init());
        await(s.setEnabled(true));
        QVERIFY(s.notifier().value());
        QVERIFY(stored(s.key) == PreferenceValue(true));
        // The functions in s look up the current context, so s can still be used after this.
        restart();
        await(s.init());
        QVERIFY(s.notifier().value());
    }

    void queuedSwitchReportsFailedWrite_data() { queuedSwitches_data(); }
    void queuedSwitchReportsFailedWrite()
    {
        QFETCH(int, which);
        const QueuedSwitch s = switchNumber(which);
        await(s.init());
        m_store->failWrites = true;
        // A failed write reaches the caller as an error, and the switch neither publishes the new
        // value nor leaves a key behind.
        QCOMPARE(failureOf(s.setEnabled(true)), s.failure);
        QVERIFY(!s.notifier().value());
        QVERIFY(!stored(s.key));
        // One failure must not block the queue: the same change goes through once writes work
        // again.
        m_store->failWrites = false;
        await(s.setEnabled(true));
        QVERIFY(s.notifier().value());
    }

    void queuedSwitchSuspends_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("undo send") << 0;
        QTest::newRow("readability") << 1;
    }
    void queuedSwitchSuspends()
    {
        QFETCH(int, which);
        const QueuedSwitch s = switchNumber(which);
        await(s.init());
        m_store->hold();
        // One write is on its way to disk, one waits behind it; then the
        // stored data is about to be replaced.
        auto writing = s.setEnabled(true);
        auto waiting = s.setEnabled(true);
        auto drained = s.suspendAndDrain();
        // This returns while writes are still held, so the call is dropped at once and does not
        // join the queue.
        QCOMPARE(failureOf(s.setEnabled(true)), QString()); // ignored while suspended
        // Has to come before the three awaits, as the first write can finish only after it.
        m_store->release();
        await(std::move(writing));
        await(std::move(waiting));
        await(std::move(drained));
        // Only the write already on its way went out. The waiting one was dropped by the
        // suspension, and its task still ends without an error.
        QCOMPARE(writesOf(s.key), 1);
        // The write that finished during the suspension stored true but is not published, as the
        // data is about to be replaced.
        QVERIFY(!s.notifier().value());

        // The data is replaced meanwhile; the next load resumes the switch.
        put(s.key, true);
        // init() does two things here: it reads the replaced value and lifts the suspension, so
        // the change after it is taken.
        await(s.init());
        QVERIFY(s.notifier().value());
        await(s.setEnabled(false));
        QVERIFY(stored(s.key) == PreferenceValue(false));
        QVERIFY(!s.notifier().value());
    }

    // A stored value of the wrong type is kept aside and reads as unset.
    void damagedValuesAreSetAside_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<PreferenceValue>("value");
        // The values in these rows look convertible, such as the text "true" or the number 1, yet
        // none of them is converted.
        QTest::newRow("undo send as text") << UndoSendStore::preferenceKey() << PreferenceValue(QStringLiteral("true"));
        QTest::newRow("read receipts as integer") << ReadReceiptsStore::preferenceKey() << PreferenceValue(qint64(1));
        QTest::newRow("category list as text") << ChatCategoryStore::listKey() << PreferenceValue(QStringLiteral("[\"Work\"]"));
        QTest::newRow("customised flag as text") << ChatCategoryStore::customizedKey() << PreferenceValue(QStringLiteral("yes"));
    }
    void damagedValuesAreSetAside()
    {
        QFETCH(QString, key);
        QFETCH(PreferenceValue, value);
        put(key, value);
        await(categoryStore().init());
        await(undoSend().init());
        await(readReceipts().init());
        // The side key is built from the key and the bytes of the value, so the test can work it
        // out. The copy keeps the original type.
        QVERIFY(stored(SetAside::sideKey(key, SetAside::bytesOf(value))) == value);
        QVERIFY(!undoSend().enabled());
        QVERIFY(!readReceipts().sendReadReceipts());
        QVERIFY(categoryStore().categories().isEmpty());
        // Holds for each row, also where the flag itself was damaged: once set aside it is
        // replaced by false.
        QVERIFY(stored(ChatCategoryStore::customizedKey()) == PreferenceValue(false));
    }

    // Once everything is stored, a start writes nothing.
    void laterStartWritesNothing()
    {
        put(ChatCategoryStore::listKey(), QStringList{QStringLiteral("Work")});
        const auto start = [] {
            await(categoryStore().init());
            await(undoSend().init());
            await(readability().init());
            await(readReceipts().init());
        };
        // The first start may still write, here the missing customised flag. The count is taken
        // after it, and the second start must not move it.
        start();
        restart();
        const int changes = m_store->changes();
        start();
        QCOMPARE(m_store->changes(), changes);
        QCOMPARE(categoryStore().categories(), QStringList{QStringLiteral("Work")});
        // Also when the list was never stored.
        m_store->values.erase(kPrefix + ChatCategoryStore::listKey());
        // Erasing from the map goes past the store's counting, so the earlier figure still holds.
        // The flag is still stored as false, which leaves this start nothing to write.
        restart();
        start();
        QCOMPARE(m_store->changes(), changes);
    }
};

// A QCoreApplication is enough, as these tests need events but no GUI.
QTEST_GUILESS_MAIN(TstChatSwitches)
#include "tst_chat_switches.moc"
