#pragma once

#include "host_shell.h"

#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QProcessEnvironment>
#include <QWidget>

// The shell on Linux: the badge on the window's icon and title and on the
// desktop's launcher entry (the freedesktop LauncherEntry signal on the
// session bus), and Flatpak or Snap as the package identity.
class LinuxHostShell : public HostShell
{
public:
    static inline const QString kBaseTitle = QStringLiteral("The Oskel");
    static inline const QString kLauncherUri = QStringLiteral("application://the_oskel.desktop");

    explicit LinuxHostShell(QDBusConnection bus = QDBusConnection::sessionBus());
    ~LinuxHostShell() override;

    // The window is there: sets the base title and shows the stored count.
    void attachWindow(QWidget *window);
    // The window goes: removes the badge from it.
    void detachWindow();

    PackageIdentity packageIdentity() override;
    void setUnreadCount(qint32 count) override;

    qint32 unreadCount() const { return m_count; }
    // The badge picture now on the window's icon; null when none.
    const QImage &badge() const { return m_badge; }

    // Flatpak: the sandbox's info file; Snap: SNAP and SNAP_NAME set. An
    // info file that is there but not a readable file cannot be judged.
    static PackageIdentity detectPackage(const QProcessEnvironment &environment, const QString &flatpakInfoPath);

private:
    void clearBadge();
    void publishLauncherCount(qint32 count);

    QDBusConnection m_bus;
    QPointer<QWidget> m_window;
    QIcon m_baseIcon;
    QImage m_badge;
    qint32 m_count = 0;
};
