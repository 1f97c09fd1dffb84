#pragma once

#include "screens/conversation/thread_screen_services.h"
#include "screens/conversation/thread_settings_sheet.h"
#include "screens/conversation/thread_tone_player.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <optional>

class ThreadScreen;

// The chat's settings as the conversation offers them: the settings sheet
// and what its rows open (wallpaper, its effects, the tone, mute, group
// invitations as a link or a QR code), the display-name editor, and the
// screen's tone player. Work runs in the screen's task scope and checks
// after every wait that the screen still shows the chat it began with.
class ThreadSettingsFlow : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kDialogDelayMs = 120;

    ThreadSettingsFlow(ThreadScreenServices services, ThreadScreen &screen);
    ~ThreadSettingsFlow() override;

    // The sheet's rows as the chat and its contact are now.
    ThreadSettingsSheet::Content sheetContent() const;
    QCoro::Task<void> openSettingsSheet();
    QCoro::Task<void> showDisplayNameEditor();
    QCoro::Task<void> showBackgroundEffectsEditor();
    // The picked image's path; none when cancelled.
    QCoro::Task<std::optional<QString>> pickBackgroundPath();

    // A group chat's invitations: a new join link (none, after a snack bar
    // that says why, when there is none), put on the clipboard or shown as
    // a QR code.
    bool usesOskelGroupTransport() const;
    QCoro::Task<bool> ensureOskelGroupReady();
    QCoro::Task<std::optional<QString>> newGroupInvite();
    QCoro::Task<bool> copyInvitePayload();
    QCoro::Task<void> showInviteQr();

    // The tone that plays for the chat, and playing it once.
    std::optional<QString> resolveToneUri() const;
    void playNotificationTone();
    void configureTonePlayer();
    void releaseTonePlayer();

    // The sheet shown now, if any.
    ThreadSettingsSheet *openSheet() const { return m_sheet; }

private:
    bool stillShows(const QPointer<ThreadScreen> &screen, const QString &chatId) const;
    QCoro::Task<void> runRow(QString key);
    QCoro::Task<void> closeThenOpen(QString key);
    QCoro::Task<void> pickTone();
    void closeSheet(const QPointer<ThreadSettingsSheet> &sheet);

    ThreadScreenServices m_services;
    ThreadScreen &m_screen;
    ThreadTonePlayer m_tones;
    QPointer<ThreadSettingsSheet> m_sheet;
    bool m_rowRunning = false;
};
