#pragma once

#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QLocale>

enum class OskelTimeFormat { twelveHour, twentyFourHour };
enum class OskelDateFormat { monthDayYear, dayMonthYear, yearMonthDay };

struct OskelDateTimeFormatConfig
{
    OskelTimeFormat timeFormat = OskelTimeFormat::twelveHour;
    OskelDateFormat dateFormat = OskelDateFormat::monthDayYear;
    bool operator==(const OskelDateTimeFormatConfig &) const = default;
};

// Placeholder until the date and time format are kept: init() loads nothing
// and always succeeds, so the start-up order stays whole; the format is the
// default (12-hour, month/day/year) unless set in memory. The formatting is
// the real one, on local time.
class DateTimeFormatStore
{
public:
    explicit DateTimeFormatStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("DateTimeFormatStore.init"));
        co_return;
    }
    // The date, a blank and the time in the default formats (month/day/year,
    // 12-hour), at local time.
    QString formatMessageTimestamp(const Timestamp &time) const
    {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.millis(), Qt::LocalTime);
        const QLocale locale(QLocale::English, QLocale::UnitedStates);
        return locale.toString(local, QStringLiteral("M/d/yyyy")) + QLatin1Char(' ') + locale.toString(local, QStringLiteral("h:mm AP"));
    }

    ValueNotifier<OskelDateTimeFormatConfig> &formatNotifier() { return m_format; }
    OskelDateTimeFormatConfig config() const { return m_format.value(); }

    // "21:17" or "9:17 PM".
    QString formatTime(const Timestamp &time) const;
    // "4/8/2026", "8/4/2026" or "2026-04-08"; without the year "4/8", "8/4", "04-08".
    QString formatDate(const Timestamp &time, bool includeYear = true) const;
    // A list entry's time: the time of day today, "Yesterday" on the calendar
    // day of 24 hours ago, else the date, with the year only when it is not
    // the current one. `now` defaults to the process clock's.
    QString formatListTimestamp(const Timestamp &time) const;
    QString formatListTimestamp(const Timestamp &time, const Timestamp &now) const;

private:
    StandInCalls &m_calls;
    ValueNotifier<OskelDateTimeFormatConfig> m_format;
};
