#include "linux/program_identity.h"

#include "oskel_config.h"

#include <QApplication>

namespace ProgramIdentity {

QString desktopFileName()
{
    return QStringLiteral("the_oskel");
}

QString version()
{
    return QStringLiteral(OSKEL_VERSION);
}

QIcon icon()
{
    return QIcon(QStringLiteral(":/the_oskel/the_oskel.svg"));
}

void apply()
{
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(desktopFileName());
    QCoreApplication::setApplicationVersion(version());
    QGuiApplication::setDesktopFileName(desktopFileName());
    QGuiApplication::setWindowIcon(icon());
}

} // namespace ProgramIdentity
