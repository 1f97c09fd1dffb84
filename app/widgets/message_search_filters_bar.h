#pragma once

#include "core/async/task_scope.h"
#include "widgets/date_time_pickers.h"

#include <QDate>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QMenu;
class QPushButton;
class QToolButton;

// The chips under a message search field: a person, a range of days,
// "Clear all" and, where the search can be left, "Done". It keeps no
// filter: the searching screen passes the filters in (setInputs) and hears
// every change through the callbacks.
class MessageSearchFiltersBar : public QWidget
{
    Q_OBJECT

public:
    using Range = DateTimePickers::Range;

    struct Inputs
    {
        QMap<QString, QString> people;
        std::optional<QString> selectedPersonId;
        std::optional<Range> dateRange;
        bool hasQuery = false;
        std::function<void(std::optional<QString>)> onPerson;
        std::function<void(std::optional<Range>)> onDateRange;
        std::function<void()> onClearAll;
        std::optional<QDate> firstDate;
        std::optional<QDate> lastDate;
        // "Done" is shown only when given.
        std::function<void()> onDone;
    };

    explicit MessageSearchFiltersBar(Inputs inputs, QWidget *parent = nullptr);
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return m_inputs; }

    // The person chip's label.
    static QString personLabel(const Inputs &inputs);
    // The person menu: "Anyone" (id "") first, then the people by lower-cased
    // name and id.
    static QList<QPair<QString, QString>> personMenu(const QMap<QString, QString> &people);
    // The date chip's label.
    static QString dateLabel(const std::optional<Range> &range);
    // The days the date picker offers, given today.
    static Range pickerBounds(const Inputs &inputs, QDate today);

    QMenu *personMenuWidget() const;

private:
    QCoro::Task<void> applyPickedDates(Range bounds, std::optional<Range> initial);
    void rebuild();
    void pickDates();

    Inputs m_inputs;
    QToolButton *m_person;
    QMenu *m_menu;
    QPushButton *m_date;
    QToolButton *m_dateClear;
    QPushButton *m_clearAll;
    QPushButton *m_done;
    TaskScope m_scope{QStringLiteral("MessageSearch")};
};
