/*
 * Reads a Retry-After value into a delay in milliseconds. The trimmed text is tried first as a
 * whole number of seconds, then against three HTTP date patterns, whose captured fields are
 * rebuilt as ISO text for Timestamp to parse. A date becomes a delay by subtracting the caller's
 * `now`, so no clock is read here.
 */
#include "core/oskel/oskel_retry_after.h"

#include <QRegularExpression>
#include <QStringList>
#include <limits>

namespace {

int monthOf(const QString &name)
{
    static const QStringList months{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
                                    QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
                                    QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    // indexOf gives -1 for an unknown name, which becomes 0 here and is refused by utcDate; "Jan"
    // gives 1, "Dec" 12.
    return int(months.indexOf(name)) + 1;
}

std::optional<Timestamp> utcDate(int year, int month, int day, int hour, int minute, int second)
{
    // The captures are bare digits, so no field can be negative, and monthOf ends at 12, so the
    // month needs no upper test.
    if (month < 1 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const QString iso = QStringLiteral("%1-%2-%3T%4:%5:%6Z")
                            .arg(year, 4, 10, QLatin1Char('0'))
                            .arg(month, 2, 10, QLatin1Char('0'))
                            .arg(day, 2, 10, QLatin1Char('0'))
                            .arg(hour, 2, 10, QLatin1Char('0'))
                            .arg(minute, 2, 10, QLatin1Char('0'))
                            .arg(second, 2, 10, QLatin1Char('0'));
    return Timestamp::tryParse(iso);
}

std::optional<Timestamp> httpDate(const QString &text)
{
    static const QString day = QStringLiteral("(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)");
    static const QString longDay = QStringLiteral("(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)");
    static const QString month = QStringLiteral("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)");
    static const QString time = QStringLiteral("(\\d\\d):(\\d\\d):(\\d\\d)");
    static const QRegularExpression imf(QStringLiteral("^%1, (\\d\\d) %2 (\\d{4}) %3 GMT$").arg(day, month, time));
    static const QRegularExpression rfc850(QStringLiteral("^%1, (\\d\\d)-%2-(\\d\\d) %3 GMT$").arg(longDay, month, time));
    static const QRegularExpression asctime(QStringLiteral("^%1 %2 ([ \\d]\\d) %3 (\\d{4})$").arg(day, month, time));
    if (const auto m = imf.match(text); m.hasMatch())
        return utcDate(m.captured(3).toInt(), monthOf(m.captured(2)), m.captured(1).toInt(), m.captured(4).toInt(),
                       m.captured(5).toInt(), m.captured(6).toInt());
    if (const auto m = rfc850.match(text); m.hasMatch()) {
        const int year = m.captured(3).toInt();
        // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970 and 94 becomes 1994.
        return utcDate(year < 70 ? 2000 + year : 1900 + year, monthOf(m.captured(2)), m.captured(1).toInt(),
                       m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    }
    // This form has the month first and the year last, hence the other capture order; a day below
    // 10 may be padded with a space, which trimmed() removes.
    if (const auto m = asctime.match(text); m.hasMatch())
        return utcDate(m.captured(6).toInt(), monthOf(m.captured(1)), m.captured(2).trimmed().toInt(), m.captured(3).toInt(),
                       m.captured(4).toInt(), m.captured(5).toInt());
    return std::nullopt;
}

std::optional<qint64> wholeSeconds(const QString &text)
{
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    if (!integer.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok, 10);
    // Digits that overflow 64 bits give none; the text then fails the date patterns as well, so
    // such a header asks for no delay.
    return ok ? std::optional(seconds) : std::nullopt;
}

} // namespace

std::optional<qint64> retryAfterDelayMs(const std::optional<QString> &header, const Timestamp &now)
{
    const QString text = header.value_or(QString()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (const std::optional<qint64> seconds = wholeSeconds(text)) {
        // Clamping before the multiplication keeps the product within qint64: at most
        // 9223372036854775 seconds are multiplied by 1000.
        constexpr qint64 kMaxSeconds = std::numeric_limits<qint64>::max() / 1000;
        return *seconds <= 0 ? 0 : std::min(*seconds, kMaxSeconds) * 1000;
    }
    if (const std::optional<Timestamp> date = httpDate(text))
        return std::max<qint64>(0, date->millis() - now.millis());
    return std::nullopt;
}
