#pragma once

#include <QString>

// Log lines are "[Tag] event ... category=word". Free text put into a line
// goes through safe() first, so no content, key or token can leak.
namespace OskelLog {

// Lower-cases the text and keeps only a-z, 0-9, '_' and '-'; every other
// character becomes '_'. At most `maxLength` characters; empty gives "none".
QString safe(const QString &text, int maxLength = 64);

QString line(const QString &tag, const QString &event, const QString &category);

// Writes line(...) as one debug line.
void debug(const QString &tag, const QString &event, const QString &category);

} // namespace OskelLog
