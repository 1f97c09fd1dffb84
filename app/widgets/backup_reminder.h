#pragma once

#include "core/async/task_scope.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>

#include <QWidget>
#include <functional>
#include <optional>

class AppLifecycle;
class BackupReminderStore;
class DateTimeFormatStore;
class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;
struct BackupReminderState;
enum class BackupReminderFrequency;

// "No successful backup recorded on this device." or "Last successful
// backup: " and the time in the user's date and time formats.
QString backupStatusLabel(const DateTimeFormatStore &formats, const BackupReminderState &state);

// The card above the chat list while a backup is due ("backup-reminder-banner"),
// empty and zero-sized otherwise. While the application is in the foreground
// one wake-up on the process clock, at most 24 hours ahead, redraws it when
// the next reminder falls due; any other lifecycle state cancels the wake-up
// and the next resume schedules it again.
class BackupReminderBanner : public QWidget
{
    Q_OBJECT

public:
    BackupReminderBanner(BackupReminderStore &store, AppLifecycle &lifecycle, const DateTimeFormatStore &formats,
                         std::function<void()> onBackUpNow, QWidget *parent = nullptr);
    ~BackupReminderBanner() override;

    bool isShowingReminder() const;
    bool isSnoozing() const { return m_snoozing; }
    // When the running wake-up fires; nothing while none runs.
    std::optional<Timestamp> wakeUpAt() const { return m_wakeUpAt; }

private:
    void refresh();
    void redraw();
    void schedule();
    void cancelWakeUp();
    void snooze();
    QCoro::Task<void> wakeUp(quint64 generation, qint64 wait);
    QCoro::Task<void> saveSnooze();

    BackupReminderStore &m_store;
    const DateTimeFormatStore &m_formats;
    std::function<void()> m_onBackUpNow;
    QWidget *m_card;
    QLabel *m_status;
    QPushButton *m_snooze;
    int m_listener = 0;
    bool m_snoozing = false;
    quint64 m_wakeUpGeneration = 0;
    std::optional<Timestamp> m_wakeUpAt;
    TaskScope m_scope{QStringLiteral("BackupReminder")};
};

// The reminder's section of the data and storage screen: the status line
// ("backup-last-success"), the on/off switch ("backup-reminders-toggle") and,
// while on, the frequency ("backup-frequency-weekly" or "-monthly").
class BackupReminderSettings : public QWidget
{
    Q_OBJECT

public:
    BackupReminderSettings(BackupReminderStore &store, const DateTimeFormatStore &formats, QWidget *parent = nullptr);
    ~BackupReminderSettings() override;

    bool isSaving() const { return m_saving; }

private:
    void redraw();
    void change(int frequency);
    QCoro::Task<void> save(BackupReminderFrequency frequency);

    BackupReminderStore &m_store;
    const DateTimeFormatStore &m_formats;
    QLabel *m_status;
    QAbstractButton *m_toggle;
    QWidget *m_frequencyRow;
    QComboBox *m_frequency;
    int m_listener = 0;
    bool m_saving = false;
    TaskScope m_scope{QStringLiteral("BackupReminder")};
};
