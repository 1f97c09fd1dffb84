#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QString>
#include <QTime>
#include <optional>

class QWidget;

// Dialogs over the nearest modal layer of `context` for picking a day, a
// range of days or a time of day. Each answers none when cancelled or
// dismissed, or when `context` has no frame.
namespace DateTimePickers {

struct Range
{
    QDate start;
    QDate end;
    bool operator==(const Range &) const = default;
};

// A day between `first` and `last`, starting on `initial`. Keys:
// "date-picker", "date-picker-calendar", "date-picker-cancel", "date-picker-ok".
QCoro::Task<std::optional<QDate>> pickDate(QWidget *context, QDate first, QDate last, QDate initial);

// A range: the first day clicked starts it, the next one ends it (a day
// before the start starts it again). Keys: "date-range-picker",
// "date-range-picker-calendar", "date-range-picker-cancel",
// "date-range-picker-ok" (labelled `confirmText`).
QCoro::Task<std::optional<Range>> pickDateRange(QWidget *context, QDate first, QDate last, std::optional<Range> initial,
                                                QString helpText, QString confirmText);

// A time of day starting at `initial`. Keys: "time-picker",
// "time-picker-edit", "time-picker-cancel", "time-picker-ok".
QCoro::Task<std::optional<QTime>> pickTime(QWidget *context, QTime initial);

} // namespace DateTimePickers
