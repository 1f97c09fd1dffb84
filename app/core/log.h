#pragma once

#include <QLoggingCategory>
#include <QString>

// Log lines are "[Tag] event ... category=word". Each line goes to the
// logging category of its area ("oskel.storage", "oskel.engine", ...), so an
// area can be switched on or off with the usual logging rules, for example
// QT_LOGGING_RULES="oskel.engine.debug=false". Free text put into a line goes
// through safe() first, so no content, key or token can leak.
namespace OskelLog {

enum class Area {
    Main,     // oskel.main: start-up, the root, navigation, screens, background tasks
    Storage,  // oskel.storage: the storage root, the preferences file, owned files
    Security, // oskel.security: secure storage, keys, sealed values, the app lock
    Engine,   // oskel.engine: the Signal-protocol helper and its bridge
    State,    // oskel.state: the stores of messages, chats, contacts and the rest
    Host,     // oskel.host: the host program, its window, channels and device key
};

const QLoggingCategory &category(Area area);

// Lower-cases the text and keeps only a-z, 0-9, '_' and '-'; every other
// character becomes '_'. At most `maxLength` characters; empty gives "none".
QString safe(const QString &text, int maxLength = 64);

QString line(const QString &tag, const QString &event, const QString &category);

// Writes line(...) as one debug line of the area.
void debug(Area area, const QString &tag, const QString &event, const QString &category);
// Writes a line that the caller composed (its free text already reduced by
// safe()) as one debug line of the area.
void debugLine(Area area, const QString &text);

} // namespace OskelLog
