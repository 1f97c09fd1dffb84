/*
 * Checks the message search of a conversation from end to end, by driving a real thread screen and
 * search sheet in a window frame over an in-memory run of the app's stores. A test first stores
 * messages, then open() pushes the screen, then openSearch() brings up the sheet on it; that order
 * matters, because openSearch() works on the screen open() remembered. Searches run on the global
 * thread pool, so settle() must come between a change of filter and a look at its results. Two
 * tests go another way: one builds the sheet directly to count its callbacks, and one opens the
 * collection sheet instead.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/thread_body.h"
#include "screens/conversation/message_search.h"
#include "screens/conversation/message_search_sheet.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/date_time_format_store.h"
#include "widgets/chat_message_collection_sheet.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;
using Range = MessageSearchSheet::Range;

// Ends its task at once and touches no window, so opening a screen in a test has no effect on how
// the desktop captures it.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

// Builds a time in March 2025 in the local zone. The sheet's date filter and date chips are
// compared with plain calendar days, so the messages have to be placed by local days as well.
QDateTime at(int day, int hour, int minute = 0, int second = 0)
{
    return QDateTime(QDate(2025, 3, day), QTime(hour, minute, second), Qt::LocalTime);
}

// A received message with an id of the test's choosing.
void message(const QString &chatId, const QString &id, const QString &sender, const QString &body, const QDateTime &when,
             MessageDraft draft = {})
{
    // The second id is derived from the first, so messages with different ids also differ there.
    // The body and sender go in untouched, which lets tests store padded senders such as " ann ".
    const ChatMessagePtr stored = await(F::context().messageStore().addIncomingMessage(
        chatId, sender, body, Timestamp::fromMillis(when.toMSecsSinceEpoch()), id, QStringLiteral("p-") + id, std::move(draft)));
    // QVERIFY returns only from this helper. The test is marked as failed, but its function runs
    // on after the call.
    QVERIFY(stored);
}

// Lets the sheet's search (run off the event loop) end and show its results.
void settle(MessageSearchSheet *sheet)
{
    // Waiting for the pool finishes the work, and draining the events delivers it to the sheet;
    // one round may start another search, hence the loop. After 100 rounds it gives up silently,
    // and the caller's own comparisons then fail. A null sheet is accepted and does nothing.
    for (int i = 0; i < 100 && sheet && sheet->isSearching(); ++i) {
        QThreadPool::globalInstance()->waitForDone();
        drainEvents();
    }
}

// Keeps the order of the list, so a comparison with the returned ids checks the sorting as well as
// the matches.
QStringList idsOf(const QList<ChatMessagePtr> &messages)
{
    QStringList ids;
    for (const ChatMessagePtr &m : messages)
        ids.append(m->id());
    return ids;
}

} // namespace

class TstMessageSearch : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each of its data rows, so no messages carry over from one
    // row to the next. The fixture comes first because the lines after it use its context. Ann and
    // Bob are contacts; a sender such as "carol" is not, and tests rely on that.
    void init()
    {
        m_fixture.emplace();
        m_frame.emplace(QSize(720, 820));
        m_steps.clear();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        await(F::context().contactsStore().addContact(NormalizedId(QStringLiteral("ann")), QStringLiteral("Ann")));
        await(F::context().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
    }
    void cleanup()
    {
        // The widgets go first, while the stores they were given still exist. Draining the events
        // in between lets work posted during their destruction finish before the fixture and its
        // context are dropped.
        m_frame.reset();
        drainEvents();
        m_fixture.reset();
    }

    // What shows instead of the list when nothing is found.
    void emptyTexts_data()
    {
        // A filter counts only if it holds more than blanks. Without such a filter the sheet asks
        // for input; with one that matches nothing, it says so. A date range is a filter by
        // itself, so the last row expects "no matches" although no text or sender is given.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("ranged");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing typed") << "" << "" << false << MessageSearchSheet::kPrompt;
        QTest::newRow("blank text") << "   " << "" << false << MessageSearchSheet::kPrompt;
        QTest::newRow("blank sender") << "" << "  " << false << MessageSearchSheet::kPrompt;
        QTest::newRow("text found nowhere") << "pizza" << "" << false << MessageSearchSheet::kNoMatches;
        QTest::newRow("sender who never wrote") << "" << "carol" << false << MessageSearchSheet::kNoMatches;
        QTest::newRow("range without messages") << "" << "" << true << MessageSearchSheet::kNoMatches;
    }
    void emptyTexts()
    {
        QFETCH(QString, query);
        QFETCH(QString, sender);
        QFETCH(bool, ranged);
        QFETCH(QString, expected);
        // The chat has messages: an open search with no filter still lists none.
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch at noon"), at(7, 12));
        message(QStringLiteral("g1"), QStringLiteral("b1"), QStringLiteral("bob"), QStringLiteral("sure"), at(7, 13));
        open(group(QStringLiteral("g1")));

        // An empty sender column means that no sender is passed at all, while the two blanks of
        // "blank sender" do reach the sheet. The range covers 1 to 3 February, before both stored
        // messages, which are from 7 March.
        MessageSearchSheet *sheet = openSearch(query, sender.isEmpty() ? std::nullopt : std::optional<QString>(sender),
                                               ranged ? std::optional(Range{QDate(2025, 2, 1), QDate(2025, 2, 3)}) : std::nullopt);
        QVERIFY(sheet);
        QCOMPARE(sheet->emptyText(), expected);
        QVERIFY(sheet->results().isEmpty());
        QVERIFY(!sheet->resultsView()->isVisible());
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("sheet")});
        // The field has the focus at once; the sheet takes 62 % of the window.
        QCOMPARE(QApplication::focusWidget(), sheet->field());
        QCOMPARE(sheet->field()->placeholderText(), QStringLiteral("Search this conversation"));
        // For a frame 820 high, 62 % is 508.4, cut to 508, so heights from 506 to 510 pass.
        QVERIFY(std::abs(m_frame->layer->topLayer()->height() - int(m_frame->height() * 0.62)) <= 2);
    }

    void senderOnlyListsTheirMessagesNewestFirst()
    {
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("first"), at(3, 9));
        message(QStringLiteral("g1"), QStringLiteral("b1"), QStringLiteral("bob"), QStringLiteral("second"), at(4, 9));
        message(QStringLiteral("g1"), QStringLiteral("a2"), QStringLiteral("ann"), QStringLiteral("third"), at(5, 9));
        // The padded sender must count as "ann", both in the filter and in the list of people. The
        // message in g2 has the same sender and must stay out.
        message(QStringLiteral("g1"), QStringLiteral("a3"), QStringLiteral(" ann "), QStringLiteral("fourth"), at(6, 9));
        message(QStringLiteral("g2"), QStringLiteral("x1"), QStringLiteral("ann"), QStringLiteral("elsewhere"), at(6, 10));
        open(group(QStringLiteral("g1")));
        MessageSearchSheet *sheet = openSearch();
        QVERIFY(sheet);

        // The chips know this chat's people, each once, and its first and
        // last day.
        const MessageSearchFiltersBar::Inputs &chips = sheet->filtersBar()->inputs();
        // Three spellings and messages of Ann's give one entry, keyed by the trimmed id. The dates
        // below come from g1's messages, from a1 on the 3rd to a3 on the 6th.
        QCOMPARE(chips.people, (QMap<QString, QString>{{QStringLiteral("ann"), QStringLiteral("Ann")},
                                                       {QStringLiteral("bob"), QStringLiteral("Bob")}}));
        QCOMPARE(chips.firstDate, std::optional(QDate(2025, 3, 3)));
        QCOMPARE(chips.lastDate, std::optional(QDate(2025, 3, 6)));
        QVERIFY(!chips.hasQuery);
        QVERIFY(!chips.onDone);

        // Choosing a person in the chips' menu.
        chips.onPerson(QStringLiteral("ann"));
        settle(sheet);
        QCOMPARE(idsOf(sheet->results()), (QStringList{QStringLiteral("a3"), QStringLiteral("a2"), QStringLiteral("a1")}));
        QCOMPARE(sheet->filtersBar()->inputs().selectedPersonId, std::optional<QString>(QStringLiteral("ann")));
        // An empty text means that the list is showing and no message stands in its place.
        QCOMPARE(sheet->emptyText(), QString());
        // Each row as the view shows it: preview, detail, forward arrow.
        const std::optional<ItemEntries::Entry> row = WidgetTest::entry(&*m_frame, QStringLiteral("message-search-result-a3"));
        QVERIFY(row);
        const std::optional<ItemEntries::Entry> detail =
            WidgetTest::entry(&*m_frame, QStringLiteral("message-search-result-a3-detail"));
        QVERIFY(detail);
        // The time is formatted by the same store the app uses, so the expectation holds whatever
        // date and time format is in force. The name is "Ann" although this message was stored
        // with " ann ".
        QCOMPARE(detail->text, QStringLiteral("Ann \u00b7 ")
                                   + F::context().dateTimeFormatStore().formatMessageTimestamp(
                                       Timestamp::fromMillis(at(6, 9).toMSecsSinceEpoch())));
        QVERIFY(WidgetTest::entry(&*m_frame, QStringLiteral("message-search-result-a3-open")));

        // "Anyone" again: no filter at all lists nothing.
        chips.onPerson(std::nullopt);
        QCOMPARE(sheet->emptyText(), MessageSearchSheet::kPrompt);
    }

    void oneDayRangeIsMidnightToMidnight()
    {
        // Four messages sit on the edges of 7 March: one second before it, its first second, its
        // last second, and the first second of the 8th. The bodies alternate, so that "late"
        // matches one message inside the day and one outside it.
        message(QStringLiteral("g1"), QStringLiteral("before"), QStringLiteral("ann"), QStringLiteral("late"), at(6, 23, 59, 59));
        message(QStringLiteral("g1"), QStringLiteral("start"), QStringLiteral("ann"), QStringLiteral("early"), at(7, 0, 0, 0));
        message(QStringLiteral("g1"), QStringLiteral("end"), QStringLiteral("bob"), QStringLiteral("late"), at(7, 23, 59, 59));
        message(QStringLiteral("g1"), QStringLiteral("after"), QStringLiteral("bob"), QStringLiteral("early"), at(8, 0, 0, 0));
        open(group(QStringLiteral("g1")));
        MessageSearchSheet *sheet = openSearch();
        QVERIFY(sheet);

        // Start and end are the same day, and both ends are included: "start" at 00:00:00 and
        // "end" at 23:59:59 are found, "before" and "after" are not.
        sheet->filtersBar()->inputs().onDateRange(Range{QDate(2025, 3, 7), QDate(2025, 3, 7)});
        settle(sheet);
        QCOMPARE(idsOf(sheet->results()), (QStringList{QStringLiteral("end"), QStringLiteral("start")}));
        QCOMPARE(sheet->filtersBar()->inputs().dateRange, std::optional(Range{QDate(2025, 3, 7), QDate(2025, 3, 7)}));
        // With text as well, both filters hold.
        sheet->field()->setText(QStringLiteral("LATE"));
        settle(sheet);
        QCOMPARE(idsOf(sheet->results()), QStringList{QStringLiteral("end")});
        QVERIFY(sheet->filtersBar()->inputs().hasQuery);
    }

    void findsAnAttachmentByItsNameOnly()
    {
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att-1");
        file.attachmentName = QStringLiteral("Quarterly-Report.pdf");
        file.attachmentMime = QStringLiteral("application/pdf");
        file.attachmentPath = QStringLiteral("attachments/att-1.bin");
        // The body is just "Attachment", which does not contain "report". The match can therefore
        // come only from the file name "Quarterly-Report.pdf", again without regard to case.
        message(QStringLiteral("g1"), QStringLiteral("f1"), QStringLiteral("ann"), QStringLiteral("Attachment"), at(7, 9), file);
        message(QStringLiteral("g1"), QStringLiteral("t1"), QStringLiteral("bob"), QStringLiteral("see the numbers"), at(7, 10));
        open(group(QStringLiteral("g1")));
        MessageSearchSheet *sheet = openSearch(QStringLiteral("report"));
        QVERIFY(sheet);
        QCOMPARE(idsOf(sheet->results()), QStringList{QStringLiteral("f1")});
    }

    // How the chips and the result lines name senders.
    void senderLabels_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("expected");
        // "<own>" is a marker that the test replaces with the real id. Data functions run before
        // init(), so the identity store cannot be asked here.
        QTest::newRow("own id") << false << "<own>" << "You";
        // The loaded identity always has an id: "local" is someone else.
        QTest::newRow("local with an own id") << false << "local" << "local";
        QTest::newRow("contact") << false << "bob" << "Bob";
        QTest::newRow("stranger in a group") << false << "carol" << "carol";
        // In a direct chat a sender who is no contact takes the name of the chat's other party,
        // here "Dana"; in a group the bare id is shown.
        QTest::newRow("stranger in a direct chat") << true << "carol" << "Dana";
    }
    void senderLabels()
    {
        QFETCH(bool, direct);
        QFETCH(QString, sender);
        QFETCH(QString, expected);
        if (sender == QLatin1String("<own>"))
            sender = F::context().identityStore().publicId();
        ThreadScreenParams params = group(QStringLiteral("g1"));
        if (direct) {
            params.chatId = F::direct(QStringLiteral("dana"), QStringLiteral("Dana"));
            params.contactId = QStringLiteral("dana");
            params.title = QStringLiteral("Dana");
        }
        // Stored only after params.chatId is final, so the message lands in the chat that is about
        // to be opened, be it the group or the direct one.
        message(params.chatId, QStringLiteral("m1"), sender, QStringLiteral("hello"), at(7, 9));
        open(params);
        MessageSearchSheet *sheet = openSearch(QStringLiteral("hello"));
        QVERIFY(sheet);
        // The label is checked in two places, because the chips and the result lines both have to
        // name the sender in the same way.
        QCOMPARE(sheet->filtersBar()->inputs().people.value(sender.trimmed()), expected);
        const QString detail = sheet->resultsModel()->index(0, 0).data(MessageSearchSheet::DetailRole).toString();
        QVERIFY2(detail.startsWith(expected + QStringLiteral(" \u00b7 ")), qPrintable(detail));
    }

    // A chosen result is shown in the chat, unless the screen moved on to
    // another chat while the sheet was open.
    void choosingAResult_data()
    {
        QTest::addColumn<bool>("switchChat");
        QTest::newRow("same chat") << false;
        QTest::newRow("after a switch of chat") << true;
    }
    void choosingAResult()
    {
        QFETCH(bool, switchChat);
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch?"), at(7, 9));
        // Forty later messages, at 10:00 to 10:39, push "a1" far up the history, so choosing it
        // means a jump away from the newest messages.
        for (int i = 0; i < 40; ++i)
            message(QStringLiteral("g1"), QStringLiteral("n%1").arg(i), QStringLiteral("bob"), QStringLiteral("line %1").arg(i),
                    at(7, 10, i));
        message(QStringLiteral("g2"), QStringLiteral("x1"), QStringLiteral("ann"), QStringLiteral("other"), at(7, 9));
        ThreadScreen *screen = open(group(QStringLiteral("g1")));
        // The composer gets the focus first, so that the last check of this test can tell that the
        // jump did not hand it back.
        screen->composer().textField()->setFocus();
        MessageSearchSheet *sheet = openSearch(QStringLiteral("lunch"));
        QVERIFY(sheet);
        if (switchChat) {
            // The same screen object changes to g2 while the sheet, still listing results from g1,
            // stays open above it.
            screen->setParams(group(QStringLiteral("g2")));
            drainEvents();
        }
        // Read after the switch, because the switch itself may alter the target. What is compared
        // later is only the effect of choosing the result.
        const std::optional<QString> targetBefore = screen->historyController().state().target;

        QVERIFY(WidgetTest::tap(&*m_frame, QStringLiteral("message-search-result-a1")));
        drainEvents();
        QCOMPARE(m_frame->layer->layerCount(), 0);
        const HistoryController::State state = screen->historyController().state();
        // The sheet closes in both cases. After a switch the id belongs to a chat that is no
        // longer shown, so the history must neither move to it nor highlight anything.
        if (switchChat) {
            QCOMPARE(state.target, targetBefore);
            QCOMPARE(state.highlighted, std::nullopt);
        } else {
            QCOMPARE(state.target, std::optional<QString>(QStringLiteral("a1")));
            QCOMPARE(state.highlighted, std::optional<QString>(QStringLiteral("a1")));
            QVERIFY(QApplication::focusWidget() != screen->composer().textField());
        }
    }

    void closeButtonClosesWithoutAResult()
    {
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch?"), at(7, 9));
        ThreadScreen *screen = open(group(QStringLiteral("g1")));
        // Remembered before the sheet opens, so the test can show that closing it by the button
        // leaves the history where it was.
        const std::optional<QString> targetBefore = screen->historyController().state().target;
        MessageSearchSheet *sheet = openSearch(QStringLiteral("lunch"));
        QVERIFY(sheet);
        QCOMPARE(sheet->closeButton()->toolTip(), QStringLiteral("Close search"));
        QVERIFY(WidgetTest::tap(&*m_frame, QStringLiteral("message-search-dismiss")));
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(screen->historyController().state().target, targetBefore);
        QCOMPARE(screen->historyController().state().highlighted, std::nullopt);
    }

    // The screen's own filters open the search (after its first frame).
    void initialSearch_data()
    {
        QTest::addColumn<std::optional<QString>>("query");
        QTest::addColumn<std::optional<QString>>("sender");
        QTest::addColumn<bool>("ranged");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QStringList>("results");
        // The columns hold optionals, and QtTest wants each value in exactly the column's type, so
        // the cells are built explicitly. Absent and blank values are separate rows, and neither
        // may open the sheet.
        QTest::newRow("nothing") << std::optional<QString>() << std::optional<QString>() << false << false << QStringList();
        QTest::newRow("blanks") << std::optional<QString>(QStringLiteral("  ")) << std::optional<QString>(QStringLiteral(" "))
                                << false << false << QStringList();
        // The range is 5 to 6 March, so "a1" and "b1" are in and "a2" on the 8th is out; the
        // newest comes first.
        QTest::newRow("only a date range") << std::optional<QString>() << std::optional<QString>() << true << true
                                           << QStringList{QStringLiteral("b1"), QStringLiteral("a1")};
        // The blanks around the text are dropped: "lunch" is searched for and is also what the
        // field shows.
        QTest::newRow("padded text") << std::optional<QString>(QStringLiteral("  lunch ")) << std::optional<QString>() << false
                                     << true << QStringList{QStringLiteral("a2"), QStringLiteral("a1")};
        QTest::newRow("only a sender") << std::optional<QString>() << std::optional<QString>(QStringLiteral("bob")) << false
                                       << true << QStringList{QStringLiteral("b1")};
    }
    void initialSearch()
    {
        QFETCH(std::optional<QString>, query);
        QFETCH(std::optional<QString>, sender);
        QFETCH(bool, ranged);
        QFETCH(bool, opens);
        QFETCH(QStringList, results);
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch?"), at(5, 9));
        message(QStringLiteral("g1"), QStringLiteral("b1"), QStringLiteral("bob"), QStringLiteral("yes"), at(6, 9));
        message(QStringLiteral("g1"), QStringLiteral("a2"), QStringLiteral("ann"), QStringLiteral("lunch at one"), at(8, 9));
        ThreadScreenParams params = group(QStringLiteral("g1"));
        params.initialQuery = query;
        params.initialSenderId = sender;
        if (ranged)
            params.initialDateRange = ChatListFilterState::DateRange{QDate(2025, 3, 5), QDate(2025, 3, 6)};
        open(params);
        // What the screen does after its first frame.
        if (!shownSheet())
            m_screen->messageSearch().showInitialMessageSearch();
        drainEvents();

        MessageSearchSheet *sheet = shownSheet();
        // The sheet is null in the rows that expect none; settle() allows for that, and the
        // comparison below ends those rows.
        settle(sheet);
        QCOMPARE(sheet != nullptr, opens);
        if (!sheet)
            return;
        QCOMPARE(sheet->field()->text(), query.value_or(QString()).trimmed());
        QCOMPARE(sheet->selectedSenderId(), sender);
        // The screen takes the range as the chat list's type and the sheet reports it as its own
        // type, so the days are compared after that conversion.
        QCOMPARE(sheet->selectedDateRange(),
                 ranged ? std::optional(Range{QDate(2025, 3, 5), QDate(2025, 3, 6)}) : std::optional<Range>());
        QCOMPARE(idsOf(sheet->results()), results);
    }

    void clearAllResetsEverythingAtOnce()
    {
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch?"), at(5, 9));
        open(group(QStringLiteral("g1")));
        // All three filters are set and "a1" passes them all, so each one has something to clear.
        MessageSearchSheet *sheet = openSearch(QStringLiteral("lunch"), QStringLiteral("ann"), Range{QDate(2025, 3, 1), QDate(2025, 3, 9)});
        QVERIFY(sheet);
        QCOMPARE(idsOf(sheet->results()), QStringList{QStringLiteral("a1")});
        // Created after the first search has settled, so it counts only the resets caused by
        // "clear all".
        QSignalSpy resets(sheet->resultsModel(), &QAbstractItemModel::modelReset);

        QVERIFY(WidgetTest::tap(&*m_frame, QStringLiteral("message-search-clear-all")));
        QCOMPARE(sheet->field()->text(), QString());
        QCOMPARE(sheet->selectedSenderId(), std::nullopt);
        QCOMPARE(sheet->selectedDateRange(), std::nullopt);
        QCOMPARE(sheet->emptyText(), MessageSearchSheet::kPrompt);
        // Three filters are cleared but the model is reset once. Clearing them one by one would
        // run through half-cleared states, each with results of its own.
        QCOMPARE(resets.count(), 1);
        const MessageSearchFiltersBar::Inputs &chips = sheet->filtersBar()->inputs();
        QVERIFY(!chips.hasQuery && !chips.selectedPersonId && !chips.dateRange);
        // The button belongs to the set filters and goes away with the last of them.
        QVERIFY(!WidgetTest::find(&*m_frame, QStringLiteral("message-search-clear-all")));
    }

    void followsTheMessageStore()
    {
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch?"), at(5, 9));
        open(group(QStringLiteral("g1")));
        MessageSearchSheet *sheet = openSearch(QStringLiteral("lunch"));
        QVERIFY(sheet);
        // Watches the model through the arrival and removal below, and reports a breach of the
        // model rules as a test failure.
        QAbstractItemModelTester tester(sheet->resultsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        // Carol's message matches in spite of the capital L and is newer, so it goes on top. The
        // match in g2 belongs to another chat and must change neither the results nor the people.
        message(QStringLiteral("g1"), QStringLiteral("c1"), QStringLiteral("carol"), QStringLiteral("Lunch is late"), at(6, 9));
        message(QStringLiteral("g2"), QStringLiteral("x1"), QStringLiteral("ann"), QStringLiteral("lunch elsewhere"), at(6, 10));
        settle(sheet);
        QCOMPARE(idsOf(sheet->results()), (QStringList{QStringLiteral("c1"), QStringLiteral("a1")}));
        QCOMPARE(sheet->filtersBar()->inputs().people.keys(), (QStringList{QStringLiteral("ann"), QStringLiteral("carol")}));
        QCOMPARE(sheet->filtersBar()->inputs().lastDate, std::optional(QDate(2025, 3, 6)));

        await(F::context().messageStore().removeChatMessages(QStringLiteral("g1")));
        settle(sheet);
        // The query is still in the field, so an emptied chat gives "no matches" and not the
        // prompt. With no messages left there is no first day either.
        QCOMPARE(sheet->emptyText(), MessageSearchSheet::kNoMatches);
        QCOMPARE(sheet->filtersBar()->inputs().firstDate, std::nullopt);
    }

    // A typed letter searches again at once; a row's texts are worked out
    // only for the rows the view shows, however many are found.
    void keystrokeWorkFollowsTheRowsShown()
    {
        const QDateTime start(QDate(2025, 3, 1), QTime(0, 0), Qt::LocalTime);
        // One message a minute from midnight makes "m0" the oldest and "m399" the newest. The
        // bodies run from "note 0" to "note 399".
        for (int i = 0; i < 400; ++i)
            message(QStringLiteral("g1"), QStringLiteral("m%1").arg(i), QStringLiteral("ann"), QStringLiteral("note %1").arg(i),
                    start.addSecs(i * 60));
        int previews = 0;
        int details = 0;
        MessageSearchSheet::Inputs inputs;
        inputs.chatId = QStringLiteral("g1");
        // One letter too many: no body contains "notes", so nothing is found and no row is drawn.
        // Deleting the "s" then matches all 400, and the counters measure just that keystroke.
        inputs.initialQuery = QStringLiteral("notes");
        inputs.senderLabel = [](const QString &id) { return id; };
        // The counters are captured by reference and go up each time the sheet asks for a row's
        // text, which is how the test sees how many rows were worked out.
        inputs.previewText = [&previews](const ChatMessage &m) {
            ++previews;
            return m.body();
        };
        inputs.resultDetail = [&details](const ChatMessage &m) {
            ++details;
            return m.id();
        };
        // Built without a thread screen, because the counting callbacks have to be handed in
        // through the inputs.
        auto *sheet = new MessageSearchSheet(inputs, F::context().messageStore());
        QPointer<MessageSearchSheet> guard(sheet);
        // The task is started and not awaited, since the sheet has to stay open for the checks. It
        // is passed as a parameter and not captured: a coroutine keeps its parameters in its own
        // frame, while captures live in the lambda object, which is gone after this statement.
        Async::startLogged([](QCoro::Task<std::optional<QString>> shown) -> QCoro::Task<void> { co_await std::move(shown); }(
                               MessageSearchSheet::show(m_frame->page(), sheet)),
                           QStringLiteral("test"), QStringLiteral("sheet"));
        drainEvents();
        QVERIFY(guard && sheet->isVisible());
        settle(sheet);
        QCOMPARE(QApplication::focusWidget(), sheet->field());
        QCOMPARE(sheet->emptyText(), MessageSearchSheet::kNoMatches);

        QTest::keyClick(sheet->field(), Qt::Key_Backspace);
        settle(sheet);
        drainEvents();
        QCOMPARE(sheet->results().size(), 400);
        QCOMPARE(sheet->results().first()->id(), QStringLiteral("m399"));
        // All 400 messages are found, but only the few rows that fit the view may ask for their
        // texts. The lower bound shows that the callbacks are used at all.
        QVERIFY(previews > 0 && previews < 30);
        QVERIFY(details > 0 && details < 30);
        // Typed on while a search waits for a worker: the latest text's
        // results are the ones shown, once.
        QThreadPool &pool = *QThreadPool::globalInstance();
        const int threads = pool.maxThreadCount();
        // With one thread, and that one held by the gate, a new search can only queue. This makes
        // "still searching" a certain state and not a matter of timing. The old count is put back
        // once the search is done, as the pool is shared by the whole process.
        pool.setMaxThreadCount(1);
        QSemaphore gate;
        pool.start([&gate] { gate.acquire(); });
        QSignalSpy resets(sheet->resultsModel(), &QAbstractItemModel::modelReset);
        sheet->field()->setText(QStringLiteral("note 39"));
        sheet->field()->setText(QStringLiteral("note 3"));
        QVERIFY(sheet->isSearching());
        // Until the new results arrive the old ones stay on show; the list is not emptied in the
        // meantime.
        QCOMPARE(sheet->results().size(), 400);
        // The gate has to open before settle(), which waits for the pool to finish and would
        // otherwise wait forever for the task holding the thread.
        gate.release();
        settle(sheet);
        pool.setMaxThreadCount(threads);
        // Two texts were set but only one reset is seen, so the overtaken "note 39", with 11
        // matches, never reached the view.
        QCOMPARE(resets.count(), 1);
        // "note 3" is found in 3, in 30 to 39 and in 300 to 399: 1 + 10 + 100 = 111 messages.
        QCOMPARE(sheet->results().size(), 111);
        QCOMPARE(sheet->results().first()->id(), QStringLiteral("m399"));
        QCOMPARE(sheet->results().last()->id(), QStringLiteral("m3"));
        sheet->field()->setText(QStringLiteral("note"));
        settle(sheet);
        // Scrolled to the end, the rows coming into view get theirs.
        sheet->resultsView()->scrollToBottom();
        drainEvents();
        // The counter is never set back, so this bound covers the rows of every search so far and
        // those that came into view at the end.
        QVERIFY(details < 60);
        const std::optional<ItemEntries::Entry> last = WidgetTest::entry(&*m_frame, QStringLiteral("message-search-result-m0-detail"));
        QVERIFY(last);
        QCOMPARE(last->text, QStringLiteral("m0"));
        // The chosen row closes the sheet with its message.
        QSignalSpy chosen(sheet, &MessageSearchSheet::chosen);
        QVERIFY(WidgetTest::tap(&*m_frame, QStringLiteral("message-search-result-m0")));
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.first().first().toString(), QStringLiteral("m0"));
        QCOMPARE(m_frame->layer->layerCount(), 0);
    }

    void collectionSheet_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<int>("shown");
        QTest::newRow("saved") << "saved" << int(ChatCollectionTab::saved);
        QTest::newRow("media") << "media" << int(ChatCollectionTab::media);
        // The value -1 stands for "no sheet": a tab name that is not known must open nothing.
        QTest::newRow("unknown") << "files" << -1;
    }
    void collectionSheet()
    {
        QFETCH(QString, tab);
        QFETCH(int, shown);
        message(QStringLiteral("g1"), QStringLiteral("a1"), QStringLiteral("ann"), QStringLiteral("lunch?"), at(5, 9));
        ThreadScreen *screen = open(group(QStringLiteral("g1")));
        screen->messageSearch().showMessageCollection(tab);
        drainEvents();
        auto *sheet = m_frame->findChild<ChatMessageCollectionSheet *>();
        QCOMPARE(sheet != nullptr, shown >= 0);
        if (!sheet)
            return;
        QCOMPARE(sheet->currentTab(), shown);
        // "Show in conversation" closes the sheet and jumps in the chat.
        sheet->controller().jump(F::context().messageStore().getMessage(QStringLiteral("g1"), QStringLiteral("a1")));
        drainEvents();
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(screen->historyController().state().target, std::optional<QString>(QStringLiteral("a1")));
    }

    // The sheet with results, written to PNG (OSKEL_RENDER_DIR, else the
    // working directory's "message_search_render") to be looked at.
    void renders()
    {
        TestSupport::await(F::context().identityStore().setDisplayName(QStringLiteral("Mira")));
        const QString own = F::context().identityStore().publicId();
        // The messages vary what a row has to cope with: the user's own message, a text too long
        // for one line, an emoji, and a sender who is no contact. The fifth does not contain
        // "lunch", so four are found.
        message(QStringLiteral("g1"), QStringLiteral("r1"), QStringLiteral("ann"), QStringLiteral("Lunch on Friday? The new place by the river"), at(3, 12, 5));
        message(QStringLiteral("g1"), QStringLiteral("r2"), own, QStringLiteral("Lunch sounds good"), at(3, 12, 9));
        message(QStringLiteral("g1"), QStringLiteral("r3"), QStringLiteral("bob"),
                QStringLiteral("I'll book the table for lunch, we are six or seven people if everyone comes along, and "
                               "I will ask for the terrace if the weather holds up through the week"),
                at(5, 18, 40));
        message(QStringLiteral("g1"), QStringLiteral("r4"), QStringLiteral("carol"), QStringLiteral("Lunch \U0001F37D\uFE0F"), at(6, 8, 2));
        message(QStringLiteral("g1"), QStringLiteral("r5"), QStringLiteral("ann"), QStringLiteral("nothing to see"), at(6, 9));
        open(group(QStringLiteral("g1"), QStringLiteral("Team")));
        MessageSearchSheet *sheet = openSearch(QStringLiteral("lunch"));
        QVERIFY(sheet);
        QCOMPARE(sheet->results().size(), 4);
        drainEvents();
        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("message_search_render")));
        QVERIFY(QDir().mkpath(dir));
        // Only the saving is checked; the picture is not compared with anything.
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(QStringLiteral("message-search-sheet.png"))));
    }

private:
    static ThreadScreenParams group(const QString &chatId, const QString &title = QString())
    {
        ThreadScreenParams params;
        params.chatId = chatId;
        params.title = title;
        return params;
    }

    // The screen as a page of the frame, past its first frame.
    ThreadScreen *open(const ThreadScreenParams &params)
    {
        // The services are a copy, changed for the test before the push. The route's builder
        // captures them and the params by value, so it does not depend on this function's locals
        // when it runs.
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return true; };
        services.stepObserver = [this](const QString &step) { m_steps.append(step); };
        auto pushed = m_frame->navigator->push(Route{QStringLiteral("/thread/") + params.chatId,
                                                     [services, params] { return new ThreadScreen(services, params); }});
        Q_UNUSED(pushed);
        // The tests ask which widget has the focus, and Qt gives that only to a widget in the
        // active window.
        m_frame->activateWindow();
        drainEvents();
        // Looked up after the events are drained, so that the route has had its turn to build the
        // screen. The clock then moves on by 32 ms to get past the first frame.
        m_screen = m_frame->findChild<ThreadScreen *>();
        UiTest::advance(m_fixture->clock, 32);
        return m_screen;
    }

    // Needs open() to have run. Returns null when no sheet appeared, so callers check the result
    // before using it.
    MessageSearchSheet *openSearch(const QString &query = QString(), std::optional<QString> sender = std::nullopt,
                                   std::optional<Range> range = std::nullopt)
    {
        std::optional<ChatListFilterState::DateRange> dates;
        if (range)
            dates = ChatListFilterState::DateRange{range->start, range->end};
        // Started in the screen's own scope and not awaited, so the test can go on working with
        // the sheet while it is open.
        m_screen->taskScope().start(m_screen->messageSearch().showMessageSearch(query, sender, dates), QStringLiteral("test"));
        drainEvents();
        MessageSearchSheet *sheet = shownSheet();
        settle(sheet);
        return sheet;
    }

    MessageSearchSheet *shownSheet() const
    {
        // Visibility decides, so a sheet that is still among the children but already hidden does
        // not count as open.
        for (MessageSearchSheet *sheet : m_frame->findChildren<MessageSearchSheet *>()) {
            if (sheet->isVisible())
                return sheet;
        }
        return nullptr;
    }

    std::optional<ChatListFixture> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    // Screens are given its address, so it has to outlive them; it does, because cleanup()
    // destroys the frame while the test object still exists.
    QuietProtection m_protection;
    // Becomes null by itself when cleanup() destroys the frame and the screen with it.
    QPointer<ThreadScreen> m_screen;
    QStringList m_steps;
};

// Creates main() with a QApplication, which widgets need. The include below it brings in moc's
// code, required because a Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TstMessageSearch)
#include "tst_message_search.moc"
