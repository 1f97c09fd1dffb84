/*
 * Turns a timestamp into text by the store's current format setting, on the local calendar and
 * clock. The list form picks between formatTime, a fixed word and formatDate by comparing calendar
 * days, not elapsed hours, so 23:50 seen at 00:10 already counts as yesterday.
 */
#include "state/date_time_format_store.h"

#include <QDateTime>

namespace {

QDateTime localTime(const Timestamp &time)
{
    return QDateTime::fromMSecsSinceEpoch(time.millis(), Qt::LocalTime);
}

} // namespace

QString DateTimeFormatStore::formatTime(const Timestamp &time) const
{
    const QTime t = localTime(time).time();
    const QString minutes = QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0'));
    if (config().timeFormat == OskelTimeFormat::twentyFourHour)
        return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(minutes);
    // Hours 0 and 12 both show as 12, while 13 gives 1; AM or PM comes from the full hour, so
    // 00:05 reads 12:05 AM.
    const int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    return QStringLiteral("%1:%2 %3").arg(hour).arg(minutes, t.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString DateTimeFormatStore::formatDate(const Timestamp &time, bool includeYear) const
{
    const QDate d = localTime(time).date();
    switch (config().dateFormat) {
    case OskelDateFormat::monthDayYear:
        return includeYear ? QStringLiteral("%1/%2/%3").arg(d.month()).arg(d.day()).arg(d.year())
                           : QStringLiteral("%1/%2").arg(d.month()).arg(d.day());
    case OskelDateFormat::dayMonthYear:
        return includeYear ? QStringLiteral("%1/%2/%3").arg(d.day()).arg(d.month()).arg(d.year())
                           : QStringLiteral("%1/%2").arg(d.day()).arg(d.month());
    case OskelDateFormat::yearMonthDay:
        // Leaves the switch for the shared code below, which pads month and day to two digits: 4
        // and 8 give 04-08.
        break;
    }
    const QString monthDay =
        QStringLiteral("%1-%2").arg(d.month(), 2, 10, QLatin1Char('0')).arg(d.day(), 2, 10, QLatin1Char('0'));
    return includeYear ? QString::number(d.year()) + QLatin1Char('-') + monthDay : monthDay;
}

QString DateTimeFormatStore::formatListTimestamp(const Timestamp &time) const
{
    return formatListTimestamp(time, Timestamp::now());
}

QString DateTimeFormatStore::formatListTimestamp(const Timestamp &time, const Timestamp &now) const
{
    const QDate day = localTime(time).date();
    const QDate today = localTime(now).date();
    if (day == today)
        return formatTime(time);
    if (day == localTime(now.addMillis(-86'400'000)).date())
        return QStringLiteral("Yesterday");
    // A day later than today also ends here. In January 2026 a day of December 2025 carries its
    // year.
    return formatDate(time, day.year() != today.year());
}
