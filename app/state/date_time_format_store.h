#pragma once

#include "state/stand_in_calls.h"

#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QLocale>

// Placeholder until the date and time format are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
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

private:
    StandInCalls &m_calls;
};
