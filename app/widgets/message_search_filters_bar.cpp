/*
 * Shows a row of filter controls for a message search and turns clicks into calls of the callbacks
 * held in m_inputs. The constructor creates the widgets once and wires the fixed buttons;
 * rebuild() then derives the state they show from m_inputs, and setInputs() brings in new values.
 * A click changes no filter here, so the chips keep their state until new inputs arrive. Picking
 * dates is asynchronous: pickDates() starts a coroutine in m_scope, which reports the range once
 * the picker returns.
 */
#include "widgets/message_search_filters_bar.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "widgets/flow_layout.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>

namespace {

// The sheet names both button classes because the person chip is a QToolButton while the date and
// "Done" chips are QPushButtons. Hiding menu-indicator removes the arrow Qt would draw on a button
// with a menu.
QString chipStyle(const OskelThemeColors &colors, bool selected)
{
    return QStringLiteral("QPushButton, QToolButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                          " padding: 5px 10px; }"
                          " QToolButton::menu-indicator { image: none; width: 0; }")
        .arg(selected ? colors.accent.name() : colors.surfaceAlt.name(), selected ? colors.buttonText.name() : colors.text.name(),
             colors.border.name());
}

} // namespace

MessageSearchFiltersBar::MessageSearchFiltersBar(Inputs inputs, QWidget *parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_person(new QToolButton(this)), m_menu(new QMenu(this)),
      m_date(new QPushButton(this)), m_dateClear(new QToolButton(this)), m_clearAll(new QPushButton(this)),
      m_done(new QPushButton(this))
{
    setObjectName(QStringLiteral("message-search-filters"));
    auto *flow = new FlowLayout(this, 8, 4);
    m_person->setObjectName(QStringLiteral("message-search-person"));
    m_person->setToolTip(QStringLiteral("Filter by person"));
    // The press itself opens the menu, so this chip has no clicked handler; choices arrive through
    // the menu's actions.
    m_person->setPopupMode(QToolButton::InstantPopup);
    m_person->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_person->setMenu(m_menu);
    m_menu->setObjectName(QStringLiteral("message-search-person-menu"));
    m_menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; max-height: 48px; padding: 0 18px 0 28px; }"));
    flow->addWidget(m_person);

    // The date chip and its delete button travel together.
    auto *dateBox = new QWidget(this);
    auto *dateRow = new QHBoxLayout(dateBox);
    dateRow->setContentsMargins(0, 0, 0, 0);
    dateRow->setSpacing(2);
    m_date->setObjectName(QStringLiteral("message-search-date"));
    m_date->setCursor(Qt::PointingHandCursor);
    m_date->setCheckable(true);
    m_dateClear->setObjectName(QStringLiteral("message-search-date-clear"));
    m_dateClear->setToolTip(QStringLiteral("Clear date filter"));
    m_dateClear->setAccessibleName(QStringLiteral("Clear date filter"));
    dateRow->addWidget(m_date);
    dateRow->addWidget(m_dateClear);
    flow->addWidget(dateBox);

    m_clearAll->setObjectName(QStringLiteral("message-search-clear-all"));
    m_clearAll->setText(QStringLiteral("Clear all"));
    m_clearAll->setFlat(true);
    m_clearAll->setCursor(Qt::PointingHandCursor);
    flow->addWidget(m_clearAll);
    m_done->setObjectName(QStringLiteral("message-search-close"));
    m_done->setText(QStringLiteral("Done"));
    m_done->setCursor(Qt::PointingHandCursor);
    flow->addWidget(m_done);

    // These handlers look up the callback in m_inputs at click time, so they are connected once
    // and still reach the callbacks that a later setInputs() brings.
    connect(m_date, &QPushButton::clicked, this, [this] { pickDates(); });
    connect(m_dateClear, &QToolButton::clicked, this, [this] {
        if (m_inputs.onDateRange)
            m_inputs.onDateRange(std::nullopt);
    });
    connect(m_clearAll, &QPushButton::clicked, this, [this] {
        if (m_inputs.onClearAll)
            m_inputs.onClearAll();
    });
    connect(m_done, &QPushButton::clicked, this, [this] {
        if (m_inputs.onDone)
            m_inputs.onDone();
    });
    rebuild();
}

void MessageSearchFiltersBar::setInputs(Inputs inputs)
{
    m_inputs = std::move(inputs);
    rebuild();
}

QMenu *MessageSearchFiltersBar::personMenuWidget() const
{
    return m_menu;
}

// An id that is missing or blank after trimming gives "Person". An id that people does not
// contain, such as that of someone no longer listed, gives "Selected person" instead of showing
// the raw id.
QString MessageSearchFiltersBar::personLabel(const Inputs &inputs)
{
    const QString id = inputs.selectedPersonId.value_or(QString()).trimmed();
    if (id.isEmpty())
        return QStringLiteral("Person");
    const auto it = inputs.people.constFind(id);
    return it == inputs.people.cend() ? QStringLiteral("Selected person") : *it;
}

QList<QPair<QString, QString>> MessageSearchFiltersBar::personMenu(const QMap<QString, QString> &people)
{
    QList<QPair<QString, QString>> listed;
    for (auto it = people.cbegin(); it != people.cend(); ++it) {
        // The empty id is reserved for "Anyone", so a person stored under an empty key is left
        // out.
        if (!it.key().isEmpty())
            listed.append({it.key(), it.value()});
    }
    // The id breaks ties to keep the order fixed when names differ only in case: 7 "bob", 3 "Bob"
    // and 5 "Alice" come out as 5, 3, 7.
    std::stable_sort(listed.begin(), listed.end(), [](const auto &a, const auto &b) {
        const QString left = a.second.toLower();
        const QString right = b.second.toLower();
        if (left != right)
            return left < right;
        return a.first < b.first;
    });
    listed.prepend({QString(), QStringLiteral("Anyone")});
    return listed;
}

QString MessageSearchFiltersBar::dateLabel(const std::optional<Range> &range)
{
    if (!range)
        return QStringLiteral("Date");
    const QString format = QStringLiteral("MM/dd/yyyy");
    if (range->start == range->end)
        return range->start.toString(format);
    return range->start.toString(format) + QStringLiteral(" – ") + range->end.toString(format);
}

// Inverted limits collapse onto the first day, then a chosen range widens them so that the
// picker's initial range lies inside its bounds. With firstDate 10 March and lastDate 5 March both
// ends become 10 March; a chosen range of 8 to 12 March then gives 8 to 12 March.
MessageSearchFiltersBar::Range MessageSearchFiltersBar::pickerBounds(const Inputs &inputs, QDate today)
{
    QDate first = inputs.firstDate.value_or(QDate(1970, 1, 1));
    QDate last = inputs.lastDate.value_or(today);
    if (last < first)
        last = first;
    if (inputs.dateRange) {
        if (inputs.dateRange->start < first)
            first = inputs.dateRange->start;
        if (inputs.dateRange->end > last)
            last = inputs.dateRange->end;
    }
    return {first, last};
}

void MessageSearchFiltersBar::rebuild()
{
    const OskelThemeColors colors = settingsTheme(this);
    const bool personSelected = !m_inputs.selectedPersonId.value_or(QString()).trimmed().isEmpty();

    const QString label = personLabel(m_inputs);
    // The chip's text is cut to 180 pixels, while the accessible name below keeps the full label.
    m_person->setText(m_person->fontMetrics().elidedText(label, Qt::ElideRight, 180));
    m_person->setAccessibleName(label);
    m_person->setIcon(OskelIcons::icon(QStringLiteral("person"), personSelected ? colors.buttonText : colors.text));
    m_person->setStyleSheet(chipStyle(colors, personSelected));
    // Clearing deletes the actions the menu owns and their connections with them, so repeated
    // rebuilds do not pile up entries.
    m_menu->clear();
    const QString selected = m_inputs.selectedPersonId.value_or(QString()).trimmed();
    for (const auto &[id, name] : personMenu(m_inputs.people)) {
        QAction *action = m_menu->addAction(name);
        action->setCheckable(true);
        // "Anyone" is ticked when no person is chosen. A chosen id that is not in people leaves
        // every entry unticked.
        action->setChecked(id.isEmpty() ? selected.isEmpty() : id == selected);
        action->setData(id);
        // A plain copy, because lambdas cannot capture a structured binding before C++20.
        const QString chosen = id;
        connect(action, &QAction::triggered, this, [this, chosen] {
            if (m_inputs.onPerson)
                m_inputs.onPerson(chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen));
        });
    }

    const bool ranged = m_inputs.dateRange.has_value();
    m_date->setText(dateLabel(m_inputs.dateRange));
    m_date->setChecked(ranged);
    m_date->setIcon(OskelIcons::icon(QStringLiteral("timer"), ranged ? colors.buttonText : colors.text));
    m_date->setStyleSheet(chipStyle(colors, ranged));
    m_dateClear->setIcon(OskelIcons::icon(QStringLiteral("close"), colors.text));
    m_dateClear->setVisible(ranged);

    m_clearAll->setIcon(OskelIcons::icon(QStringLiteral("close"), colors.accent));
    m_clearAll->setVisible(m_inputs.hasQuery || personSelected || ranged);
    m_done->setIcon(OskelIcons::icon(QStringLiteral("close"), colors.text));
    m_done->setStyleSheet(chipStyle(colors, false));
    m_done->setVisible(bool(m_inputs.onDone));
    updateGeometry();
}

void MessageSearchFiltersBar::pickDates()
{
    // The button is checkable, so the click has already toggled it; this puts the mark back to
    // whether a range is set, even if the picker is then cancelled.
    m_date->setChecked(m_inputs.dateRange.has_value());
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    // The day comes from the application's Clock, read in local time, so near midnight it is the
    // user's calendar day and not the UTC one.
    const QDate today = QDateTime::fromMSecsSinceEpoch(Clock::instance().now().millis(), Qt::LocalTime).date();
    const Range bounds = pickerBounds(m_inputs, today);
    m_scope.start(applyPickedDates(bounds, m_inputs.dateRange), QStringLiteral("pick dates"));
}

// The arguments are taken by value because the coroutine is suspended while the picker is open and
// must not depend on the caller's locals or on m_inputs staying the same.
QCoro::Task<void> MessageSearchFiltersBar::applyPickedDates(Range bounds, std::optional<Range> initial)
{
    const std::optional<Range> picked = co_await m_scope.guard(DateTimePickers::pickDateRange(
        this, bounds.start, bounds.end, initial, QStringLiteral("Find messages by date"), QStringLiteral("Apply")));
    // Conditions are tested after the wait, since the bar may have been hidden or given new inputs
    // meanwhile. An empty result leaves the filter alone; clearing is the job of m_dateClear.
    if (picked && isVisible() && m_inputs.onDateRange)
        m_inputs.onDateRange(picked);
}
