/*
 * Formats byte counts and playing times as short display text, using fixed separators and units.
 */
#include "core/ui/media_text.h"

#include <QLatin1Char>
#include <QStringList>
#include <algorithm>

namespace MediaText {

QString formatBytes(qint64 bytes)
{
    if (bytes < 1)
        return QString();
    static const char *const units[] = {"B", "KB", "MB", "GB"};
    double value = double(bytes);
    int unit = 0;
    // The unit index stops at GB, the last array element, so 1099511627776 bytes read "1024 GB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', value < 10 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatMediaDuration(qint64 milliseconds)
{
    const qint64 total = std::max<qint64>(0, milliseconds) / 1000;
    const qint64 hours = total / 3600;
    // Minutes past the hour: 3723000 ms is 3723 s, hence 62 minutes in all, 2 after the modulo,
    // giving "1:02:03".
    const qint64 minutes = (total / 60) % 60;
    const qint64 seconds = total % 60;
    const auto twoDigits = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (hours == 0)
        return QString::number(minutes) + QLatin1Char(':') + twoDigits(seconds);
    return QString::number(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
}

} // namespace MediaText
