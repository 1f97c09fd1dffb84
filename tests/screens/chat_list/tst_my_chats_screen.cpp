/*
 * Drives the chat list screen through a real navigator and real stores and checks what a user
 * would see: which chats are listed, which conversation fills the pane, and which widgets and rows
 * survive an update. A test sets a custom username, seeds chats through the fixture, opens the
 * screen, changes a store or a control, and then drains the event queue before it looks again. The
 * draining matters because the screen recomputes its list on a later turn of the event loop, not
 * inside the store call. Fixture and window are built anew for each test, with the window gone
 * before the fixture.
 */
#include "support/chat_list_fixture.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "core/oskel/oskel_message_requests.h"
#include "screens/chat_list/my_chats_screen.h"
#include "screens/conversation/thread_screen.h"
#include "state/backup_reminder_store.h"
#include "widgets/backup_reminder.h"
#include "widgets/message_requests_tile.h"
#include "support/ui_frame_fixture.h"
#include "widgets/desktop_chat_workspace.h"
#include "screens/chat_list/chat_list_model.h"
#include "support/widget_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using TestSupport::await;
using WidgetTest::find;
using WidgetTest::tap;

namespace {

using F = ChatListFixture;

QString labelText(QWidget *root, const QString &key)
{
    auto *label = qobject_cast<QLabel *>(find(root, key));
    return label ? label->text() : QStringLiteral("<none>");
}

} // namespace

// Qt Test runs the private slots as separate tests and calls init() and cleanup() around each of
// them, so no test sees the chats of another. The helpers below stand in a plain private section,
// which keeps them from being run as tests.
class TstMyChatsScreen : public QObject
{
    Q_OBJECT

private slots:
    // The fixture comes first because the tests build their screens from the services of its
    // context.
    void init()
    {
        m_fixture.emplace();
        m_frame.emplace(QSize(1280, 800));
    }
    // The reverse of init(): the window and the screens in it go while the stores they were built
    // on still exist.
    void cleanup()
    {
        m_frame.reset();
        m_fixture.reset();
    }

    // The one test that skips named(). Without a custom username the pushed screen does not stay,
    // and only the root route is left once events have run.
    void identityGateReturnsToRoot()
    {
        // Checks the precondition: if the fixture began with a custom username, the gate would
        // have nothing to refuse.
        QVERIFY(!F::context().identityStore().usernameCustom());
        Navigator *navigator = m_frame->navigator;
        auto push = navigator->push(Route{QStringLiteral("/chats"), [] { return new MyChatsScreen(ScreenFactory(F::context()).chatListServices()); }});
        TestSupport::drainEvents();
        QCOMPARE(navigator->routeNames(), QStringList{QStringLiteral("/")});
    }

    // Follows one selection through taps, searches and the archive switch. The thread's object
    // name joins the chat id and the selection generation, so "g1:1" turning into "g1:2" shows
    // that the conversation was built again, while an unchanged name or pointer shows that it was
    // kept.
    void selectionRules()
    {
        named();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("lunch at noon"));
        const QString ann = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        MyChatsScreen *screen = open();
        // Ann was added after the message in g1, so her chat is listed first. Opening the screen
        // selects nothing by itself.
        QCOMPARE(screen->visibleChatIds(), (QStringList{ann, QStringLiteral("g1")}));
        QVERIFY(!screen->workspace()->selectedThread());

        QVERIFY(tap(screen, QStringLiteral("desktop-chat-g1")));
        QCOMPARE(screen->selectedChatId(), std::optional<QString>(QStringLiteral("g1")));
        QWidget *thread = screen->workspace()->selectedThread();
        QVERIFY(thread);
        QCOMPARE(thread->objectName(), QStringLiteral("g1:1"));

        // The same chat again, nothing in force: the pane keeps its conversation.
        QVERIFY(tap(screen, QStringLiteral("desktop-chat-g1")));
        // The generation is still 1 and the pointer is the same, so a second tap does not throw
        // away the state of the open conversation.
        QCOMPARE(screen->selectionGeneration(), 1);
        QCOMPARE(screen->workspace()->selectedThread(), thread);

        // A query matching one of its messages hands the search and rebuilds.
        screen->searchField()->setText(QStringLiteral("lunch"));
        TestSupport::drainEvents();
        // The same chat is tapped as before, but now the query "lunch" matches its message "lunch
        // at noon". That is a new request, so the generation goes from 1 to 2 and the query
        // travels to the thread as its initial query.
        QVERIFY(tap(screen, QStringLiteral("desktop-chat-g1")));
        QCOMPARE(screen->selectedQuery(), std::optional<QString>(QStringLiteral("lunch")));
        QCOMPARE(screen->workspace()->selectedThread()->objectName(), QStringLiteral("g1:2"));
        auto *conversation = qobject_cast<ThreadScreen *>(screen->workspace()->selectedThread());
        QVERIFY(conversation);
        QCOMPARE(conversation->params().initialQuery, std::optional<QString>(QStringLiteral("lunch")));
        QVERIFY(conversation->params().embedded);

        // A query that hides the selected row keeps the conversation.
        screen->searchField()->setText(QStringLiteral("Ann"));
        TestSupport::drainEvents();
        // Only Ann's row is left, yet the pane still shows "g1:2": filtering the list does not
        // touch the selection.
        QCOMPARE(screen->visibleChatIds(), QStringList{ann});
        QCOMPARE(screen->workspace()->selectedThread()->objectName(), QStringLiteral("g1:2"));
        // A title match opens without a search.
        QVERIFY(tap(screen, QStringLiteral("desktop-chat-") + ann));
        // The field still reads "Ann" here. It matched the chat's title and not a message, so
        // there is nothing to search for inside the conversation.
        QCOMPARE(screen->selectedQuery(), std::nullopt);

        // The archive switch clears the selection.
        screen->toggleArchived();
        TestSupport::drainEvents();
        QCOMPARE(screen->selectedChatId(), std::nullopt);
        QVERIFY(!screen->workspace()->selectedThread());
    }

    // Covers a selection when chats go away: deleting another chat leaves it alone, and archiving
    // the selected one empties the pane until the chat is back in the view.
    void deletingTheSelectedChatClearsIt()
    {
        named();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        MyChatsScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("desktop-chat-g1")));
        // g2 is not the selected chat, so the list changes but the selection must stay on g1.
        await(F::context().chatDeletionCoordinator().deleteChat(NormalizedId(QStringLiteral("g2"))));
        TestSupport::drainEvents();
        QCOMPARE(screen->selectedChatId(), std::optional<QString>(QStringLiteral("g1")));
        // Archiving removes it from the view: the pane empties.
        await(F::context().chatStore().archiveChat(NormalizedId(QStringLiteral("g1"))));
        TestSupport::drainEvents();
        QVERIFY(!screen->workspace()->selectedThread());
        await(F::context().chatStore().unarchiveChat(NormalizedId(QStringLiteral("g1"))));
        TestSupport::drainEvents();
        // The conversation returns with no second tap, so bringing the chat back into the view is
        // enough to fill the pane.
        QVERIFY(screen->workspace()->selectedThread());
    }

    // Three reasons for an empty list give three different headings: no chats at all, no archived
    // chats, and filters that match nothing.
    void emptyStates()
    {
        named();
        MyChatsScreen *screen = open();
        QCOMPARE(labelText(screen, QStringLiteral("chat-list-empty-heading")), QStringLiteral("Your conversations start here"));
        QCOMPARE(labelText(screen, QStringLiteral("chat-list-heading")), QStringLiteral("Conversations"));
        screen->toggleArchived();
        TestSupport::drainEvents();
        QCOMPARE(labelText(screen, QStringLiteral("chat-list-empty-heading")), QStringLiteral("No archived conversations"));
        QCOMPARE(labelText(screen, QStringLiteral("chat-list-heading")), QStringLiteral("Archived"));
        // Goes back through the visible control, where toggleArchived() was called directly above,
        // so both ways of switching are covered.
        QVERIFY(tap(screen, QStringLiteral("chat-archive-toggle")));
        QVERIFY(!screen->filterState().showingArchived);

        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        TestSupport::drainEvents();
        // Category and query are both set, and the query alone already hides g1. The action of the
        // empty state must undo both, or the chat could stay hidden behind the filter that is
        // left.
        screen->selectCategory(QStringLiteral("Work"));
        screen->searchField()->setText(QStringLiteral("nothing like it"));
        TestSupport::drainEvents();
        QCOMPARE(labelText(screen, QStringLiteral("chat-list-empty-heading")), QStringLiteral("No conversations found"));
        QVERIFY(tap(screen, QStringLiteral("chat-list-empty-action")));
        // "All" is the category value that filters nothing.
        QCOMPARE(screen->filterState().selectedCategory, QStringLiteral("All"));
        QCOMPARE(screen->searchField()->text(), QString());
        QCOMPARE(screen->visibleChatIds(), QStringList{QStringLiteral("g1")});
    }

    void archiveMenu()
    {
        named();
        MyChatsScreen *screen = open();
        auto *button = qobject_cast<ChatArchiveMenuButton *>(find(screen, QStringLiteral("chat-list-options")));
        QVERIFY(button);
        QCOMPARE(button->toolTip(), QStringLiteral("Chat options"));
        QCOMPARE(button->menu()->actions().value(0)->text(), QStringLiteral("Archived chats"));
        // Triggers the menu's action directly, so no popup has to be opened on screen.
        button->menu()->actions().value(0)->trigger();
        TestSupport::drainEvents();
        QVERIFY(screen->filterState().showingArchived);
        // Looks the button up again, so that the test does not depend on the old one surviving the
        // switch. The label now names the way back.
        button = qobject_cast<ChatArchiveMenuButton *>(find(screen, QStringLiteral("chat-list-options")));
        QCOMPARE(button->menu()->actions().value(0)->text(), QStringLiteral("Active chats"));
    }

    // Checks that the list is recomputed later and in one go: changes made in one turn of the
    // event loop are gathered into a single derivation.
    void oneDerivationPerTurn()
    {
        named();
        MyChatsScreen *screen = open();
        const int before = screen->derivationCount();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        // Two groups have been added but no events have run, so the count must not have moved yet.
        QCOMPARE(screen->derivationCount(), before);
        TestSupport::drainEvents();
        // Asks only for growth. The exact count is tested below, where the notifications are sure
        // to fall into one turn.
        QVERIFY(screen->derivationCount() > before);
        QCOMPARE(screen->visibleChatIds().size(), 2);
        // Many store changes queued in one turn give a single derivation.
        const int settled = screen->derivationCount();
        AppContext &c = F::context();
        // Fires three notifiers by hand without changing data. Counting from a settled state, they
        // must add 1 and not 3.
        c.chatStore().chatsNotifier().notifyListeners();
        c.messageStore().messagesNotifier().notifyListeners();
        c.identityStore().identityNotifier().notifyListeners();
        TestSupport::drainEvents();
        QCOMPARE(screen->derivationCount(), settled + 1);
    }

    // The list filters: the requests tile (absent without requests) and the
    // backup reminder banner (shown while a backup is due), each built once
    // and kept across rebuilds, so a snooze or a wake-up survives them.
    void listFilterSlots()
    {
        named();
        AppContext &c = F::context();
        // The store is set up and given a weekly frequency before the screen opens, so the
        // reminder is already due when the banner is first shown.
        await(c.backupReminderStore().init());
        QVERIFY(await(c.backupReminderStore().setFrequency(BackupReminderFrequency::Weekly)));
        MyChatsScreen *screen = open();
        auto *banner = screen->findChild<BackupReminderBanner *>();
        auto *tile = screen->findChild<MessageRequestsTile *>();
        QVERIFY(banner && tile);
        QVERIFY(banner->isShowingReminder());
        QVERIFY(banner->isVisible());
        // The tile object exists from the start but shows nothing while there are no requests.
        QVERIFY(!tile->isShowingTile());
        QVERIFY(find(screen, QStringLiteral("backup-reminder-banner"))->isVisible());
        QCOMPARE(banner->parentWidget(), find(screen, QStringLiteral("chat-list-filters")));

        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        screen->toggleArchived();
        TestSupport::drainEvents();
        // Comparing pointers proves that these are the same objects, not equal copies. Qt deletes
        // children together with their parent, so a filter section that is replaced has to pass
        // these two on before it goes.
        QCOMPARE(screen->findChild<BackupReminderBanner *>(), banner);
        QCOMPARE(screen->findChild<MessageRequestsTile *>(), tile);
        QVERIFY(banner->isVisible());
        // Being kept is not enough: the banner must also sit in the section that is shown now.
        QCOMPARE(banner->parentWidget(), find(screen, QStringLiteral("chat-list-filters")));

        c.oskelMessageRequests().requestsNotifier().setValue(
            {OskelMessageRequest{{QStringLiteral("peer"), 2}, 1}, OskelMessageRequest{{QStringLiteral("other"), 1}, 3}});
        // No events are drained after the value is set, so the tile must reflect it at once. The 2
        // in its title is the number of entries in the list, not a sum of the numbers inside them.
        QVERIFY(tile->isShowingTile());
        QCOMPARE(tile->titleText(), QStringLiteral("Message requests (2)"));

        // Snoozing hides the banner; the kept banner is the one that shows it.
        QVERIFY(await(c.backupReminderStore().snoozeForOneDay()));
        TestSupport::drainEvents();
        QVERIFY(!banner->isShowingReminder());
    }

    // The rows live across derivations: a new message updates its chat's row
    // in place and leaves the others alone; a change of order moves the same
    // rows; only a chat new to the list gets a row, and a chat that leaves it
    // takes its row along. The list is never reset on the way.
    void rowsKeptAcrossDerivations()
    {
        named();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        F::group(QStringLiteral("g3"), QStringLiteral("Third"));
        MyChatsScreen *screen = open();
        ChatListModel *model = screen->listModel();
        // Must be listening before the first change, as it counts only the resets that come after
        // it.
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        const QStringList ids = screen->visibleChatIds();
        QCOMPARE(ids.size(), 3);
        // g1 was added first and is listed last, which makes it the row that has to travel when it
        // is pinned below.
        QCOMPARE(ids.last(), QStringLiteral("g1"));
        // A persistent index follows its row through moves and turns invalid when the row is
        // removed or the model is reset. Holding one for each chat is how the test tells a kept
        // row from one that was removed and added again.
        QHash<QString, QPersistentModelIndex> rows;
        for (const QString &id : ids) {
            rows.insert(id, QPersistentModelIndex(model->index(model->rowOf(id))));
            QVERIFY(WidgetTest::entry(screen, QStringLiteral("desktop-chat-") + id));
        }
        const auto text = [screen](const QString &key) {
            const std::optional<ItemEntries::Entry> e = WidgetTest::entry(screen, key);
            return e ? e->text : QStringLiteral("<none>");
        };
        // The same rows, shown top to bottom in this order.
        const auto rowsInPlace = [&](const QStringList &order) {
            // Checks the model and the picture together: the persistent index of the chat at
            // position i must have row i, and its entry must be drawn below the one before it. A
            // failed check leaves only this lambda; the test is marked as failed, but the calling
            // function goes on.
            QCOMPARE(model->rowCount(), order.size());
            for (int i = 0; i < order.size(); ++i) {
                QVERIFY(rows.value(order.at(i)).isValid());
                QCOMPARE(rows.value(order.at(i)).row(), i);
                const std::optional<ItemEntries::Entry> shown = WidgetTest::entry(screen, QStringLiteral("desktop-chat-") + order.at(i));
                QVERIFY(shown);
                if (i > 0)
                    QVERIFY(shown->rect.y() > WidgetTest::entry(screen, QStringLiteral("desktop-chat-") + order.at(i - 1))->rect.y());
            }
        };
        rowsInPlace(ids);

        const int derived = screen->derivationCount();
        // The double space and the tab are deliberate: the preview must show "lunch at noon" with
        // single spaces.
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("lunch  at\tnoon"));
        F::unread(QStringLiteral("g1"), 2);
        TestSupport::drainEvents();
        QVERIFY(screen->derivationCount() > derived);
        // The new message updates g1 but does not lift it in this setup, so the order is the one
        // recorded at the start.
        QCOMPARE(screen->visibleChatIds(), ids);
        rowsInPlace(ids);
        QCOMPARE(text(QStringLiteral("desktop-chat-preview-g1")), QStringLiteral("lunch at noon"));
        QCOMPARE(text(QStringLiteral("desktop-chat-unread-g1")), QStringLiteral("2"));
        // Reads the count from the model as well as from the drawn entry, through the index taken
        // before the change.
        QCOMPARE(rows.value(QStringLiteral("g1")).data(ChatListModel::UnreadCountRole).toLongLong(), 2);
        // g2 has no message, so its preview is the fallback text, and with no unread messages it
        // has no unread entry either.
        QCOMPARE(text(QStringLiteral("desktop-chat-preview-g2")), QStringLiteral("Group conversation"));
        QVERIFY(!WidgetTest::entry(screen, QStringLiteral("desktop-chat-unread-g2")));

        // Pinned, the last chat comes first: the same row, moved.
        QVERIFY(await(F::context().chatStore().setPinned(NormalizedId(QStringLiteral("g1")), true)));
        TestSupport::drainEvents();
        // With ids as (a, b, g1), pinning gives (g1, a, b): one row moves from 2 to 0 and the
        // other two shift down by one.
        const QStringList pinnedFirst{QStringLiteral("g1"), ids.at(0), ids.at(1)};
        QCOMPARE(screen->visibleChatIds(), pinnedFirst);
        rowsInPlace(pinnedFirst);
        QVERIFY(WidgetTest::entry(screen, QStringLiteral("desktop-chat-pinned-g1")));

        // Selecting marks the kept row.
        QVERIFY(tap(screen, QStringLiteral("desktop-chat-g2")));
        // Selection is a role of the row, so it can change without the row being replaced.
        QVERIFY(rows.value(QStringLiteral("g2")).data(ChatListModel::SelectedRole).toBool());
        QVERIFY(!rows.value(QStringLiteral("g1")).data(ChatListModel::SelectedRole).toBool());

        // A chat that leaves takes its row; a new chat gets a new one.
        await(F::context().chatDeletionCoordinator().deleteChat(NormalizedId(QStringLiteral("g3"))));
        F::group(QStringLiteral("g4"), QStringLiteral("Fourth"));
        TestSupport::drainEvents();
        // The deleted chat's index is invalid and rowOf() answers -1 for an id that is not in the
        // list.
        QVERIFY(!rows.value(QStringLiteral("g3")).isValid());
        QCOMPARE(model->rowOf(QStringLiteral("g3")), -1);
        QVERIFY(WidgetTest::entry(screen, QStringLiteral("desktop-chat-g4")));
        // The held indexes and rowOf() must agree after a removal and an insertion. The total is 3
        // - 1 + 1 = 3.
        QCOMPARE(rows.value(QStringLiteral("g1")).row(), model->rowOf(QStringLiteral("g1")));
        QCOMPARE(rows.value(QStringLiteral("g2")).row(), model->rowOf(QStringLiteral("g2")));
        QCOMPARE(screen->visibleChatIds().size(), 3);
        // Counts the whole run up to here. The filtering below comes after this check and is not
        // covered by it.
        QCOMPARE(resets.count(), 0);

        // Filtered to nothing and back: the empty state, then rows again.
        screen->searchField()->setText(QStringLiteral("nothing like it"));
        TestSupport::drainEvents();
        QCOMPARE(labelText(screen, QStringLiteral("chat-list-empty-heading")), QStringLiteral("No conversations found"));
        // Filtering takes the rows out of the model and does not just hide them, so the held index
        // is lost.
        QVERIFY(!rows.value(QStringLiteral("g1")).isValid());
        QVERIFY(!WidgetTest::entry(screen, QStringLiteral("desktop-chat-g1")));
        screen->searchField()->clear();
        TestSupport::drainEvents();
        QVERIFY(!find(screen, QStringLiteral("chat-list-empty")));
        QCOMPARE(screen->visibleChatIds().size(), 3);
        // Looks the rows up by id, because the old persistent indexes do not become valid again
        // when the rows come back.
        for (const QString &id : screen->visibleChatIds())
            QVERIFY(WidgetTest::entry(screen, QStringLiteral("desktop-chat-") + id));
    }

    // A message changes no tab or count: the filter section is kept; an
    // unread count or another category makes it afresh.
    void filterSectionFollowsItsOwnInputs()
    {
        named();
        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        MyChatsScreen *screen = open();
        // A QPointer turns null when its widget is destroyed, which is how the checks below see
        // that the old section is gone and not merely replaced in the lookup.
        QPointer<QWidget> section = find(screen, QStringLiteral("chat-list-filters"));
        QVERIFY(section);
        const int before = screen->derivationCount();
        F::message(QStringLiteral("g2"), QStringLiteral("peer"), QStringLiteral("hello there"));
        TestSupport::drainEvents();
        QVERIFY(screen->derivationCount() > before);
        // The derivation count rose, so the list was recomputed, and still the section is the very
        // same widget.
        QCOMPARE(find(screen, QStringLiteral("chat-list-filters")), section.data());

        F::unread(QStringLiteral("g1"), 1);
        TestSupport::drainEvents();
        QVERIFY(!section);
        // Takes hold of the new section, so that the category change is tested against a live
        // widget and not a pointer that is already null.
        section = find(screen, QStringLiteral("chat-list-filters"));
        QVERIFY(section);
        screen->selectCategory(QStringLiteral("Work"));
        TestSupport::drainEvents();
        QVERIFY(!section);
        QCOMPARE(screen->visibleChatIds(), QStringList{QStringLiteral("g1")});
    }

private:
    // Meets the condition tested in identityGateReturnsToRoot(). It has to run before open(), or
    // the screen would leave again.
    static void named() { await(F::context().identityStore().updateUsernameCustom(QStringLiteral("Mira"))); }
    MyChatsScreen *open()
    {
        // The screen is made before the route, and the route's builder only hands it over, so the
        // test can keep a typed pointer to it. The builder gives the same widget on every call and
        // so suits a route that is built once.
        auto *screen = new MyChatsScreen(ScreenFactory(F::context()).chatListServices());
        m_frame->navigator->push(Route{QStringLiteral("/chats"), [screen] { return screen; }});
        TestSupport::drainEvents();
        return screen;
    }

    // Declared before the frame: members are destroyed in reverse order, so even without cleanup()
    // the frame would go first.
    std::optional<ChatListFixture> m_fixture;
    std::optional<UiTest::Frame> m_frame;
};

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TstMyChatsScreen)
#include "tst_my_chats_screen.moc"
