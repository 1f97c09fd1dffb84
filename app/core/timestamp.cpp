#include "core/timestamp.h"

#include "core/async/clock.h"
#include "core/errors.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

constexpr qint64 kMicrosPerDay = 86400LL * 1000000LL;

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any month value).
qint64 daysFromCivil(qint64 year, qint64 month, qint64 day)
{
    year += floorDiv(month - 1, 12);
    month = month - 1 - floorDiv(month - 1, 12) * 12 + 1;
    year -= month <= 2 ? 1 : 0;
    const qint64 era = floorDiv(year, 400);
    const qint64 yoe = year - era * 400;
    const qint64 doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(qint64 z, qint64 &year, int &month, int &day)
{
    z += 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

qint64 localOffsetSecondsAt(qint64 utcMillis)
{
    return QDateTime::fromMSecsSinceEpoch(utcMillis, Qt::LocalTime).offsetFromUtc();
}

QString pad(qint64 value, int width)
{
    return QString::number(value).rightJustified(width, QLatin1Char('0'));
}

} // namespace

Timestamp Timestamp::now()
{
    return Clock::instance().now();
}

qint64 Timestamp::millis() const
{
    return floorDiv(m_micros, 1000);
}

std::optional<Timestamp> Timestamp::tryParse(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const qint64 year = m.captured(1).toLongLong();
    const qint64 month = m.captured(2).toLongLong();
    const qint64 day = m.captured(3).toLongLong();
    const qint64 hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toLongLong();
    const qint64 minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toLongLong();
    const qint64 second = m.captured(6).isEmpty() ? 0 : m.captured(6).toLongLong();
    qint64 fraction = 0;
    if (!m.captured(7).isEmpty()) {
        const QString digits = m.captured(7).left(6).leftJustified(6, QLatin1Char('0'));
        fraction = digits.toLongLong();
    }
    const bool hasZone = !m.captured(8).isEmpty();
    qint64 micros = daysFromCivil(year, month, day) * kMicrosPerDay
                    + ((hour * 60 + minute) * 60 + second) * 1000000LL + fraction;
    if (hasZone) {
        if (!m.captured(9).isEmpty()) {
            const qint64 offsetMinutes = m.captured(10).toLongLong() * 60
                                         + (m.captured(11).isEmpty() ? 0 : m.captured(11).toLongLong());
            const qint64 sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
            micros -= sign * offsetMinutes * 60 * 1000000LL;
        }
        return Timestamp(micros, true);
    }
    // A local wall-clock time: find the instant whose local offset matches.
    const qint64 guessMillis = floorDiv(micros, 1000);
    qint64 offset = localOffsetSecondsAt(guessMillis);
    offset = localOffsetSecondsAt(guessMillis - offset * 1000);
    return Timestamp(micros - offset * 1000000LL, false);
}

Timestamp Timestamp::parse(const QString &text)
{
    if (auto parsed = tryParse(text))
        return *parsed;
    throw FormatError(QStringLiteral("Invalid date format"));
}

QString Timestamp::toIso8601() const
{
    qint64 wall = m_micros;
    if (!m_utc)
        wall += localOffsetSecondsAt(floorDiv(m_micros, 1000)) * 1000000LL;
    const qint64 days = floorDiv(wall, kMicrosPerDay);
    qint64 inDay = wall - days * kMicrosPerDay;
    qint64 year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    const qint64 micro = inDay % 1000;
    inDay /= 1000;
    const qint64 milli = inDay % 1000;
    inDay /= 1000;
    const qint64 second = inDay % 60;
    inDay /= 60;
    const qint64 minute = inDay % 60;
    const qint64 hour = inDay / 60;

    QString yearText;
    if (year >= 0 && year <= 9999)
        yearText = pad(year, 4);
    else
        yearText = (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + pad(year < 0 ? -year : year, 6);
    QString out = yearText + QLatin1Char('-') + pad(month, 2) + QLatin1Char('-') + pad(day, 2) + QLatin1Char('T')
                  + pad(hour, 2) + QLatin1Char(':') + pad(minute, 2) + QLatin1Char(':') + pad(second, 2)
                  + QLatin1Char('.') + pad(milli, 3);
    if (micro != 0)
        out += pad(micro, 3);
    if (m_utc)
        out += QLatin1Char('Z');
    return out;
}
