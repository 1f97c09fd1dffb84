/*
 * Tests how the application lock keeps its state in memory and in the preferences in step. The
 * tests mostly seed flags straight into an in-memory store, call start() to let the security store
 * read them, then compare the notifiers with what is stored. Failing, counting and falsifying
 * stores show which of the two sides changes first and what happens when a write is lost. The last
 * test covers the nested suppression of automatic locking.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/security_store.h"
#include "support/gated_preferences_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Looked up at each call instead of being kept, because tests reset the context midway and a kept
// reference could outlive it.
SecurityStore &securityStore()
{
    return TestSupport::context().securityStore();
}

// Puts the error type and message into one string, so a single comparison checks both. Exceptions
// not derived from OskelError pass through and fail the test.
QString failure(const std::function<void()> &run)
{
    try {
        run();
    } catch (const OskelError &e) {
        return e.typeName() + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("no failure");
}

// A flag per key; an absent value is -1.
int flag(MemoryPreferencesStore &store, const QString &key)
{
    const auto it = store.values.find(Preferences::keyPrefix() + key);
    if (it == store.values.end())
        return -1;
    // std::get throws when the key holds another type, so a flag saved as anything but a bool is
    // not taken for 0.
    return std::get<bool>(it->second) ? 1 : 0;
}

// Writes to the map directly, not through setValue(). A negative value leaves the map alone and
// does not remove an entry, so -1 means absent only if the key was never set.
void setFlag(MemoryPreferencesStore &store, const QString &key, int value)
{
    if (value >= 0)
        store.values[Preferences::keyPrefix() + key] = PreferenceValue(value == 1);
}

// Saves every flag as false.
class FalsePreferencesStore : public MemoryPreferencesStore
{
public:
    // Reports success although the value was changed to false, so a caller can notice the loss
    // only by reading the value back.
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        Q_UNUSED(value);
        values[name] = PreferenceValue(false);
        co_return true;
    }
};

} // namespace

class TstAppLock : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    // The store the flag helpers look at. A test that installs another store must assign it here
    // too, or its checks would read the old one.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;

    void start(bool foregroundColdStart = true)
    {
        await(securityStore().init(foregroundColdStart));
    }

private slots:
    // Qt runs this before each test and each data row. The fakes are in place before the reset, so
    // whatever the new context builds finds them.
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_prefs = MemoryPreferencesStore::install();
        TestSupport::resetContext();
    }
    void cleanup()
    {
        TestSupport::uninstallPreferences();
        m_secure.reset();
        TestSupport::resetContext();
    }

    // An absent enabled or screenshots flag counts as on. For example, enabled 1 and locked 0 give
    // locked and a stored 1 on a cold start, but stay unlocked with 0 on a later start. With the
    // lock off, a leftover locked flag of 1 is ignored and left stored.
    void startState_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<int>("locked");
        QTest::addColumn<int>("screenshots");
        QTest::addColumn<bool>("coldStart");
        QTest::addColumn<bool>("expectEnabled");
        QTest::addColumn<bool>("expectLocked");
        QTest::addColumn<bool>("expectScreenshots");
        QTest::addColumn<int>("lockedAfter");
        QTest::newRow("fresh, cold start") << -1 << -1 << -1 << true << true << true << true << 1;
        QTest::newRow("fresh, later start") << -1 << -1 << -1 << false << true << true << true << -1;
        QTest::newRow("unlocked, cold start") << 1 << 0 << 0 << true << true << true << false << 1;
        QTest::newRow("unlocked, later start") << 1 << 0 << 1 << false << true << false << true << 0;
        QTest::newRow("locked, cold start") << 1 << 1 << -1 << true << true << true << true << 1;
        QTest::newRow("lock off, locked flag left") << 0 << 1 << -1 << true << false << false << true << 1;
        QTest::newRow("lock off, later start") << 0 << -1 << -1 << false << false << false << true << -1;
    }
    void startState()
    {
        QFETCH(int, enabled);
        QFETCH(int, locked);
        QFETCH(int, screenshots);
        QFETCH(bool, coldStart);
        QFETCH(bool, expectEnabled);
        QFETCH(bool, expectLocked);
        QFETCH(bool, expectScreenshots);
        setFlag(*m_prefs, SecurityStore::appLockEnabledKey(), enabled);
        setFlag(*m_prefs, SecurityStore::appLockedKey(), locked);
        setFlag(*m_prefs, SecurityStore::screenshotsAllowedKey(), screenshots);
        // Values from a run before must not leak into this one.
        securityStore().appLockEnabledNotifier().setValue(!expectEnabled);
        // Each notifier starts at the opposite of the expected value, so a start that fails to set
        // one is caught.
        securityStore().lockedNotifier().setValue(!expectLocked);
        securityStore().screenshotsAllowedNotifier().setValue(!expectScreenshots);
        start(coldStart);
        QCOMPARE(securityStore().isAppLockEnabled(), expectEnabled);
        QCOMPARE(securityStore().lockedNotifier().value(), expectLocked);
        QCOMPARE(securityStore().screenshotsAllowedNotifier().value(), expectScreenshots);
        QTEST(flag(*m_prefs, SecurityStore::appLockedKey()), "lockedAfter");
    }

    // A start writes the lock flag only when what is stored differs, so a
    // second start (the application not unlocked in between) writes nothing.
    void startWritesOnlyWhatChanged_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<int>("locked");
        QTest::addColumn<int>("firstStartWrites");
        QTest::newRow("fresh") << -1 << -1 << 1;
        QTest::newRow("left unlocked") << 1 << 0 << 1;
        QTest::newRow("left locked") << 1 << 1 << 0;
        QTest::newRow("lock off") << 0 << 0 << 0;
    }
    void startWritesOnlyWhatChanged()
    {
        QFETCH(int, enabled);
        QFETCH(int, locked);
        QFETCH(int, firstStartWrites);
        // Takes the place of the store from init(). The flags below go into its map directly and
        // so do not count as writes.
        const std::shared_ptr<GatedPreferencesStore> counted = GatedPreferencesStore::install();
        setFlag(*counted, SecurityStore::appLockEnabledKey(), enabled);
        setFlag(*counted, SecurityStore::appLockedKey(), locked);
        m_prefs = counted;

        start();
        QCOMPARE(counted->writesOf(SecurityStore::appLockedKey()), firstStartWrites);
        // The total equals the writes of the lock flag, so the start changed no other key.
        QCOMPARE(counted->changes(), firstStartWrites);
        // An absent flag (-1) counts as on, as in a fresh installation.
        const bool lockOn = enabled != 0;
        QCOMPARE(securityStore().lockedNotifier().value(), lockOn);

        // Only the counters are cleared. The values stay, so the second start, in a new context,
        // reads what the first one left.
        counted->writes = 0;
        counted->removes = 0;
        counted->writesByName.clear();
        TestSupport::resetContext();
        start();
        QCOMPARE(counted->changes(), 0);
        QCOMPARE(securityStore().lockedNotifier().value(), lockOn);
        // With the lock on, the first start has stored 1 or found it there. With the lock off, the
        // seeded value must be unchanged.
        QCOMPARE(flag(*counted, SecurityStore::appLockedKey()), lockOn ? 1 : locked);
    }

    void lockAndUnlock()
    {
        start();
        await(securityStore().unlock());
        QCOMPARE(securityStore().lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);

        // Locking shows the gate before the preference is written, and even
        // when the write fails.
        m_prefs->failWrites = true;
        int notified = 0;
        const int listener = securityStore().lockedNotifier().addListener([&] { ++notified; });
        // The task is kept and not awaited yet, so the next check sees the state as it is before
        // the lock has been waited for.
        auto locking = securityStore().lock();
        QCOMPARE(securityStore().lockedNotifier().value(), true);
        await(std::move(locking));
        securityStore().lockedNotifier().removeListener(listener);
        // One notification means the failed write did not switch the notifier back and forth.
        QCOMPARE(notified, 1);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);

        // An unlock that is not saved keeps the application locked.
        QCOMPARE(failure([] { await(securityStore().unlock()); }), QStringLiteral("StateError: Could not save unlock state."));
        QCOMPARE(securityStore().lockedNotifier().value(), true);

        m_prefs->failWrites = false;
        // The notifier already says locked here, yet the call must still write the flag, because
        // the earlier failed write left 0 in the store.
        await(securityStore().lock());
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 1);
    }

    void lockWithTheLockOffUnlocks()
    {
        setFlag(*m_prefs, SecurityStore::appLockEnabledKey(), 0);
        setFlag(*m_prefs, SecurityStore::appLockedKey(), 1);
        start(false);
        // Set by hand, since a start with the lock off leaves the notifier at false and the check
        // below would then prove nothing.
        securityStore().lockedNotifier().setValue(true);
        await(securityStore().lock());
        QCOMPARE(securityStore().lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);
    }

    void switchingTheLock()
    {
        // The enabled flag is left absent, which counts as on, so this later start begins with the
        // lock on and the application unlocked.
        setFlag(*m_prefs, SecurityStore::appLockedKey(), 0);
        start(false);
        await(securityStore().setAppLockEnabled(false));
        QCOMPARE(securityStore().isAppLockEnabled(), false);
        QCOMPARE(securityStore().lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockEnabledKey()), 0);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockedKey()), 0);
        QCOMPARE(await(securityStore().appLockEnabled()), false);

        // Turning it on leaves the application unlocked until the next lock.
        await(securityStore().setAppLockEnabled(true));
        QCOMPARE(securityStore().isAppLockEnabled(), true);
        QCOMPARE(securityStore().lockedNotifier().value(), false);
        QCOMPARE(flag(*m_prefs, SecurityStore::appLockEnabledKey()), 1);
        QCOMPARE(await(securityStore().appLockEnabled()), true);
    }

    // The lock is reported on only once that is saved.
    void turningTheLockOnIsVerified_data()
    {
        QTest::addColumn<bool>("savedDifferently");
        QTest::newRow("write not saved") << false;
        QTest::newRow("saved value reads back off") << true;
    }
    // Both rows must end with the same error: in one the write fails, in the other it claims
    // success but false is stored.
    void turningTheLockOnIsVerified()
    {
        QFETCH(bool, savedDifferently);
        setFlag(*m_prefs, SecurityStore::appLockEnabledKey(), 0);
        start(false);
        if (savedDifferently) {
            auto store = std::make_shared<FalsePreferencesStore>();
            // The values are copied so that the swapped store differs only in how it saves.
            store->values = m_prefs->values;
            m_prefs = store;
            TestSupport::installPreferences(m_prefs);
        } else {
            m_prefs->failWrites = true;
        }
        int notified = 0;
        const int listener = securityStore().appLockEnabledNotifier().addListener([&] { ++notified; });
        const QString error = failure([] { await(securityStore().setAppLockEnabled(true)); });
        securityStore().appLockEnabledNotifier().removeListener(listener);
        QCOMPARE(error, QStringLiteral("StateError: Could not save app lock state."));
        QCOMPARE(securityStore().isAppLockEnabled(), false);
        // No notification at all, so listeners never see the lock on for a moment before the save
        // is found to have failed.
        QCOMPARE(notified, 0);
        QCOMPARE(await(securityStore().appLockEnabled()), false);
    }

    void otherSwitches()
    {
        QCOMPARE(await(securityStore().isBiometricEnabled()), false);
        QCOMPARE(await(securityStore().isAuthSealEnabled()), false);
        setFlag(*m_prefs, SecurityStore::biometricEnabledKey(), 1);
        setFlag(*m_prefs, SecurityStore::authSealEnabledKey(), 1);
        // Only the map changed since the first answers, so these switches must not be remembered
        // from the earlier call. Unlike the lock and the screenshots flag, they are off when
        // absent.
        QCOMPARE(await(securityStore().isBiometricEnabled()), true);
        QCOMPARE(await(securityStore().isAuthSealEnabled()), true);

        start();
        m_prefs->failWrites = true;
        // A failed write raises no error here and the new value still applies in memory. The
        // repeated call below must write it although the notifier already holds false.
        await(securityStore().setScreenshotsAllowed(false));
        QCOMPARE(securityStore().screenshotsAllowedNotifier().value(), false);
        m_prefs->failWrites = false;
        await(securityStore().setScreenshotsAllowed(false));
        QCOMPARE(flag(*m_prefs, SecurityStore::screenshotsAllowedKey()), 0);
    }

    void suppressionNests()
    {
        QVERIFY(!securityStore().autoLockSuppressed());
        // An end without a begin must be ignored. If it took the counter to -1, the next begin
        // would only bring it back to 0 and the check after it would fail.
        securityStore().endAutoLockSuppression();
        securityStore().beginAutoLockSuppression();
        QVERIFY(securityStore().autoLockSuppressed());
        securityStore().endAutoLockSuppression();
        QVERIFY(!securityStore().autoLockSuppressed());

        // The completers let the test choose when each action finishes: two suppressions are open
        // at first, one after the inner action ends, none after the outer.
        Completer<int> inner;
        Completer<void> outer;
        int innerResult = 0;
        auto outerTask = securityStore().runWithAutoLockSuppressed<void>([&]() -> QCoro::Task<void> {
            innerResult = co_await securityStore().runWithAutoLockSuppressed<int>(
                [future = inner.future()]() mutable -> QCoro::Task<int> { co_return co_await future; });
            co_await outer.future();
        });
        QVERIFY(securityStore().autoLockSuppressed());
        inner.complete(7);
        // Lets the waiting coroutines resume, since innerResult is assigned only after the inner
        // task has finished.
        TestSupport::drainEvents();
        QCOMPARE(innerResult, 7);
        QVERIFY(securityStore().autoLockSuppressed());
        outer.complete();
        await(std::move(outerTask));
        QVERIFY(!securityStore().autoLockSuppressed());

        // A failing action ends its suppression and passes the failure on.
        bool suppressedInside = false;
        QCOMPARE(failure([&] {
                     await(securityStore().runWithAutoLockSuppressed<void>([&]() -> QCoro::Task<void> {
                         suppressedInside = securityStore().autoLockSuppressed();
                         throw StateError(QStringLiteral("picker failed"));
                         // Never reached, but it makes the lambda a coroutine, so the error comes
                         // out of the task and not out of the call that creates it.
                         co_return;
                     }));
                 }),
                 QStringLiteral("StateError: picker failed"));
        // Shows that the action really ran under suppression; otherwise the check after it would
        // pass trivially.
        QVERIFY(suppressedInside);
        QVERIFY(!securityStore().autoLockSuppressed());
        // An extra end never drives the counter below zero.
        securityStore().endAutoLockSuppression();
        securityStore().beginAutoLockSuppression();
        QVERIFY(securityStore().autoLockSuppressed());
        securityStore().endAutoLockSuppression();
    }
};

QTEST_GUILESS_MAIN(TstAppLock)
#include "tst_app_lock.moc"
