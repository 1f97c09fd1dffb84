#pragma once

#include "core/timestamp.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Preferences;

enum class BackupReminderFrequency { Off, Weekly, Monthly };

// "off", "weekly" or "monthly".
QString backupReminderFrequencyName(BackupReminderFrequency frequency);
// The frequency of exactly that name; nothing for any other text.
std::optional<BackupReminderFrequency> backupReminderFrequencyFromName(const QString &name);

// What the backup reminder knows: the chosen frequency (travels with
// backups) and this device's last successful backup and snooze end.
struct BackupReminderState
{
    BackupReminderFrequency frequency = BackupReminderFrequency::Off;
    std::optional<Timestamp> lastSuccessfulBackupUtc;
    std::optional<Timestamp> snoozedUntilUtc;

    // 30 days for monthly, 7 days otherwise, in seconds.
    qint64 intervalSeconds() const;
    // Off: never. Snoozed past `time`: no. No backup yet: yes. Otherwise once
    // last backup + interval is not after `time`.
    bool isDueAt(const Timestamp &time) const;
    // When a reminder falls due after `time`; nothing when off or due already.
    std::optional<Timestamp> nextReminderAfter(const Timestamp &time) const;

    bool operator==(const BackupReminderState &) const = default;
};

// Keeps the backup reminder's state in two preferences and publishes it.
// Changes run one at a time on the store's queue and publish only what was
// saved; between suspendAndDrain() and the next init() they return false and
// write nothing.
class BackupReminderStore
{
public:
    explicit BackupReminderStore(Preferences &prefs);
    ~BackupReminderStore();
    BackupReminderStore(const BackupReminderStore &) = delete;
    BackupReminderStore &operator=(const BackupReminderStore &) = delete;

    static QString frequencyKey() { return QStringLiteral("am_backup_reminder_frequency_v1"); }
    // Device-local: left out of backups.
    static QString deviceKey() { return QStringLiteral("am_backup_reminder_device_v1"); }

    ValueNotifier<BackupReminderState> &stateNotifier();
    BackupReminderState state() const;

    // Loads the state. A stored value that cannot be read (a frequency that
    // is no known name, a device status that is no JSON object text or holds
    // a time that is no UTC time of the years 2000 to 9999) is set aside
    // under its side key and reads as off or none.
    QCoro::Task<void> init();
    // True when saved and published; a refused write fails with StateError.
    QCoro::Task<bool> setFrequency(BackupReminderFrequency frequency);
    // Snoozes until 24 hours from now.
    QCoro::Task<bool> snoozeForOneDay();
    // Records now as the last successful backup and ends any snooze.
    QCoro::Task<bool> recordSuccessfulBackup();
    QCoro::Task<void> suspendAndDrain();

    struct State;

private:
    QCoro::Task<bool> update(std::function<BackupReminderState(const BackupReminderState &)> change, bool writeDeviceStatus,
                             bool writeFrequency);
    std::shared_ptr<State> d;
};
