/*
 * Supplies the compiled-in version string and shortens one for display: "1.4.0+52" becomes
 * "1.4.0".
 */
#include "core/app_version.h"

#include "oskel_config.h"

QString displayAppVersion(const QString &version)
{
    const qsizetype plus = version.indexOf(u'+');
    return (plus < 0 ? version : version.left(plus)).trimmed();
}

QString compiledAppVersion()
{
    return QStringLiteral(OSKEL_VERSION);
}
