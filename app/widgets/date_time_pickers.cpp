/*
 * Builds three dialogs, for a day, a range of days and a time, on one pattern. Each coroutine
 * looks for the modal layer near the context and gives up without one, builds a content widget and
 * awaits showDialog. Cancel pops the content with no value and OK pops it with the choice; the
 * value comes back as a QVariant, and an invalid one becomes the empty answer. Only the range
 * dialog keeps state of its own, a pair of days shared by its click handlers and its redraw step.
 */
#include "widgets/date_time_pickers.h"

#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/settings_sections.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace DateTimePickers {

namespace {

// `key` becomes the object name. The disabled look is the same for both variants, so a filled
// button loses its accent while it cannot be pressed.
QPushButton *dialogButton(const QString &text, const QString &key, bool filled)
{
    auto *button = new QPushButton(text);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("filled", filled);
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                         " padding: 8px 16px; font-weight: 700; }"
                                         " QPushButton:disabled { background: %4; color: %5; }")
                              .arg(filled ? colors.accent.name() : colors.surfaceAlt.name(),
                                   filled ? colors.buttonText.name() : colors.text.name(), colors.border.name(),
                                   colors.surfaceAlt.name(), colors.textSoft.name()));
    return button;
}

// `parent` serves twice, as the owner of the label and as the widget settingsFont works from.
QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(settingsFont(parent, 16, 600));
    return label;
}

// The dialog's frame: a column with the content and a row of buttons.
QHBoxLayout *buttonRow(QVBoxLayout *column, QPushButton *cancel, QPushButton *ok)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(ok);
    // The buttons were made without a parent; adding the row to a column already set on the
    // content makes them its children.
    column->addLayout(row);
    return row;
}

} // namespace

QCoro::Task<std::optional<QDate>> pickDate(QWidget *context, QDate first, QDate last, QDate initial)
{
    ModalLayer *layer = context ? ViewFrame::nearestModalLayer(context) : nullptr;
    if (!layer)
        co_return std::nullopt;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("date-picker"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 16);
    column->addWidget(heading(QStringLiteral("Select date"), content));
    auto *calendar = new QCalendarWidget(content);
    calendar->setObjectName(QStringLiteral("date-picker-calendar"));
    // The range goes in before the initial day, because the calendar holds a selected day to the
    // range it has at that time.
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    column->addWidget(calendar);
    auto *cancel = dialogButton(QStringLiteral("Cancel"), QStringLiteral("date-picker-cancel"), false);
    auto *ok = dialogButton(QStringLiteral("OK"), QStringLiteral("date-picker-ok"), true);
    buttonRow(column, cancel, ok);
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    // The day is read at the click, so OK without touching the calendar answers the day selected
    // at the start. With `content` as context object, the connection ends when the content is
    // destroyed.
    QObject::connect(ok, &QPushButton::clicked, content, [content, calendar] { ViewFrame::maybePop(content, calendar->selectedDate()); });
    const QVariant result = co_await layer->showDialog(content, true, 420);
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toDate();
}

QCoro::Task<std::optional<Range>> pickDateRange(QWidget *context, QDate first, QDate last, std::optional<Range> initial,
                                                QString helpText, QString confirmText)
{
    ModalLayer *layer = context ? ViewFrame::nearestModalLayer(context) : nullptr;
    if (!layer)
        co_return std::nullopt;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("date-range-picker"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 16);
    column->addWidget(heading(helpText, content));
    auto *summary = new QLabel(content);
    summary->setObjectName(QStringLiteral("date-range-picker-summary"));
    column->addWidget(summary);
    auto *calendar = new QCalendarWidget(content);
    calendar->setObjectName(QStringLiteral("date-range-picker-calendar"));
    calendar->setDateRange(first, last);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    column->addWidget(calendar);
    auto *cancel = dialogButton(QStringLiteral("Cancel"), QStringLiteral("date-range-picker-cancel"), false);
    auto *ok = dialogButton(confirmText, QStringLiteral("date-range-picker-ok"), true);
    buttonRow(column, cancel, ok);

    // The range being picked: start and end, or a start alone.
    auto range = std::make_shared<std::pair<QDate, QDate>>();
    // Without an initial range both dates stay invalid, the state in which no day is marked and OK
    // is disabled.
    if (initial)
        *range = {initial->start, initial->end};
    // Redraws all that depends on the pair: marks, summary and OK. It captures the shared pointer
    // and not the dates, so each run sees the latest click.
    const auto show = [calendar, summary, ok, range] {
        // A null date clears the formats of all days. Without this, days of the previous range
        // would stay marked.
        calendar->setDateTextFormat(QDate(), QTextCharFormat());
        QTextCharFormat marked;
        marked.setBackground(settingsTheme(calendar).accent);
        marked.setForeground(settingsTheme(calendar).buttonText);
        // A start alone counts as a range of one day. From the 3rd to the 6th the loop marks four
        // days; an invalid start marks none.
        const QDate end = range->second.isValid() ? range->second : range->first;
        for (QDate day = range->first; day.isValid() && day <= end; day = day.addDays(1))
            calendar->setDateTextFormat(day, marked);
        const QString format = QStringLiteral("MM/dd/yyyy");
        summary->setText(!range->first.isValid() ? QStringLiteral("Start date – End date")
                                                  : range->first.toString(format) + QStringLiteral(" – ")
                                                        + (range->second.isValid() ? range->second.toString(format)
                                                                                   : QStringLiteral("End date")));
        ok->setEnabled(range->first.isValid());
    };
    if (range->first.isValid())
        calendar->setSelectedDate(range->first);
    show();
    QObject::connect(calendar, &QCalendarWidget::clicked, content, [range, show](QDate day) {
        // A click starts a new range when there is no start, when the range is complete or when
        // the day lies before the start. Clicking 10, 14, 12, 9 gives 10 alone, 10 to 14, 12
        // alone, then 9 alone. Clicking 9 once more completes a range of one day.
        if (!range->first.isValid() || range->second.isValid() || day < range->first)
            *range = {day, QDate()};
        else
            range->second = day;
        show();
    });
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    QObject::connect(ok, &QPushButton::clicked, content, [content, range] {
        // A start alone is answered as a range of one day, so a returned range has both ends. The
        // list carries the two dates through the single QVariant of the dialog, start first.
        if (range->first.isValid())
            ViewFrame::maybePop(content, QVariantList{range->first, range->second.isValid() ? range->second : range->first});
    });
    const QVariant result = co_await layer->showDialog(content, true, 440);
    if (!result.isValid())
        co_return std::nullopt;
    // The order matches the list built by the OK handler; value() gives an invalid QVariant
    // instead of failing if an entry is absent.
    const QVariantList days = result.toList();
    co_return Range{days.value(0).toDate(), days.value(1).toDate()};
}

QCoro::Task<std::optional<QTime>> pickTime(QWidget *context, QTime initial)
{
    ModalLayer *layer = context ? ViewFrame::nearestModalLayer(context) : nullptr;
    if (!layer)
        co_return std::nullopt;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("time-picker"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 16);
    column->addWidget(heading(QStringLiteral("Select time"), content));
    auto *edit = new QTimeEdit(initial, content);
    edit->setObjectName(QStringLiteral("time-picker-edit"));
    // Twelve-hour display: 14:05 reads 2:05 PM, while the value handed back stays a QTime of
    // 14:05.
    edit->setDisplayFormat(QStringLiteral("h:mm AP"));
    column->addWidget(edit);
    auto *cancel = dialogButton(QStringLiteral("Cancel"), QStringLiteral("time-picker-cancel"), false);
    auto *ok = dialogButton(QStringLiteral("OK"), QStringLiteral("time-picker-ok"), true);
    buttonRow(column, cancel, ok);
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    QObject::connect(ok, &QPushButton::clicked, content, [content, edit] { ViewFrame::maybePop(content, edit->time()); });
    const QVariant result = co_await layer->showDialog(content, true, 360);
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toTime();
}

} // namespace DateTimePickers
