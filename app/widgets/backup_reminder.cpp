/*
 * Shows the reminder to back up and the settings that control it, both drawn from the
 * BackupReminderStore. The banner redraws when the store changes, when the app resumes and when
 * its own wake-up fires, and after each redraw plans the next wake-up. Snoozing and changing the
 * frequency work alike: a flag blocks a second request, the write runs through saveLogged(), and a
 * failure shows a snack bar. The store must outlive both widgets, as their destructors remove
 * their listeners from it.
 */
#include "widgets/backup_reminder.h"

#include "core/async/clock.h"
#include "core/log.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "platform/app_lifecycle.h"
#include "state/backup_reminder_store.h"
#include "state/date_time_format_store.h"
#include "widgets/flow_layout.h"
#include "widgets/settings_sections.h"

#include "widgets/oskel_switch.h"
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// One day, 86,400,000 ms: the longest single wait, after which the time is worked out afresh.
constexpr qint64 kMaxWakeUpMillis = 86400 * 1000;

void showSnack(QWidget *view, const QString &text)
{
    // Without a view or a layer the message is dropped quietly.
    ModalLayer *layer = view ? ViewFrame::nearestModalLayer(view) : nullptr;
    if (!layer)
        return;
    layer->postSnackBar(text, 4000);
}

QString buttonStyle(const OskelThemeColors &theme, bool filled)
{
    if (filled)
        return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px; min-height: 20px; padding: 8px 16px; }"
                              "QPushButton:disabled { background: %3; }")
            .arg(theme.accent.name(), theme.buttonText.name(), theme.border.name());
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px; }"
                          "QPushButton:disabled { color: %2; }")
        .arg(theme.accent.name(), theme.textSoft.name());
}

} // namespace

QString backupStatusLabel(const DateTimeFormatStore &formats, const BackupReminderState &state)
{
    // No recorded time gets its own sentence, so the optional is never read while empty.
    if (!state.lastSuccessfulBackupUtc)
        return QStringLiteral("No successful backup recorded on this device.");
    return QStringLiteral("Last successful backup: ") + formats.formatMessageTimestamp(*state.lastSuccessfulBackupUtc);
}

BackupReminderBanner::BackupReminderBanner(BackupReminderStore &store, AppLifecycle &lifecycle,
                                           const DateTimeFormatStore &formats, std::function<void()> onBackUpNow,
                                           QWidget *parent)
    : QWidget(parent), m_store(store), m_formats(formats), m_onBackUpNow(std::move(onBackUpNow))
{
    const OskelThemeColors theme = settingsTheme(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("backup-reminder-banner"));
    m_card->setAttribute(Qt::WA_StyledBackground);
    m_card->setStyleSheet(QStringLiteral("#backup-reminder-banner { background: %1; border: 1px solid %2; border-radius: 16px; }")
                              .arg(theme.surface.name(), theme.border.name()));
    auto *column = new QVBoxLayout(m_card);
    column->setContentsMargins(16, 14, 16, 12);
    column->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Time to back up your Oskel"), m_card);
    title->setFont(settingsFont(this, 15, 700));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    m_status = new QLabel(m_card);
    m_status->setWordWrap(true);
    m_status->setFont(settingsFont(this, 13, 400));
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(theme.textSoft.name()));
    auto *buttons = new QWidget(m_card);
    auto *flow = new FlowLayout(buttons, 8, 6);
    flow->setContentsMargins(0, 4, 0, 0);
    auto *create = new QPushButton(QStringLiteral("Back up now"), buttons);
    create->setObjectName(QStringLiteral("backup-reminder-create"));
    create->setStyleSheet(buttonStyle(theme, true));
    m_snooze = new QPushButton(QStringLiteral("Remind me tomorrow"), buttons);
    m_snooze->setObjectName(QStringLiteral("backup-reminder-snooze"));
    m_snooze->setStyleSheet(buttonStyle(theme, false));
    flow->addWidget(create);
    flow->addWidget(m_snooze);
    column->addWidget(title);
    column->addWidget(m_status);
    column->addWidget(buttons);
    outer->addWidget(m_card);

    connect(create, &QPushButton::clicked, this, [this] {
        // The callback may be empty; the button then does nothing.
        if (m_onBackUpNow)
            m_onBackUpNow();
    });
    connect(m_snooze, &QPushButton::clicked, this, [this] { snooze(); });
    // The listener captures this, so its handle is kept for the destructor to remove it.
    m_listener = m_store.stateNotifier().addListener([this] { refresh(); });
    connect(&lifecycle, &AppLifecycle::stateChanged, this, [this](AppLifecycleState state) {
        // In any other state the timer is dropped. Resuming redraws first, since the reminder may
        // have fallen due in the meantime, and then plans anew.
        if (state == AppLifecycleState::Resumed)
            refresh();
        else
            cancelWakeUp();
    });
    redraw();
    schedule();
}

BackupReminderBanner::~BackupReminderBanner()
{
    cancelWakeUp();
    // Left registered, the listener would call into a destroyed banner at the next change.
    m_store.stateNotifier().removeListener(m_listener);
}

bool BackupReminderBanner::isShowingReminder() const
{
    // Asks for the card's own hidden flag. isVisible() would also be false whenever a parent is
    // hidden, even with a reminder due.
    return !m_card->isHidden();
}

void BackupReminderBanner::refresh()
{
    redraw();
    schedule();
}

void BackupReminderBanner::redraw()
{
    const BackupReminderState state = m_store.state();
    const bool due = state.isDueAt(Clock::instance().now());
    // Only the card is hidden; the banner widget itself stays in its layout.
    m_card->setVisible(due);
    m_status->setText(backupStatusLabel(m_formats, state));
    // The store may notify while a snooze is being saved; the button must stay disabled through
    // such a redraw.
    m_snooze->setEnabled(!m_snoozing);
    updateGeometry();
}

void BackupReminderBanner::cancelWakeUp()
{
    // A waiting wakeUp() is not stopped. It finds a newer generation when its delay ends and
    // returns without effect.
    ++m_wakeUpGeneration;
    m_wakeUpAt.reset();
}

void BackupReminderBanner::schedule()
{
    // Drops the earlier wake-up first, so that however often refresh() runs, just one can still
    // act.
    cancelWakeUp();
    const Timestamp now = Clock::instance().now();
    const std::optional<Timestamp> next = m_store.state().nextReminderAfter(now);
    if (!next)
        return;
    // A time already past gives 0. A reminder three days away, 259,200,000 ms, is cut to
    // 86,400,000, and the wake-up then plans the next stretch.
    const qint64 wait = std::min(std::max<qint64>(next->millis() - now.millis(), 0), kMaxWakeUpMillis);
    m_wakeUpAt = now.addMillis(wait);
    // Carries the generation just raised by cancelWakeUp(), which makes this the wake-up that
    // counts.
    m_scope.start(wakeUp(m_wakeUpGeneration, wait), QStringLiteral("wake-up"));
}

QCoro::Task<void> BackupReminderBanner::wakeUp(quint64 generation, qint64 wait)
{
    co_await m_scope.delay(wait);
    // Another schedule() or cancelWakeUp() took place during the delay.
    if (m_wakeUpGeneration != generation)
        co_return;
    m_wakeUpAt.reset();
    // Also plans the following wake-up, which keeps the chain going.
    refresh();
}

void BackupReminderBanner::snooze()
{
    if (m_snoozing)
        return;
    // Set before the task starts, so a quick second click finds it.
    m_snoozing = true;
    m_snooze->setEnabled(false);
    m_scope.start(saveSnooze(), QStringLiteral("snooze"));
}

namespace {

// Runs `write` to its end, whatever becomes of the widget that asked for it;
// false when it failed.
QCoro::Task<bool> saveLogged(QCoro::Task<bool> write, QString event)
{
    try {
        // A write that itself returns false is passed on without a log line; a standard exception
        // is logged and becomes false. Anything else thrown goes on to the caller.
        co_return co_await std::move(write);
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, QStringLiteral("BackupReminder"), event, QStringLiteral("state"));
    }
    co_return false;
}

} // namespace

QCoro::Task<void> BackupReminderBanner::saveSnooze()
{
    const bool saved = co_await m_scope.guard(saveLogged(m_store.snoozeForOneDay(), QStringLiteral("snooze failed")));
    // The reminder stays as the store has it, and the button is freed below so the user can try
    // again.
    if (!saved)
        showSnack(this, QStringLiteral("Could not snooze the backup reminder."));
    m_snoozing = false;
    // Needed after success too: a redraw during the save leaves the button disabled.
    m_snooze->setEnabled(true);
}

BackupReminderSettings::BackupReminderSettings(BackupReminderStore &store, const DateTimeFormatStore &formats, QWidget *parent)
    : QWidget(parent), m_store(store), m_formats(formats)
{
    const OskelThemeColors theme = settingsTheme(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 12, 18, 12);
    column->setSpacing(10);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("backup-last-success"));
    m_status->setWordWrap(true);
    m_status->setFont(settingsFont(this, 13, 400));
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(theme.textSoft.name()));

    // The switch row of the settings kit: a tap anywhere on it flips it.
    auto *toggle = new OskelSwitch;
    toggle->setObjectName(QStringLiteral("backup-reminders-toggle"));
    toggle->setAccessibleName(QStringLiteral("Backup reminders"));
    toggle->setFocusPolicy(Qt::NoFocus); // the row takes the keyboard
    m_toggle = toggle;
    auto *toggleRow = new SettingsTile(
        QStringLiteral("schedule"), QStringLiteral("Backup reminders"),
        QStringLiteral("Shown when you open The Oskel. You choose the backup folder and passphrase each time."),
        [this] {
            // A tap on the row goes through click(), so it flips the switch and emits the same
            // signal as a tap on the switch itself.
            if (m_toggle->isEnabled())
                m_toggle->click();
        },
        toggle, QStringLiteral("backup-reminders-row"), this);

    m_frequencyRow = new QWidget(this);
    auto *frequencyLayout = new QVBoxLayout(m_frequencyRow);
    frequencyLayout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(QStringLiteral("Remind me"), m_frequencyRow);
    label->setFont(settingsFont(this, 13, 600));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    m_frequency = new QComboBox(m_frequencyRow);
    // The frequency is stored as item data, so the order of the entries carries no meaning.
    m_frequency->addItem(QStringLiteral("Weekly (every 7 days)"), int(BackupReminderFrequency::Weekly));
    m_frequency->addItem(QStringLiteral("Monthly (every 30 days)"), int(BackupReminderFrequency::Monthly));
    frequencyLayout->addWidget(label);
    frequencyLayout->addWidget(m_frequency);

    column->addWidget(m_status);
    column->addWidget(toggleRow);
    column->addWidget(m_frequencyRow);

    // clicked comes from the user and not from setChecked(), so redraw() can set the switch
    // without starting another save.
    connect(m_toggle, &QAbstractButton::clicked, this, [this](bool on) {
        // Switching on starts with Weekly; a Monthly chosen before switching off is not brought
        // back.
        change(int(on ? BackupReminderFrequency::Weekly : BackupReminderFrequency::Off));
    });
    // activated comes from a user's choice and not from setCurrentIndex(), so redraw() does not
    // save here either.
    connect(m_frequency, &QComboBox::activated, this, [this](int index) {
        const QVariant value = m_frequency->itemData(index);
        if (value.isValid())
            change(value.toInt());
    });
    m_listener = m_store.stateNotifier().addListener([this] { redraw(); });
    redraw();
}

BackupReminderSettings::~BackupReminderSettings()
{
    m_store.stateNotifier().removeListener(m_listener);
}

void BackupReminderSettings::redraw()
{
    // The controls follow the store and not the last tap, which is what returns them to the old
    // value after a failed save.
    const BackupReminderState state = m_store.state();
    m_status->setText(backupStatusLabel(m_formats, state));
    const bool on = state.frequency != BackupReminderFrequency::Off;
    m_toggle->setChecked(on);
    m_toggle->setEnabled(!m_saving);
    m_frequencyRow->setVisible(on);
    if (on) {
        // findData() gives -1 for a frequency without an entry, which leaves the box with nothing
        // selected.
        m_frequency->setCurrentIndex(m_frequency->findData(int(state.frequency)));
        // The name follows the frequency, so code that looks the box up by name must know the
        // current setting.
        m_frequency->setObjectName(QStringLiteral("backup-frequency-") + backupReminderFrequencyName(state.frequency));
    }
    m_frequency->setEnabled(!m_saving);
}

void BackupReminderSettings::change(int frequency)
{
    if (m_saving)
        return;
    // Set before redraw(), which then disables both controls. It also shows the stored value
    // again, so the tapped switch moves back until the store changes.
    m_saving = true;
    redraw();
    m_scope.start(save(BackupReminderFrequency(frequency)), QStringLiteral("frequency"));
}

QCoro::Task<void> BackupReminderSettings::save(BackupReminderFrequency frequency)
{
    const bool saved = co_await m_scope.guard(saveLogged(m_store.setFrequency(frequency), QStringLiteral("save failed")));
    if (!saved)
        showSnack(this, QStringLiteral("Could not save the backup reminder setting."));
    // Cleared before redraw(), or the controls would stay disabled. After a failure the redraw
    // shows the value still stored.
    m_saving = false;
    redraw();
}
