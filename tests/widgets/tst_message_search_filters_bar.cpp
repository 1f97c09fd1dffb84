/*
 * Checks a search bar's filter chips in two ways: its static helpers are called with plain values,
 * and a real bar is driven inside a frame. The helpers turn an Inputs value into a person label,
 * an ordered person menu, a date label and the bounds of the date picker. The driven test passes
 * callbacks through Inputs and records what they report as strings. The bar gets new state through
 * setInputs, so the test plays the owner: it reads the callbacks and then hands in the next
 * inputs.
 */
#include "support/fake_clock.h"
#include "support/test_context.h"
#include "support/ui_frame_fixture.h"
#include "widgets/message_search_filters_bar.h"
#include "support/widget_test_support.h"

#include <QCalendarWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

using WidgetTest::find;
using WidgetTest::tap;
using Bar = MessageSearchFiltersBar;
using Range = Bar::Range;

// Lets QFETCH and addColumn carry these types in a QVariant. The declarations have to stand at
// file scope, ahead of the test data that uses them.
Q_DECLARE_METATYPE(Range)
Q_DECLARE_METATYPE(std::optional<QDate>)
Q_DECLARE_METATYPE(std::optional<Range>)

class TstMessageSearchFiltersBar : public QObject
{
    Q_OBJECT

private slots:
    void personLabels()
    {
        Bar::Inputs inputs;
        inputs.people = {{QStringLiteral("ann"), QStringLiteral("Ann")}};
        QCOMPARE(Bar::personLabel(inputs), QStringLiteral("Person"));
        // A selection of blanks counts as no selection, so the chip keeps its plain label.
        inputs.selectedPersonId = QStringLiteral("  ");
        QCOMPARE(Bar::personLabel(inputs), QStringLiteral("Person"));
        // The id is trimmed before it is looked up, so " ann " finds Ann.
        inputs.selectedPersonId = QStringLiteral(" ann ");
        QCOMPARE(Bar::personLabel(inputs), QStringLiteral("Ann"));
        // A selected id that is missing from people still shows that a filter is on, without
        // exposing the raw id.
        inputs.selectedPersonId = QStringLiteral("zed");
        QCOMPARE(Bar::personLabel(inputs), QStringLiteral("Selected person"));
    }

    void personOrder()
    {
        // Even with no people there is one entry: "Anyone", whose empty id stands for no filter.
        QCOMPARE(Bar::personMenu({}), (QList<QPair<QString, QString>>{{QString(), QStringLiteral("Anyone")}}));
        // The names are sorted without regard to case: a plain comparison would put "Ann" and
        // "Bob" ahead of "able". For the two names that differ in case alone, the entry with id a9
        // comes before b2. The entry with an empty id is dropped, since that id already means
        // "Anyone".
        const QMap<QString, QString> people{{QStringLiteral("b2"), QStringLiteral("ann")},
                                            {QStringLiteral("a9"), QStringLiteral("Ann")},
                                            {QString(), QStringLiteral("Nobody")},
                                            {QStringLiteral("c"), QStringLiteral("Bob")},
                                            {QStringLiteral("d"), QStringLiteral("able")}};
        QCOMPARE(Bar::personMenu(people), (QList<QPair<QString, QString>>{{QString(), QStringLiteral("Anyone")},
                                                                          {QStringLiteral("d"), QStringLiteral("able")},
                                                                          {QStringLiteral("a9"), QStringLiteral("Ann")},
                                                                          {QStringLiteral("b2"), QStringLiteral("ann")},
                                                                          {QStringLiteral("c"), QStringLiteral("Bob")}}));
    }

    void dateLabels()
    {
        QCOMPARE(Bar::dateLabel(std::nullopt), QStringLiteral("Date"));
        // A range of one day is written as a single date, not as the same date twice.
        QCOMPARE(Bar::dateLabel(Range{QDate(2025, 3, 7), QDate(2025, 3, 7)}), QStringLiteral("03/07/2025"));
        QCOMPARE(Bar::dateLabel(Range{QDate(2025, 3, 7), QDate(2025, 12, 1)}), QStringLiteral("03/07/2025 – 12/01/2025"));
    }

    void pickerBounds_data()
    {
        QTest::addColumn<std::optional<QDate>>("first");
        QTest::addColumn<std::optional<QDate>>("last");
        QTest::addColumn<std::optional<Range>>("range");
        QTest::addColumn<Range>("expected");
        // The same day is passed to pickerBounds below, so the rows do not depend on the real
        // date.
        const QDate today(2025, 6, 10);
        // Without any bounds the picker runs from the start of 1970 up to today.
        QTest::newRow("no bounds") << std::optional<QDate>() << std::optional<QDate>() << std::optional<Range>()
                                   << Range{QDate(1970, 1, 1), today};
        QTest::newRow("a conversation of two days")
            << std::optional<QDate>(QDate(2025, 3, 7)) << std::optional<QDate>(QDate(2025, 3, 8)) << std::optional<Range>()
            << Range{QDate(2025, 3, 7), QDate(2025, 3, 8)};
        // The bounds widen to hold the selected range: the start is the earlier of 7 and 1 March,
        // the end the later of 8 and 20 March. Otherwise the current selection would lie outside
        // the calendar.
        QTest::newRow("a selected range reaches further")
            << std::optional<QDate>(QDate(2025, 3, 7)) << std::optional<QDate>(QDate(2025, 3, 8))
            << std::optional<Range>(Range{QDate(2025, 3, 1), QDate(2025, 3, 20)}) << Range{QDate(2025, 3, 1), QDate(2025, 3, 20)};
        // The missing last date falls back to today, 10 June, which is before the first date of 1
        // July. The end is raised to the start, so the range is not inverted.
        QTest::newRow("last before first") << std::optional<QDate>(QDate(2025, 7, 1)) << std::optional<QDate>()
                                           << std::optional<Range>() << Range{QDate(2025, 7, 1), QDate(2025, 7, 1)};
    }
    void pickerBounds()
    {
        QFETCH(std::optional<QDate>, first);
        QFETCH(std::optional<QDate>, last);
        QFETCH(std::optional<Range>, range);
        QFETCH(Range, expected);
        Bar::Inputs inputs;
        inputs.firstDate = first;
        inputs.lastDate = last;
        inputs.dateRange = range;
        const Range got = Bar::pickerBounds(inputs, QDate(2025, 6, 10));
        // Start and end are compared one by one, so a failure shows which of them is off.
        QCOMPARE(got.start, expected.start);
        QCOMPARE(got.end, expected.end);
    }

    void chipsAndCallbacks()
    {
        // The shared context is reset before the frame is built, so nothing set by an earlier test
        // reaches the bar.
        TestSupport::resetContext();
        // Noon in local time, so the clock reads 8 March in whatever time zone the test runs. That
        // is also the conversation's last day.
        FakeClock clock(Timestamp::fromMillis(QDateTime(QDate(2025, 3, 8), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch(), true));
        UiTest::Frame frame(QSize(900, 600));
        QStringList calls;
        Bar::Inputs inputs;
        inputs.people = {{QStringLiteral("ann"), QStringLiteral("Ann")}, {QStringLiteral("bob"), QStringLiteral("Bob")}};
        // An absent id is recorded as "none", which keeps it apart from an empty string passed by
        // mistake.
        inputs.onPerson = [&](std::optional<QString> id) { calls << QStringLiteral("person:") + id.value_or(QStringLiteral("none")); };
        inputs.onDateRange = [&](std::optional<Range> range) {
            calls << QStringLiteral("range:") + (range ? Bar::dateLabel(range) : QStringLiteral("none"));
        };
        inputs.onClearAll = [&] { calls << QStringLiteral("clear"); };
        inputs.firstDate = QDate(2025, 3, 7);
        inputs.lastDate = QDate(2025, 3, 8);
        // The page is its parent and deletes it along with the frame.
        auto *bar = new Bar(inputs, frame.page());
        bar->show();
        TestSupport::drainEvents();

        // A blank query and no filters: no "Clear all", no "Done", no delete.
        QVERIFY(!find(&frame, QStringLiteral("message-search-clear-all")));
        QVERIFY(!find(&frame, QStringLiteral("message-search-close")));
        QVERIFY(!find(&frame, QStringLiteral("message-search-date-clear")));
        auto *person = qobject_cast<QToolButton *>(find(&frame, QStringLiteral("message-search-person")));
        QCOMPARE(person->text(), QStringLiteral("Person"));
        QCOMPARE(person->toolTip(), QStringLiteral("Filter by person"));
        const QList<QAction *> actions = bar->personMenuWidget()->actions();
        // "Anyone", Ann and Bob, in the order of personMenu. The first is checked because no
        // person is selected.
        QCOMPARE(actions.size(), 3);
        QVERIFY(actions[0]->isChecked());
        actions[2]->trigger();
        // Choosing "Anyone" must report an absent id, not the empty id that its menu entry
        // carries.
        actions[0]->trigger();
        QCOMPARE(calls, (QStringList{QStringLiteral("person:bob"), QStringLiteral("person:none")}));
        calls.clear();

        // The date picker offers the conversation's two days; "Apply".
        QVERIFY(tap(&frame, QStringLiteral("message-search-date")));
        auto *calendar = qobject_cast<QCalendarWidget *>(find(&frame, QStringLiteral("date-range-picker-calendar")));
        QVERIFY(calendar);
        QCOMPARE(calendar->minimumDate(), QDate(2025, 3, 7));
        QCOMPARE(calendar->maximumDate(), QDate(2025, 3, 8));
        QCOMPARE(qobject_cast<QPushButton *>(find(&frame, QStringLiteral("date-range-picker-ok")))->text(), QStringLiteral("Apply"));
        // Calendar clicks are emitted directly, so the test need not find the day cells on screen.
        // The first click sets the start of the range and the second its end.
        emit calendar->clicked(QDate(2025, 3, 7));
        emit calendar->clicked(QDate(2025, 3, 8));
        QVERIFY(tap(&frame, QStringLiteral("date-range-picker-ok")));
        TestSupport::drainEvents();
        QCOMPARE(calls, QStringList{QStringLiteral("range:03/07/2025 – 03/08/2025")});
        calls.clear();
        // A cancelled picker changes nothing.
        QVERIFY(tap(&frame, QStringLiteral("message-search-date")));
        QVERIFY(tap(&frame, QStringLiteral("date-range-picker-cancel")));
        QVERIFY(calls.isEmpty());

        // With a range, a person and "Done".
        inputs.dateRange = Range{QDate(2025, 3, 7), QDate(2025, 3, 7)};
        inputs.selectedPersonId = QStringLiteral("ann");
        inputs.onDone = [&] { calls << QStringLiteral("done"); };
        bar->setInputs(inputs);
        TestSupport::drainEvents();
        // This is the pointer fetched before setInputs, so the bar must update the button in place
        // and not replace it.
        QCOMPARE(person->text(), QStringLiteral("Ann"));
        QVERIFY(bar->personMenuWidget()->actions()[1]->isChecked());
        QCOMPARE(qobject_cast<QPushButton *>(find(&frame, QStringLiteral("message-search-date")))->text(), QStringLiteral("03/07/2025"));
        QVERIFY(tap(&frame, QStringLiteral("message-search-date-clear")));
        QVERIFY(tap(&frame, QStringLiteral("message-search-clear-all")));
        QVERIFY(tap(&frame, QStringLiteral("message-search-close")));
        // Clearing the date reports an absent range. "Clear all" makes its own single callback,
        // without further ones for the person or the range.
        QCOMPARE(calls, (QStringList{QStringLiteral("range:none"), QStringLiteral("clear"), QStringLiteral("done")}));

        // Only a query: "Clear all" shows.
        Bar::Inputs queryOnly;
        queryOnly.hasQuery = true;
        bar->setInputs(queryOnly);
        TestSupport::drainEvents();
        QVERIFY(find(&frame, QStringLiteral("message-search-clear-all")));
    }
};

QTEST_MAIN(TstMessageSearchFiltersBar)
#include "tst_message_search_filters_bar.moc"
