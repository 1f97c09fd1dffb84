/*
 * Tests the backup reminder from its stored preferences up to the banner and the settings panel.
 * The widget tests put raw values into a test preferences store with seed(), let the reminder
 * store load them, then build a widget and drive it by taps, lifecycle reports or a fake clock.
 * Time moves on through step(), so due times are checked to the second without waiting. init()
 * sets up new preferences, context, clock and frame before a test, and cleanup() takes them down
 * again, widgets first. The loading and saving tests work on the store without a widget, and the
 * due rule is tested on a plain state value.
 */
#include "core/errors.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "platform/app_lifecycle.h"
#include "state/backup_reminder_store.h"
#include "state/date_time_format_store.h"
#include "support/fake_clock.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/ui_frame_fixture.h"
#include "widgets/backup_reminder.h"
#include "support/widget_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;
using WidgetTest::find;
using WidgetTest::tap;

namespace {

// Milliseconds, the unit that step() and addMillis() take: a day is 24 * 3,600,000 = 86,400,000.
// The type is qint64 because a span of 25 days already passes the range of a 32-bit int.
constexpr qint64 kHour = 3600 * 1000;
constexpr qint64 kDay = 24 * kHour;

// The test store's value map is indexed by full key, so the keys that the reminder store gives out
// need this prefix in front whenever a test reads or writes the map directly.
const QString kPrefix = Preferences::keyPrefix();

// Looked up on each call, because init() and cleanup() reset the context: a reference kept from
// one test must not be used in the next.
BackupReminderStore &store()
{
    return TestSupport::context().backupReminderStore();
}

Timestamp utc(const QString &text)
{
    return Timestamp::parse(text);
}

} // namespace

class TstBackupReminder : public QObject
{
    Q_OBJECT

    std::shared_ptr<GatedPreferencesStore> m_prefs;
    // Optional, like the frame below, so that init() can build a new one for each test and
    // cleanup() can destroy it at a chosen point instead of when the test object goes.
    std::optional<FakeClock> m_clock;
    std::optional<UiTest::Frame> m_frame;
    QTemporaryDir m_tmp;
    // Counts the calls of the banner's callback. QtTest runs the test functions on one object, so
    // init() has to set it back to 0.
    int m_backUpNow = 0;

    // Writes both stored values as raw text and loads them, so a test starts from what a device
    // would hold and not from calls to the store's own setters. An absent time is written as JSON
    // null. Times relative to now must come from m_clock, as the widgets are checked against that
    // clock.
    void seed(const QString &frequency, std::optional<Timestamp> last, std::optional<Timestamp> snoozed = std::nullopt)
    {
        m_prefs->values[kPrefix + BackupReminderStore::frequencyKey()] = PreferenceValue(frequency);
        // Both texts go into one arg() call, which fills %1 and %2 in a single pass. A present
        // time brings its own quotes, so that null can stand without them.
        const QString device = QStringLiteral("{\"lastSuccessfulBackupUtc\":%1,\"snoozedUntilUtc\":%2}")
                                   .arg(last ? QLatin1Char('"') + last->toIso8601() + QLatin1Char('"') : QStringLiteral("null"),
                                        snoozed ? QLatin1Char('"') + snoozed->toIso8601() + QLatin1Char('"') : QStringLiteral("null"));
        m_prefs->values[kPrefix + BackupReminderStore::deviceKey()] = PreferenceValue(device);
        // The map was changed behind the preferences object, so that has to reload first; init()
        // would otherwise work from the values read earlier.
        await(TestSupport::context().preferences().reload());
        await(store().init());
    }
    // Builds the banner on the frame's page, which destroys it when cleanup() resets the frame.
    // Call it after seed(), since the tests expect the loaded state to be showing when it returns.
    BackupReminderBanner *banner()
    {
        auto *view = new BackupReminderBanner(store(), TestSupport::context().appLifecycle(),
                                              TestSupport::context().dateTimeFormatStore(), [this] { ++m_backUpNow; },
                                              m_frame->page());
        view->setGeometry(16, 16, 520, 160);
        view->show();
        TestSupport::drainEvents();
        return view;
    }
    // Advances the clock and then lets pending events run, so a wake-up that has come due has
    // taken effect before the caller checks the widget.
    void step(qint64 milliseconds)
    {
        m_clock->advance(milliseconds);
        TestSupport::drainEvents();
    }
    // Saves a picture of the widget. Without the environment variable it goes to the temporary
    // folder, which is removed with the test object. A failed save marks the test as failed, but
    // QVERIFY returns from this helper only, so the calling test goes on.
    void shot(QWidget *view, const QString &name)
    {
        const QString dir = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", m_tmp.path());
        QVERIFY(view->grab().save(dir + QLatin1Char('/') + name));
    }

private slots:
    void init()
    {
        // The preferences are installed before the context is reset, so that the new context is
        // built on them and not on those of the previous test.
        m_prefs = std::make_shared<GatedPreferencesStore>();
        TestSupport::installPreferences(m_prefs);
        TestSupport::resetContext();
        await(TestSupport::context().preferences().reload());
        // Expected times written as literals count from this noon; one day of snooze, for example,
        // ends at 2026-03-11T12:00:00.000Z.
        m_clock.emplace(utc(QStringLiteral("2026-03-10T12:00:00.000Z")));
        m_frame.emplace(QSize(600, 400));
        m_backUpNow = 0;
    }
    void cleanup()
    {
        // The frame goes first because the widgets on its page hold references to the store and
        // the lifecycle object of the context, which is reset last.
        m_frame.reset();
        m_clock.reset();
        TestSupport::uninstallPreferences();
        TestSupport::resetContext();
    }

    // Every stored value that cannot be read is kept aside under its side
    // key and reads as off or none; a readable one stays where it is.
    void loading_data()
    {
        QTest::addColumn<PreferenceValue>("frequency");
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("expectedFrequency");
        QTest::addColumn<bool>("hasLast");
        QTest::addColumn<bool>("frequencyKeptAside");
        QTest::addColumn<bool>("deviceKeptAside");
        QTest::newRow("weekly") << PreferenceValue(QStringLiteral("weekly"))
                                << "{\"lastSuccessfulBackupUtc\":\"2026-03-01T10:00:00.000Z\",\"snoozedUntilUtc\":null}"
                                << int(BackupReminderFrequency::Weekly) << true << false << false;
        // Names are matched with their case, so "Weekly" is unreadable and counts as off. The
        // empty object beside it is readable: missing fields mean no backup and no snooze, and
        // nothing is set aside.
        QTest::newRow("capitalised name") << PreferenceValue(QStringLiteral("Weekly")) << "{}"
                                          << int(BackupReminderFrequency::Off) << false << true << false;
        // Both values fail by their type: a number where text belongs, and a JSON array where an
        // object belongs.
        QTest::newRow("not text") << PreferenceValue(qint64(1)) << "[]" << int(BackupReminderFrequency::Off) << false
                                  << true << true;
        // A time must name its zone. The frequency is still read, which shows that the two values
        // are judged apart from each other.
        QTest::newRow("no zone") << PreferenceValue(QStringLiteral("monthly"))
                                 << "{\"lastSuccessfulBackupUtc\":\"2026-03-01T10:00:00.000\"}"
                                 << int(BackupReminderFrequency::Monthly) << false << false << true;
        // Well-formed, yet refused for its year, so the device value is set aside just like a
        // broken one.
        QTest::newRow("year 1999") << PreferenceValue(QStringLiteral("monthly"))
                                   << "{\"lastSuccessfulBackupUtc\":\"1999-12-31T23:00:00.000Z\"}"
                                   << int(BackupReminderFrequency::Monthly) << false << false << true;
        // A numeric offset is as good as Z: this time is accepted and the value stays under its
        // own key.
        QTest::newRow("offset") << PreferenceValue(QStringLiteral("monthly"))
                                << "{\"lastSuccessfulBackupUtc\":\"2026-03-01T10:00:00.000+02:00\"}"
                                << int(BackupReminderFrequency::Monthly) << true << false << false;
        QTest::newRow("not json") << PreferenceValue(QStringLiteral("weekly")) << "{nope"
                                  << int(BackupReminderFrequency::Weekly) << false << false << true;
        // One bad field is enough to set the whole device value aside, although the backup time
        // next to it is a valid null.
        QTest::newRow("snooze of another type") << PreferenceValue(QStringLiteral("weekly"))
                                                << "{\"lastSuccessfulBackupUtc\":null,\"snoozedUntilUtc\":5}"
                                                << int(BackupReminderFrequency::Weekly) << false << false << true;
    }
    void loading()
    {
        QFETCH(PreferenceValue, frequency);
        QFETCH(QString, device);
        QFETCH(int, expectedFrequency);
        QFETCH(bool, hasLast);
        QFETCH(bool, frequencyKeptAside);
        QFETCH(bool, deviceKeptAside);
        m_prefs->values[kPrefix + BackupReminderStore::frequencyKey()] = frequency;
        m_prefs->values[kPrefix + BackupReminderStore::deviceKey()] = PreferenceValue(device);
        await(TestSupport::context().preferences().reload());
        await(store().init());
        QCOMPARE(int(store().state().frequency), expectedFrequency);
        QCOMPARE(store().state().lastSuccessfulBackupUtc.has_value(), hasLast);
        QVERIFY(!store().state().snoozedUntilUtc);

        // True if the value was moved: the side key holds the same value and the original key is
        // gone. The side key is derived from the key and the bytes of the value, so the test can
        // work it out for itself.
        const auto kept = [this](const QString &key, const PreferenceValue &value) {
            const QString side = kPrefix + SetAside::sideKey(key, SetAside::bytesOf(value));
            return m_prefs->values.count(side) == 1 && m_prefs->values.at(side) == value
                && m_prefs->values.count(kPrefix + key) == 0;
        };
        QCOMPARE(kept(BackupReminderStore::frequencyKey(), frequency), frequencyKeptAside);
        QCOMPARE(kept(BackupReminderStore::deviceKey(), PreferenceValue(device)), deviceKeptAside);
        // Counts the side keys as well, because kept() is also false when a copy exists but the
        // original was left in place. With nothing expected aside, the count must be 0.
        QCOMPARE(int(TestSupport::context().preferences().keys().filter(QStringLiteral(".set_aside.")).size()),
                 int(frequencyKeptAside) + int(deviceKeptAside));

        // The store carries on: changes are saved over nothing and read again.
        QVERIFY(await(store().setFrequency(BackupReminderFrequency::Monthly)));
        QVERIFY(await(store().snoozeForOneDay()));
        // Loads again from the preferences, so the checks below see what was written and not just
        // what the store had in memory. The number of side keys must not have changed through the
        // saves or the second load.
        await(store().init());
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Monthly);
        QVERIFY(store().state().snoozedUntilUtc);
        QCOMPARE(int(TestSupport::context().preferences().keys().filter(QStringLiteral(".set_aside.")).size()),
                 int(frequencyKeptAside) + int(deviceKeptAside));
    }

    void dueRule()
    {
        // Weekly means 7 days to the millisecond: 1 March 10:00 plus 7 days is 8 March 10:00. One
        // second earlier is not due, and the exact moment is.
        BackupReminderState state{BackupReminderFrequency::Weekly, utc(QStringLiteral("2026-03-01T10:00:00.000Z")), {}};
        QVERIFY(!state.isDueAt(utc(QStringLiteral("2026-03-08T09:59:59.000Z"))));
        QVERIFY(state.isDueAt(utc(QStringLiteral("2026-03-08T10:00:00.000Z"))));
        QCOMPARE(state.nextReminderAfter(utc(QStringLiteral("2026-03-02T00:00:00.000Z"))),
                 std::optional<Timestamp>(utc(QStringLiteral("2026-03-08T10:00:00.000Z"))));
        // Monthly is 30 days and not a calendar month: 1 March 10:00 plus 30 days gives 31 March
        // 10:00, where a calendar month would give 1 April.
        state.frequency = BackupReminderFrequency::Monthly;
        QVERIFY(!state.isDueAt(utc(QStringLiteral("2026-03-31T09:59:59.000Z"))));
        QVERIFY(state.isDueAt(utc(QStringLiteral("2026-03-31T10:00:00.000Z"))));
        // Snoozed past the due time: the snooze end is the next reminder.
        state.snoozedUntilUtc = utc(QStringLiteral("2026-04-01T08:00:00.000Z"));
        QVERIFY(!state.isDueAt(utc(QStringLiteral("2026-03-31T12:00:00.000Z"))));
        QCOMPARE(state.nextReminderAfter(utc(QStringLiteral("2026-03-31T12:00:00.000Z"))), state.snoozedUntilUtc);
        QVERIFY(state.isDueAt(utc(QStringLiteral("2026-04-01T08:00:00.000Z"))));
        // Off: never, not even without a backup.
        const BackupReminderState off;
        // A default state is off and has no backup time. The same missing time under weekly is due
        // at once, as snoozeHidesUntilTomorrow() shows.
        QVERIFY(!off.isDueAt(utc(QStringLiteral("2026-03-31T12:00:00.000Z"))));
        QVERIFY(!off.nextReminderAfter(utc(QStringLiteral("2026-03-31T12:00:00.000Z"))));
    }

    void changesAreSavedThenPublished()
    {
        seed(QStringLiteral("weekly"), std::nullopt);
        QVERIFY(await(store().snoozeForOneDay()));
        QCOMPARE(store().state().snoozedUntilUtc, std::optional<Timestamp>(m_clock->now().addMillis(kDay)));
        // Compares the exact text, so the field names, their order, the explicit null and the
        // milliseconds are all part of the stored format checked here.
        QCOMPARE(std::get<QString>(m_prefs->values.at(kPrefix + BackupReminderStore::deviceKey())),
                 QStringLiteral("{\"lastSuccessfulBackupUtc\":null,\"snoozedUntilUtc\":\"2026-03-11T12:00:00.000Z\"}"));
        // A successful backup ends the snooze.
        QVERIFY(await(store().recordSuccessfulBackup()));
        QVERIFY(!store().state().snoozedUntilUtc);
        QCOMPARE(store().state().lastSuccessfulBackupUtc, std::optional<Timestamp>(m_clock->now().toUtc()));
        // A refused write fails and publishes nothing.
        m_prefs->failWrites = true;
        // Copied before the failing call, so the comparison afterwards shows that the state in
        // memory stayed in step with what is stored.
        const BackupReminderState before = store().state();
        QCOMPARE(TestSupport::failureOf(store().setFrequency(BackupReminderFrequency::Monthly)),
                 QStringLiteral("Bad state: Could not save backup reminder preference."));
        QCOMPARE(store().state(), before);
        m_prefs->failWrites = false;
        // Suspended for a restore: nothing is written until the next load.
        await(store().suspendAndDrain());
        // While suspended the call answers false instead of failing with an error, and the stored
        // text is still the old one. init() ends the suspension, which is why the same call
        // succeeds after it.
        QVERIFY(!await(store().setFrequency(BackupReminderFrequency::Monthly)));
        QCOMPARE(std::get<QString>(m_prefs->values.at(kPrefix + BackupReminderStore::frequencyKey())), QStringLiteral("weekly"));
        await(store().init());
        QVERIFY(await(store().setFrequency(BackupReminderFrequency::Monthly)));
        QCOMPARE(std::get<QString>(m_prefs->values.at(kPrefix + BackupReminderStore::frequencyKey())), QStringLiteral("monthly"));
    }

    void bannerWakesUpWhenDue()
    {
        // Weekly, last backup 6 d 23 h ago: hidden, a wake-up in an hour.
        seed(QStringLiteral("weekly"), m_clock->now().addMillis(-(6 * kDay + 23 * kHour)));
        BackupReminderBanner *view = banner();
        QVERIFY(!view->isShowingReminder());
        QCOMPARE(view->wakeUpAt(), std::optional<Timestamp>(m_clock->now().addMillis(kHour)));
        // Stops one second before the due time, so that the next step crosses it exactly: 7 days
        // less 6 days 23 hours leaves one hour.
        step(kHour - 1000);
        QVERIFY(!view->isShowingReminder());
        step(1000);
        QVERIFY(view->isShowingReminder());
        // Once the reminder shows there is nothing left to wait for, so no wake-up remains set.
        QVERIFY(!view->wakeUpAt());
        // The label is found by its position among the banner's labels, so adding or reordering
        // labels there affects this check.
        QCOMPARE(qobject_cast<QLabel *>(view->findChildren<QLabel *>().at(1))->text(),
                 QStringLiteral("Last successful backup: ")
                     + TestSupport::context().dateTimeFormatStore().formatMessageTimestamp(*store().state().lastSuccessfulBackupUtc));
        shot(view, QStringLiteral("backup-reminder-banner.png"));
        QVERIFY(tap(view, QStringLiteral("backup-reminder-create")));
        QCOMPARE(m_backUpNow, 1);
    }

    void bannerStepsInDays()
    {
        // Monthly, last backup 10 days ago: waits of at most 24 hours.
        seed(QStringLiteral("monthly"), m_clock->now().addMillis(-10 * kDay));
        BackupReminderBanner *view = banner();
        // 30 days less the 10 already passed leaves 20 waits. In the last round one day is left,
        // so the limit and the due time fall together and the reminder shows after that step.
        for (int day = 0; day < 20; ++day) {
            QVERIFY(!view->isShowingReminder());
            QCOMPARE(view->wakeUpAt(), std::optional<Timestamp>(m_clock->now().addMillis(kDay)));
            step(kDay);
        }
        QVERIFY(view->isShowingReminder());
        QVERIFY(!view->wakeUpAt());
    }

    void offNeverShows()
    {
        seed(QStringLiteral("off"), std::nullopt);
        BackupReminderBanner *view = banner();
        QVERIFY(!view->isShowingReminder());
        QVERIFY(!view->wakeUpAt());
        // A hidden reminder must ask for no height, or a layout would keep an empty strip for it.
        QCOMPARE(view->sizeHint().height(), 0);
    }

    void backgroundCancelsAndResumeReschedules()
    {
        seed(QStringLiteral("weekly"), m_clock->now().addMillis(-(6 * kDay + 23 * kHour)));
        BackupReminderBanner *view = banner();
        AppLifecycle &lifecycle = TestSupport::context().appLifecycle();
        lifecycle.report(AppLifecycleState::Paused);
        QVERIFY(!view->wakeUpAt());
        // Two hours take the clock past the due time, which was one hour away. With the wake-up
        // cancelled nothing shows until the app resumes.
        step(2 * kHour);
        QVERIFY(!view->isShowingReminder());
        lifecycle.report(AppLifecycleState::Resumed);
        QVERIFY(view->isShowingReminder());
        // A short loss of focus while the reminder is already showing must not lose it.
        lifecycle.report(AppLifecycleState::Inactive);
        lifecycle.report(AppLifecycleState::Resumed);
        QVERIFY(view->isShowingReminder());
    }

    void snoozeHidesUntilTomorrow()
    {
        // Weekly with no recorded backup is due straight away, so the banner shows without any
        // step.
        seed(QStringLiteral("weekly"), std::nullopt);
        BackupReminderBanner *view = banner();
        QVERIFY(view->isShowingReminder());
        QCOMPARE(view->findChild<QLabel *>(QString(), Qt::FindChildrenRecursively) != nullptr, true);
        shot(view, QStringLiteral("backup-reminder-banner-never.png"));
        QVERIFY(tap(view, QStringLiteral("backup-reminder-snooze")));
        QVERIFY(!view->isShowingReminder());
        QVERIFY(!view->isSnoozing());
        // The next wake-up is the end of the snooze, now plus 24 hours, and not a new weekly
        // interval.
        QCOMPARE(view->wakeUpAt(), std::optional<Timestamp>(m_clock->now().addMillis(kDay)));
        step(kDay);
        QVERIFY(view->isShowingReminder());
    }

    void failuresShowOneSnackBar_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("not saved") << false;
        QTest::newRow("refused write") << true;
    }
    void failuresShowOneSnackBar()
    {
        QFETCH(bool, throws);
        seed(QStringLiteral("weekly"), std::nullopt);
        BackupReminderBanner *view = banner();
        // Two ways for a save to go wrong: the refused write makes the store's call fail with an
        // error, and the suspended store answers false. The widgets must report both with the same
        // text.
        if (throws)
            m_prefs->failWrites = true;
        else
            await(store().suspendAndDrain());
        QVERIFY(tap(view, QStringLiteral("backup-reminder-snooze")));
        // The snooze was not stored, so the banner has to stay, and its busy state must have ended
        // so that the user can try again.
        QVERIFY(view->isShowingReminder());
        QVERIFY(!view->isSnoozing());
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Could not snooze the backup reminder."));

        auto *settings = new BackupReminderSettings(store(), TestSupport::context().dateTimeFormatStore(), m_frame->page());
        settings->setGeometry(0, 180, 520, 200);
        settings->show();
        TestSupport::drainEvents();
        m_frame->layer->close(nullptr);
        QVERIFY(tap(settings, QStringLiteral("backup-reminders-toggle")));
        QVERIFY(!settings->isSaving());
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Weekly);
        // The tap has flipped the switch on screen, but the store still says weekly, so the switch
        // must be back on.
        QVERIFY(qobject_cast<QAbstractButton *>(find(settings, QStringLiteral("backup-reminders-toggle")))->isChecked());
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Could not save the backup reminder setting."));
    }

    void settingsSwitchAndFrequency()
    {
        seed(QStringLiteral("off"), std::nullopt);
        auto *settings = new BackupReminderSettings(store(), TestSupport::context().dateTimeFormatStore(), m_frame->page());
        settings->setGeometry(0, 0, 520, 260);
        settings->show();
        TestSupport::drainEvents();
        QCOMPARE(qobject_cast<QLabel *>(find(settings, QStringLiteral("backup-last-success")))->text(),
                 QStringLiteral("No successful backup recorded on this device."));
        // The frequency box exists only while reminders are on, and its object name ends in the
        // chosen frequency, which is why later lookups use different names.
        QVERIFY(!find(settings, QStringLiteral("backup-frequency-weekly")));
        // On from off chooses weekly.
        QVERIFY(tap(settings, QStringLiteral("backup-reminders-toggle")));
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Weekly);
        auto *combo = qobject_cast<QComboBox *>(find(settings, QStringLiteral("backup-frequency-weekly")));
        QVERIFY(combo);
        QCOMPARE(combo->currentText(), QStringLiteral("Weekly (every 7 days)"));
        shot(settings, QStringLiteral("backup-reminder-settings.png"));
        // QComboBox sends activated() for a choice by the user and not when code sets the index,
        // so the test emits it itself. Index 1 is monthly.
        emit combo->activated(1);
        TestSupport::drainEvents();
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Monthly);
        QVERIFY(find(settings, QStringLiteral("backup-frequency-monthly")));
        QVERIFY(tap(settings, QStringLiteral("backup-reminders-toggle")));
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Off);
        QVERIFY(!find(settings, QStringLiteral("backup-frequency-monthly")));
        // A switch row: a click on its text turns it on, Return on it off.
        QVERIFY(tap(settings, QStringLiteral("backup-reminders-row")));
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Weekly);
        QTest::keyClick(find(settings, QStringLiteral("backup-reminders-row")), Qt::Key_Return);
        TestSupport::drainEvents();
        QCOMPARE(store().state().frequency, BackupReminderFrequency::Off);
    }
};

// The Q_OBJECT class is declared in a source file and not in a header, so the moc file has to be
// included at the end, after the class.
QTEST_MAIN(TstBackupReminder)
#include "tst_backup_reminder.moc"
