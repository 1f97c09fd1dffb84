/*
 * Registers two views by name, each with a function that builds a page around one backup reminder
 * widget. The widgets work on the stores of the run's context, so they show and change that run's
 * state.
 */
#include "ui_run.h"

#include "main/app_context.h"
#include "widgets/backup_reminder.h"
#include "widgets/settings_sections.h"

#include <QVBoxLayout>

// The backup reminder's banner (as the chat list shows it) and its settings section.
namespace {

using DevtoolUi::UiRun;

QWidget *banner(UiRun &run, const Json &)
{
    AppContext &context = run.context();
    // The callback keeps this pointer, so the run must outlive the banner.
    UiRun *runPtr = &run;
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(new BackupReminderBanner(context.backupReminderStore(), context.appLifecycle(),
                                               context.dateTimeFormatStore(),
                                               [runPtr] { runPtr->recordCallback(QStringLiteral("onBackUpNow")); }, page));
    // The stretch takes the spare height and keeps the banner at the top.
    column->addStretch(1);
    return page;
}

QWidget *settings(UiRun &run, const Json &)
{
    AppContext &context = run.context();
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    // The section is created without a parent and handed to the card, which gets the page as its
    // parent.
    column->addWidget(new SettingsCard({new BackupReminderSettings(context.backupReminderStore(), context.dateTimeFormatStore())}, page));
    column->addStretch(1);
    return page;
}

const DevtoolUi::ViewRegistration bannerView(DevtoolUi::ViewDescriptor{QStringLiteral("BackupReminderBanner"), {}, banner, {}, {}});
const DevtoolUi::ViewRegistration settingsView(DevtoolUi::ViewDescriptor{QStringLiteral("BackupReminderSettings"), {}, settings, {}, {}});

} // namespace
