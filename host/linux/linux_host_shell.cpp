#include "linux/linux_host_shell.h"

#include "unread_badge.h"

#include <QDBusMessage>
#include <QFileInfo>
#include <QPainter>

LinuxHostShell::LinuxHostShell(QDBusConnection bus) : m_bus(std::move(bus)) { }

LinuxHostShell::~LinuxHostShell()
{
    detachWindow();
}

void LinuxHostShell::attachWindow(QWidget *window)
{
    m_window = window;
    m_baseIcon = window ? window->windowIcon() : QIcon();
    if (window)
        window->setWindowTitle(kBaseTitle);
    setUnreadCount(m_count);
}

void LinuxHostShell::detachWindow()
{
    if (!m_window)
        return;
    clearBadge();
    if (m_count > 0)
        publishLauncherCount(0);
    m_window = nullptr;
}

HostShell::PackageIdentity LinuxHostShell::packageIdentity()
{
    return detectPackage(QProcessEnvironment::systemEnvironment(), QStringLiteral("/.flatpak-info"));
}

HostShell::PackageIdentity LinuxHostShell::detectPackage(const QProcessEnvironment &environment,
                                                         const QString &flatpakInfoPath)
{
    const QFileInfo info(flatpakInfoPath);
    if (info.exists() || info.isSymLink()) {
        if (!info.isFile() || !info.isReadable())
            return PackageIdentity::Unknown;
        return PackageIdentity::Packaged;
    }
    if (!environment.value(QStringLiteral("SNAP")).isEmpty() && !environment.value(QStringLiteral("SNAP_NAME")).isEmpty())
        return PackageIdentity::Packaged;
    return PackageIdentity::NotPackaged;
}

void LinuxHostShell::setUnreadCount(qint32 count)
{
    m_count = count;
    if (!m_window)
        return;
    clearBadge();
    m_window->setWindowTitle(UnreadBadge::windowTitle(kBaseTitle, count));
    publishLauncherCount(count);
    if (count <= 0)
        return;
    m_badge = UnreadBadge::render(count);
    if (m_badge.isNull())
        return;
    // The badge sits in the lower right corner of the program's icon, or is
    // the icon itself when the program has none.
    QPixmap icon(64, 64);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        if (!m_baseIcon.isNull())
            m_baseIcon.paint(&painter, icon.rect());
        const QRect corner = m_baseIcon.isNull() ? icon.rect() : QRect(28, 28, 36, 36);
        painter.drawImage(corner, m_badge);
    }
    m_window->setWindowIcon(QIcon(icon));
}

void LinuxHostShell::clearBadge()
{
    if (m_badge.isNull())
        return;
    m_badge = QImage();
    if (m_window)
        m_window->setWindowIcon(m_baseIcon);
}

void LinuxHostShell::publishLauncherCount(qint32 count)
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/the_oskel/LauncherEntry"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), qint64(qMax(count, 0)));
    properties.insert(QStringLiteral("count-visible"), count > 0);
    signal << kLauncherUri << properties;
    m_bus.send(signal);
}
