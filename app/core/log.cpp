/*
 * Maps each area to a Qt logging category and builds the text written there. A debug call composes
 * its line first, with only the category word reduced to a limited alphabet, then hands it to the
 * function that picks the logging category.
 */
#include "core/log.h"

namespace {

Q_LOGGING_CATEGORY(lcMain, "oskel.main")
Q_LOGGING_CATEGORY(lcStorage, "oskel.storage")
Q_LOGGING_CATEGORY(lcSecurity, "oskel.security")
Q_LOGGING_CATEGORY(lcEngine, "oskel.engine")
Q_LOGGING_CATEGORY(lcState, "oskel.state")
Q_LOGGING_CATEGORY(lcHost, "oskel.host")

} // namespace

namespace OskelLog {

const QLoggingCategory &category(Area area)
{
    switch (area) {
    case Area::Main:
        return lcMain();
    case Area::Storage:
        return lcStorage();
    case Area::Security:
        return lcSecurity();
    case Area::Engine:
        return lcEngine();
    case Area::State:
        return lcState();
    case Area::Host:
        return lcHost();
    }
    // Reached only by a value outside the enumerators, which then logs as Main.
    return lcMain();
}

QString safe(const QString &text, int maxLength)
{
    QString out;
    out.reserve(qMin<qsizetype>(text.size(), maxLength));
    for (const QChar c : text) {
        if (out.size() >= maxLength)
            break;
        // Works per UTF-16 unit, so a character outside the BMP becomes two underscores.
        const char16_t u = QChar(c).toLower().unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-')
            out += QChar(u);
        else
            out += QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("none") : out;
}

QString line(const QString &tag, const QString &event, const QString &category)
{
    // Tag and event go in unchanged; "Disk Full" as category ends the line with
    // "category=disk_full".
    return QStringLiteral("[") + tag + QStringLiteral("] ") + event + QStringLiteral(" category=") + safe(category, 32);
}

void debugLine(Area area, const QString &text)
{
    // Without noquote() Qt would quote and escape the string.
    qCDebug(category(area)).noquote() << text;
}

void debug(Area area, const QString &tag, const QString &event, const QString &category)
{
    debugLine(area, line(tag, event, category));
}

} // namespace OskelLog
