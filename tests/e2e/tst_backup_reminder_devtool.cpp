/*
 * Seeds a backup reminder into a fresh profile and looks for the widgets that the reminder views
 * show for it. The current time is passed to the banner runs, so the outcome does not hang on the
 * clock of the machine. A second, table-driven test expects malformed reminder values to be
 * refused by the seeding itself.
 */
#include "support/test_support.h"

#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

// Searches the widget list of the run's final state. at() throws if `final`, `widgets` or `key` is
// missing, so output of another shape cannot pass for a hidden widget.
bool shows(const Json &run, const char *key)
{
    for (const Json &widget : run.at("final").at("widgets")) {
        if (widget.at("key") == Json(key))
            return true;
    }
    return false;
}

} // namespace

class TstBackupReminderDevtool : public QObject
{
    Q_OBJECT

private slots:
    void seededReminderReachesTheViews()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("seed")},
                                    R"({"backupReminder": {"frequency": "weekly",
                                        "lastSuccessfulBackupUtc": "2026-03-01T10:00:00.000Z", "snoozedUntilUtc": null}})");
        QCOMPARE(code, 0);
        QCOMPARE(out.at("seeded"), Json::array({"backupReminder"}));
        // Six days later nothing is due; eight days later the banner shows.
        auto [early, hidden] = home.run({QStringLiteral("ui"), QStringLiteral("BackupReminderBanner"), QStringLiteral("--now"),
                                         QStringLiteral("2026-03-07T10:00:00.000Z")});
        // The last backup was on 1 March at 10:00 and the frequency is weekly, so the limit falls
        // on 8 March at 10:00: the 7th is before it, the 9th after.
        QCOMPARE(early, 0);
        QVERIFY(!shows(hidden, "backup-reminder-banner"));
        auto [late, shown] = home.run({QStringLiteral("ui"), QStringLiteral("BackupReminderBanner"), QStringLiteral("--now"),
                                       QStringLiteral("2026-03-09T10:00:00.000Z")});
        QCOMPARE(late, 0);
        QVERIFY(shows(shown, "backup-reminder-banner"));
        auto [settingsCode, settings] = home.run({QStringLiteral("ui"), QStringLiteral("BackupReminderSettings")});
        QCOMPARE(settingsCode, 0);
        // The settings view runs in the same home, so the weekly choice it shows comes from the
        // seeded value.
        QVERIFY(shows(settings, "backup-frequency-weekly"));
    }

    // Each row breaks one thing: the letter case of the frequency, the zone of the timestamp, or
    // the member name.
    void refusesBadValues_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("capitalised frequency") << QByteArray(R"({"backupReminder": {"frequency": "Weekly"}})");
        QTest::newRow("time without zone")
            << QByteArray(R"({"backupReminder": {"frequency": "weekly", "lastSuccessfulBackupUtc": "2026-03-01T10:00:00"}})");
        QTest::newRow("unknown member") << QByteArray(R"({"backupReminder": {"often": true}})");
    }
    void refusesBadValues()
    {
        QFETCH(QByteArray, input);
        // A new home per row, so no row meets what an earlier one left behind.
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("seed")}, input);
        QCOMPARE(code, 1);
        QCOMPARE(JsonCodec::toQString(out.at("type")), QStringLiteral("FormatException"));
    }
};

QTEST_MAIN(TstBackupReminderDevtool)
#include "tst_backup_reminder_devtool.moc"
