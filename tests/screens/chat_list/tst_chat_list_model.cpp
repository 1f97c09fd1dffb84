/*
 * Checks that the chat list's model, which updates itself row by row as stores and filter change,
 * ends up where a rebuild from scratch would. Each step changes a store or the filter, drains the
 * event loop, and then compares the model with literal expectations and with rows and a summary
 * derived afresh through ChatListFilter and ChatListSummaries. A Mirror listens to the model's
 * signals and replays them on its own id list, which shows whether a view that knows only the
 * signals would stay in step. The steps of a table share one model and build on each other, so
 * their order matters.
 */
#include "support/chat_list_fixture.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "screens/chat_list/chat_list_model.h"
#include "state/date_time_format_store.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using TestSupport::await;

namespace {

using F = ChatListFixture;

// A copy of the model's chat ids kept only from its announcements, and what
// they were: "inserted g1 0", "removed g1 2", "moved g1 2>0", "changed g1",
// "reset".
struct Mirror
{
    // Starts from the ids the model holds now and follows the signals from there. The handlers
    // capture this, so a Mirror must stay where it was built and must not be gone while the model
    // still emits.
    explicit Mirror(ChatListModel &model)
        : model(model)
        , ids(model.chatIds())
    {
        // Sent after the insertion, so the model can already be asked for the new rows. Going
        // upwards keeps each insert position right when a range arrives.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model, [this](const QModelIndex &, int first, int last) {
            for (int row = first; row <= last; ++row) {
                const QString id = this->model.inputsAt(row).chatId;
                ids.insert(row, id);
                caught << QStringLiteral("inserted %1 %2").arg(id).arg(row);
            }
        });
        // Sent before the removal. The names come from the mirror's own list, which is why the ids
        // are dropped only after the loop. Rows are noted from the bottom up, so each number is
        // still valid when rows go one by one: removing 0 to 1 of [a, b] gives "removed b 1", then
        // "removed a 0".
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, &model, [this](const QModelIndex &, int first, int last) {
            for (int row = last; row >= first; --row)
                caught << QStringLiteral("removed %1 %2").arg(ids.at(row)).arg(row);
            ids.remove(first, last - first + 1);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &model,
                         [this](const QModelIndex &, int first, int last, const QModelIndex &, int destination) {
                             // The code below handles a single moved row. A longer range fails the
                             // test here and leaves only this handler.
                             QVERIFY(first == last);
                             // Qt gives the destination as the row to insert before, counted while
                             // the moved row is still in place. Moving row 0 to the end of four
                             // rows arrives as 4 and ends at 3; moving row 2 to the top arrives as
                             // 0 and stays 0.
                             const int to = destination > first ? destination - 1 : destination;
                             caught << QStringLiteral("moved %1 %2>%3").arg(ids.at(first)).arg(first).arg(to);
                             ids.move(first, to);
                         });
        // A range becomes one entry per row, so a signal covering more rows than needed shows up
        // as extra "changed" entries.
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model, [this](const QModelIndex &from, const QModelIndex &to) {
            for (int row = from.row(); row <= to.row(); ++row)
                caught << QStringLiteral("changed %1").arg(ids.at(row));
        });
        // A reset says nothing about single rows, so the ids have to be read again from the model.
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] {
            ids = this->model.chatIds();
            caught << QStringLiteral("reset");
        });
    }

    // Hands over what was caught and leaves the list empty, so each step sees only its own
    // signals.
    QStringList take() { return std::exchange(caught, {}); }

    ChatListModel &model;
    // Apart from the start and a reset, changed by the row signals alone. A difference from the
    // model's chatIds() means a signal was missing, wrong or out of order.
    QStringList ids;
    QStringList caught;
};

// The rows as a whole rebuild would make them now.
QList<ChatListSummaries::ConversationRowInputs> rebuilt(const ChatListModel &model, const QString &selected)
{
    // Uses the model's snapshot and filter state but none of its rows, so a row the model forgot
    // to update differs from the one made here. The order of the visible chats is the expected row
    // order.
    const ChatListFilter::Result result = ChatListFilter::derive(model.snapshot(), model.filterState());
    QList<ChatListSummaries::ConversationRowInputs> rows;
    for (const ChatThreadPtr &chat : result.visible)
        rows.append(ChatListSummaries::rowInputs(ScreenFactory(F::context()).chatListServices(), *chat, selected, Clock::instance().now()));
    return rows;
}

// Reads the rows as the model keeps them, without deriving anything, to be compared with
// rebuilt().
QList<ChatListSummaries::ConversationRowInputs> shown(const ChatListModel &model)
{
    QList<ChatListSummaries::ConversationRowInputs> rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows.append(model.inputsAt(row));
    return rows;
}

// The summary as a walk over every chat makes it: the filter's own
// derivation for the tabs, and each chat counted for the archive entry and
// the empty state.
ChatListModel::Summary derivedSummary(const ChatListModel &model)
{
    // Taken once, so the tabs and the counts below are worked out from the same state.
    const ChatListFilter::Snapshot snap = model.snapshot();
    const ChatListFilter::Result result = ChatListFilter::derive(snap, model.filterState());
    ChatListModel::Summary summary;
    summary.options = result.options;
    summary.effectiveCategory = result.effectiveCategory;
    summary.unreadCounts = result.unreadCounts;
    for (const ChatThreadPtr &chat : snap.chats) {
        // Both archive numbers count chats, not messages: an archived chat with 2 unread messages
        // adds one to each.
        if (chat->archived()) {
            ++summary.archivedChats;
            if (snap.unreadCounts.value(chat->id()) > 0)
                ++summary.archivedUnread;
        }
        // Counts the chats on the side being shown, archived or not, before category and search
        // narrow them. A search without matches therefore leaves this number alone.
        if (chat->archived() == model.filterState().showingArchived)
            ++summary.viewChats;
    }
    return summary;
}

// Puts all fields of a summary on one line for failure messages, with the unread counts as
// "category=count".
QString describe(const ChatListModel::Summary &summary)
{
    QStringList counts;
    for (auto it = summary.unreadCounts.cbegin(); it != summary.unreadCounts.cend(); ++it)
        counts << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    // The first arg call fills %1 to %3 together; the later ones each take the lowest place still
    // open, so their order must follow the numbering.
    return QStringLiteral("options %1 | in effect %2 | unread %3 | view %4 | archived %5 (%6 unread)")
        .arg(summary.options.join(QLatin1Char(',')), summary.effectiveCategory, counts.join(QLatin1Char(',')))
        .arg(summary.viewChats)
        .arg(summary.archivedChats)
        .arg(summary.archivedUnread);
}

// A macro and not a function, so that a failure is reported at the step's own line and the return
// inside QVERIFY2 leaves the test itself. The step is a plain C string.
#define COMPARE_SUMMARY(model, step)                                                                             \
    QVERIFY2((model).summary() == derivedSummary(model),                                                          \
             qPrintable(QStringLiteral("%1\nkept:    %2\nderived: %3")                                             \
                            .arg(QString::fromLatin1(step), describe((model).summary()), describe(derivedSummary(model)))))

// One line per row for failure messages. The last part holds the flags, so a pinned and selected
// row with one unread message ends in "1|PS".
QString describe(const QList<ChatListSummaries::ConversationRowInputs> &rows)
{
    QStringList out;
    for (const auto &row : rows)
        out << QStringLiteral("%1|%2|%3|%4|%5|%6%7")
                   .arg(row.chatId, row.title, row.preview, row.timeLabel)
                   .arg(row.unreadCount)
                   .arg(row.pinned ? QStringLiteral("P") : QString(), row.selected ? QStringLiteral("S") : QString());
    return out.join(QStringLiteral("\n"));
}

} // namespace

// The fixture is new for each test, while each test builds its own model, after its chats where
// the model should start with them.
class TstChatListModel : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_fixture.emplace(); }
    void cleanup() { m_fixture.reset(); }

    // Each store change moves exactly the rows it should, and the rows then
    // equal what a whole rebuild would show.
    void storeChangesMoveTheirRowsOnly()
    {
        // The rows start with the chat created last: ann, g2, g1. The row numbers in the steps
        // below all follow from this.
        AppContext &c = F::context();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        const QString ann = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        ChatListModel model(ScreenFactory(c).chatListServices());
        // Watches the model's signals and checks them against Qt's rules for item models,
        // reporting violations as test failures.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        Mirror mirror(model);
        QCOMPARE(model.chatIds(), (QStringList{ann, QStringLiteral("g2"), QStringLiteral("g1")}));
        // Kept outside the model because the steps change them by reference. The selected id is
        // also needed to rebuild the rows, and the filter carries over from one step to the next.
        QString selected;
        ChatListFilterState filter;

        // One change and the exact signals expected from it, in order. The name appears in the
        // failure texts.
        struct Step
        {
            const char *name;
            std::function<void()> change;
            QStringList expected;
        };
        // The rows run from [ann, g2, g1] to [g1, ann, g2] by the pin, [g1, ann] by archiving,
        // [g1, g3, ann] with the new chat, [g1, g3, ann, g2] after unarchiving and [g3, ann, g2,
        // g1] after the unpin. A pin gives two signals, the move and a change, since the pinned
        // state is part of the row's data. A message only changes its row and does not move it.
        const QList<Step> steps{
            {"a message", [] { F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("lunch at noon")); },
             {QStringLiteral("changed g1")}},
            {"an unread message", [] { F::unread(QStringLiteral("g2"), 1); }, {QStringLiteral("changed g2")}},
            {"a pin moves the chat up",
             [&c] { QVERIFY(await(c.chatStore().setPinned(NormalizedId(QStringLiteral("g1")), true))); },
             {QStringLiteral("moved g1 2>0"), QStringLiteral("changed g1")}},
            {"archived leaves the view",
             [&c] { QVERIFY(await(c.chatStore().archiveChat(NormalizedId(QStringLiteral("g2"))))); },
             {QStringLiteral("removed g2 2")}},
            {"a new chat comes after the pinned one", [] { F::group(QStringLiteral("g3"), QStringLiteral("New")); },
             {QStringLiteral("inserted g3 1")}},
            {"unarchived comes back in the store's order",
             [&c] { QVERIFY(await(c.chatStore().unarchiveChat(NormalizedId(QStringLiteral("g2"))))); },
             {QStringLiteral("inserted g2 3")}},
            {"a contact's name changes its chat's title",
             [&c] { QVERIFY(await(c.contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("ann")), QStringLiteral("Annie")))); },
             {QStringLiteral("changed ") + ann}},
            {"selected", [&model, &selected] { model.setSelectedChatId(selected = QStringLiteral("g3")); },
             {QStringLiteral("changed g3")}},
            {"an unpin moves the chat back",
             [&c] { QVERIFY(await(c.chatStore().setPinned(NormalizedId(QStringLiteral("g1")), false))); },
             {QStringLiteral("moved g1 0>3"), QStringLiteral("changed g1")}},
            {"a search keeps the matching rows",
             [&model, &filter] {
                 // Only g1 has a message with "lunch" so far, so three of the rows [g3, ann, g2,
                 // g1] go. They are removed from the bottom up, so the rows still to go keep their
                 // numbers.
                 filter.searchQuery = QStringLiteral("lunch");
                 model.setFilterState(filter);
             },
             {QStringLiteral("removed g2 2"), QStringLiteral("removed ") + ann + QStringLiteral(" 1"), QStringLiteral("removed g3 0")}},
            {"a message that matches brings its chat in",
             [] { F::message(QStringLiteral("g2"), QStringLiteral("peer"), QStringLiteral("lunch later?")); },
             {QStringLiteral("inserted g2 0")}},
            {"the search cleared", [&model, &filter] {
                 // The list is [g2, g1] here, so the two missing chats come in at 0 and 1 while
                 // the matching rows stay without a signal.
                 filter.searchQuery.clear();
                 model.setFilterState(filter);
             },
             {QStringLiteral("inserted g3 0"), QStringLiteral("inserted ") + ann + QStringLiteral(" 1")}},
            {"a deleted chat goes",
             [&c] { await(c.chatDeletionCoordinator().deleteChat(NormalizedId(QStringLiteral("g3")))); },
             {QStringLiteral("removed g3 0")}},
            {"the store's reset", [&c] { emit c.chatStore().chatsReset(); }, {QStringLiteral("reset")}},
        };
        for (const Step &step : steps) {
            step.change();
            // Lets any work still waiting in the event loop reach the model before the signals are
            // collected.
            TestSupport::drainEvents();
            // Three separate questions follow: were the right signals sent, do they add up to the
            // model's list, and does each row hold the right content. Correct signals with stale
            // row data would pass the first two.
            QCOMPARE_EQ(mirror.take(), step.expected);
            QCOMPARE_EQ(mirror.ids, model.chatIds());
            QVERIFY2(shown(model) == rebuilt(model, selected),
                     qPrintable(QStringLiteral("%1\nshown:\n%2\nrebuilt:\n%3")
                                    .arg(QString::fromLatin1(step.name), describe(shown(model)), describe(rebuilt(model, selected)))));
            COMPARE_SUMMARY(model, step.name);
        }
    }

    // The summary the list pane shows around the rows (category tabs and
    // their unread counts, the archive entry, the empty state) is kept chat
    // by chat and equals a walk over every chat after each change; a change
    // that leaves it as it was announces nothing.
    void summaryFollowsEachChange()
    {
        AppContext &c = F::context();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        const QString ann = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Family"));
        ChatListModel model(ScreenFactory(c).chatListServices());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Counts the announcements; how often one step announces is left open, only whether it
        // does.
        QSignalSpy announced(&model, &ChatListModel::summaryChanged);
        ChatListFilterState filter;
        COMPARE_SUMMARY(model, "at start");

        // Here the expectation is just whether the summary is announced. Its content is compared
        // with the derived one after each step.
        struct Step
        {
            const char *name;
            std::function<void()> change;
            bool announced;
        };
        const QList<Step> steps{
            {"a message changes no count", [] { F::message(QStringLiteral("g2"), QStringLiteral("peer"), QStringLiteral("hi")); }, false},
            {"unread in a chat-only category", [] { F::unread(QStringLiteral("g1"), 2); }, true},
            {"unread in a contact's category", [ann] { F::unread(ann, 1); }, true},
            {"unread without a category", [] { F::unread(QStringLiteral("g2"), 3); }, true},
            {"the category tab chosen",
             [&] {
                 // This choice stays in the filter through all later steps. When g1 is archived
                 // and g2 then loses "Work", the category in effect falls back to all although the
                 // selected one has not changed.
                 filter.selectedCategory = QStringLiteral("Work");
                 model.setFilterState(filter);
             },
             true},
            {"a second chat carries the category",
             [&c] { QVERIFY(await(c.chatStore().setCategory(NormalizedId(QStringLiteral("g2")), QStringLiteral("Work")))); }, true},
            {"a category carried by a new chat only",
             [] { F::group(QStringLiteral("g3"), QStringLiteral("New"), QStringLiteral("Side")); }, true},
            {"a chat archived with unread messages",
             [&c] { QVERIFY(await(c.chatStore().archiveChat(NormalizedId(QStringLiteral("g1"))))); }, true},
            {"a chat read", [&c] { await(c.chatUnreadStore().markChatRead(NormalizedId(QStringLiteral("g2")))); }, true},
            {"the category no listed chat carries falls back to all",
             [&c] { QVERIFY(await(c.chatStore().setCategory(NormalizedId(QStringLiteral("g2")), std::nullopt))); }, true},
            {"a category of the category store", [&c] { await(c.chatCategoryStore().addCategory(QStringLiteral("Side"))); }, true},
            {"a contact's category changed",
             [&c] { await(c.contactsStore().setContactCategory(NormalizedId(QStringLiteral("ann")), QStringLiteral("Work"))); }, true},
            {"the archived view",
             [&] {
                 // From here the archived side is shown. Deleting g3 later changes nothing in the
                 // summary: it is not archived, has nothing unread, and its category "Side" is by
                 // then in the category store too. Deleting the archived g1 does, as the archive
                 // counts drop from 1 to 0.
                 filter.showingArchived = true;
                 model.setFilterState(filter);
             },
             true},
            {"a search leaves the counts", [&] {
                 // The counts are made before the search applies, so even a search that leaves no
                 // row must not announce anything.
                 filter.searchQuery = QStringLiteral("nothing like it");
                 model.setFilterState(filter);
             },
             false},
            {"a deleted chat goes", [&c] { await(c.chatDeletionCoordinator().deleteChat(NormalizedId(QStringLiteral("g3")))); }, false},
            {"an archived chat deleted", [&c] { await(c.chatDeletionCoordinator().deleteChat(NormalizedId(QStringLiteral("g1")))); }, true},
            {"the store's reset", [&c] { emit c.chatStore().chatsReset(); }, false},
        };
        for (const Step &step : steps) {
            // Emptied before the change, so that announcements of the previous step are not
            // counted.
            announced.clear();
            step.change();
            TestSupport::drainEvents();
            COMPARE_SUMMARY(model, step.name);
            // Passes when there is at least one announcement for a step that expects it, or none
            // for a step that does not.
            QVERIFY2(announced.isEmpty() != step.announced, step.name);
        }
    }

    // Category and archive views: a chat's category change that takes an
    // option away falls back to "All".
    void categoryViewsFollowTheirOptions()
    {
        AppContext &c = F::context();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        ChatListModel model(ScreenFactory(c).chatListServices());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        Mirror mirror(model);
        ChatListFilterState filter;
        // The model starts with both chats. Choosing "Work" leaves g1 alone, and g2 joins above it
        // once it gets the same category.
        filter.selectedCategory = QStringLiteral("Work");
        model.setFilterState(filter);
        QCOMPARE(model.chatIds(), QStringList{QStringLiteral("g1")});
        QVERIFY(await(c.chatStore().setCategory(NormalizedId(QStringLiteral("g2")), QStringLiteral("Work"))));
        QCOMPARE(model.chatIds(), (QStringList{QStringLiteral("g2"), QStringLiteral("g1")}));
        // After this g1 has left the view and g2 is the last chat with "Work". Taking it from g2
        // as well removes the option itself, and the view must not be left empty.
        QVERIFY(await(c.chatStore().setCategory(NormalizedId(QStringLiteral("g1")), std::nullopt)));
        QVERIFY(await(c.chatStore().setCategory(NormalizedId(QStringLiteral("g2")), std::nullopt)));
        // No chat carries "Work" any more: the view is "All" again.
        QCOMPARE(model.lastResult().effectiveCategory, ChatListFilterState::allCategory());
        QCOMPARE(model.chatIds(), (QStringList{QStringLiteral("g2"), QStringLiteral("g1")}));
        // The fallback has to bring the rows back through signals as well, not just in the model's
        // own list.
        QCOMPARE(mirror.ids, model.chatIds());
        // Neither chat was ever archived, so this view is empty whatever category is selected.
        filter.showingArchived = true;
        model.setFilterState(filter);
        QCOMPARE(model.rowCount(), 0);
    }

    void rolesCarryTheRowsTexts()
    {
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("lunch at noon"));
        F::unread(QStringLiteral("g1"), 2);
        ChatListModel model(ScreenFactory(F::context()).chatListServices());
        // The index is used again after the unread count changes, which works because the only row
        // stays at 0.
        const QModelIndex row = model.index(0);
        QCOMPARE(row.data(ChatListModel::TitleRole).toString(), QStringLiteral("Team"));
        QCOMPARE(row.data(ChatListModel::PreviewRole).toString(), QStringLiteral("lunch at noon"));
        QCOMPARE(row.data(ChatListModel::BadgeTextRole).toString(), QStringLiteral("2"));
        QVERIFY(row.data(ChatListModel::GroupRole).toBool());
        // A group has no single contact behind it, so the role gives a null value and not an empty
        // string.
        QVERIFY(row.data(ChatListModel::ContactIdRole).isNull());
        // The label depends on the clock, so its text is taken from the model and used to build
        // the expected accessible name.
        const QString time = row.data(ChatListModel::TimeLabelRole).toString();
        QVERIFY(!time.isEmpty());
        QCOMPARE(row.data(ChatListModel::AccessibleNameRole).toString(),
                 QStringLiteral("Team, 2 unread messages, lunch at noon, ") + time);
        // Adds to the 2 from above: 100 unread messages no longer fit the badge, which stops at
        // "99+".
        F::unread(QStringLiteral("g1"), 98);
        QCOMPARE(row.data(ChatListModel::BadgeTextRole).toString(), QStringLiteral("99+"));
    }

    // Within one minute a time is converted once; a new message converts
    // only its own time, however many rows the list holds.
    void timeLabelsAreMadeOncePerMinute()
    {
        ListTimeLabels labels(F::context().dateTimeFormatStore());
        const Timestamp now = Clock::instance().now();
        // 3,600,000,000 microseconds, so the labelled time lies one hour before now.
        const Timestamp earlier = now.addMicros(-Q_INT64_C(3'600'000'000));
        const QString first = labels.label(earlier, now);
        // One second later the label is asked for again. The count staying at 1 shows that it was
        // kept and not converted anew.
        QCOMPARE(labels.label(earlier, now.addMicros(1'000'000)), first);
        QCOMPARE(labels.conversions(), 1);
        // 60,000,000 microseconds are a full minute, so this is another minute wherever in the
        // first one now was. The text is the same, but it has to be converted again.
        QCOMPARE(labels.label(earlier, now.addMicros(Q_INT64_C(60'000'000))), first);
        QCOMPARE(labels.conversions(), 2);

        // Twenty rows make the difference visible: relabelling the whole list for one message
        // would add far more than one conversion.
        for (int i = 0; i < 20; ++i)
            F::group(QStringLiteral("g%1").arg(i), QStringLiteral("Chat %1").arg(i));
        ChatListModel model(ScreenFactory(F::context()).chatListServices());
        // Read after the model is built, so conversions made for the first rows are not counted
        // against the message.
        const int before = model.timeLabels().conversions();
        F::message(QStringLiteral("g7"), QStringLiteral("peer"), QStringLiteral("hello"));
        QCOMPARE(model.timeLabels().conversions(), before + 1);
    }

private:
    // Optional, so that init can build a new fixture for each test and cleanup can drop it at a
    // fixed point.
    std::optional<ChatListFixture> m_fixture;
};

QTEST_MAIN(TstChatListModel)
#include "tst_chat_list_model.moc"
