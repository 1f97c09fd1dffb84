/*
 * Drives the contacts screen and its list model through real widgets against an in-process
 * application context, then checks both what is shown and what the stores hold. A test seeds
 * contacts, opens the screen in a window frame, acts by tapping widgets found by key or by calling
 * the screen's coroutine methods, and compares the outcome. Dialogs and sheets appear on the
 * frame's modal layer, so a task that shows one is started, given event processing until the
 * dialog is up, answered, and only then awaited. The fixture and frame are rebuilt around each
 * test function, so no contact, category or picked file carries over. The file picker is replaced
 * by one that answers from a test member.
 */
#include "core/async/async.h"
#include "core/oskel/oskel_peer_store.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/contacts/contact_dialogs.h"
#include "screens/contacts/contact_list_model.h"
#include "screens/contacts/contact_list_view.h"
#include "screens/contacts/contacts_screen.h"
#include "state/security_store.h"
#include "state/stand_ins/contact_appearance_store.h"
#include "state/tone_storage.h"
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"
#include "widgets/kit/modal_layer.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;
using WidgetTest::find;
using WidgetTest::tap;
using F = ChatListFixture;

namespace {

// Looked up through the fixture's context on each call, so it may be used only between init() and
// cleanup(), and a reference must not be kept from one test to the next.
ContactsStore &contacts()
{
    return F::context().contactsStore();
}

// Reads the screen's model, not its widgets, so the result holds the rows left after search and
// category filtering, in display order. Comparisons against it are therefore sensitive to order as
// well as content.
QStringList shownIds(const ContactsScreen &screen)
{
    QStringList ids;
    for (int row = 0; row < screen.model()->rowCount(); ++row)
        ids << screen.model()->contactAt(row)->id();
    return ids;
}

} // namespace

// QtTest runs the private slots as tests, with init() and cleanup() around each one and around
// each data row. The helpers above the slots share the two optionals: m_fixture must be filled
// before open() can reach the context, and open() must run before topLayer() can be used.
class TstContactsScreen : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Empty until open() fills it. It is declared after m_fixture, so plain member destruction
    // also takes it down first, the same order cleanup() uses.
    std::optional<UiTest::Frame> m_frame;
    QTemporaryDir m_tmp;
    // What the injected picker answers, and whether the automatic lock was
    // held off while it was open.
    std::optional<PickedFile> m_pick;
    // Counts calls of the injected picker, so a test can tell a pick that was asked for and
    // cancelled from one that never happened.
    int m_picks = 0;
    // Becomes true only if the lock was held off and the request also asked for the file's bytes;
    // either one missing leaves it false.
    bool m_suppressedWhilePicking = false;

    // Builds a new frame of the given size and pushes a contacts screen onto its navigator. The
    // default width gives the layout in which chats open as cards; narrowWindowOpensAPage() passes
    // 600 to get pages instead. Contacts may be seeded before or after this call, since the screen
    // follows the store.
    ContactsScreen *open(QSize size = QSize(1100, 820))
    {
        m_frame.emplace(size);
        // The services come from the application's own factory and just the file picker is
        // swapped, so the rest of the screen works on the same stores the tests inspect.
        ContactsScreenServices services = ScreenFactory(F::context()).contactsScreenServices();
        // The body has no co_await, so it runs to its end during the call and records the lock
        // state at the moment the screen asks for a file. It reads m_pick at that time, so a test
        // sets the answer before starting the pick.
        services.pickFile = [this](QWidget *, FilePickRequest request) -> QCoro::Task<std::optional<PickedFile>> {
            ++m_picks;
            m_suppressedWhilePicking = F::context().securityStore().autoLockSuppressed() && request.withBytes;
            co_return m_pick;
        };
        auto *screen = new ContactsScreen(std::move(services));
        Navigator *navigator = m_frame->navigator;
        // The push is started and not awaited, because the test goes on working with the pushed
        // screen. The small lambda drops the QVariant result to give a Task<void>. It captures
        // nothing and takes the task as a parameter, which lives in the coroutine's own frame; a
        // capture would die with the temporary lambda.
        Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                               navigator->push(Route{QStringLiteral("/contacts"), [screen] { return screen; }})),
                           QStringLiteral("test"), QStringLiteral("push"));
        // Lets the queued work of the push run, so callers can look up the screen's widgets as
        // soon as they have the pointer.
        drainEvents();
        return screen;
    }
    // Three contacts that cover the filter cases: Alice in "Work", Bob without a category, and
    // Carol in "Family" with the local name "Cee" over her own name. The screen lists them in
    // reverse of this order: Carol, Bob, Alice. Several tests rely on that order and on these two
    // categories existing.
    void seed()
    {
        F::direct(QStringLiteral("u-alice01"), QStringLiteral("Alice Smith"), QStringLiteral("Work"));
        F::direct(QStringLiteral("u-bob0002"), QStringLiteral("Bob"));
        F::direct(QStringLiteral("u-carol003"), QStringLiteral("Carol"), QStringLiteral("Family"));
        await(contacts().setLocalDisplayName(NormalizedId(QStringLiteral("u-carol003")), QStringLiteral("Cee")));
    }
    // The open dialog's or sheet's box.
    QWidget *topLayer() { return m_frame->layer->topLayer(); }
    // Types into the open dialog's field and presses its button.
    void answer(const QString &field, const QString &text, const QString &button)
    {
        auto *edit = qobject_cast<QLineEdit *>(find(topLayer(), field));
        // A failing QVERIFY returns from this helper only. The failure is recorded, but the
        // calling test carries on with its next line.
        QVERIFY(edit);
        // Replaces whatever the dialog filled in beforehand, where simulated typing would add to
        // it.
        edit->setText(text);
        QVERIFY(tap(topLayer(), button));
    }
    // Opens a contact's menu from its row and chooses the entry keyed `key`.
    void chooseFromMenu(ContactsScreen *screen, const QString &id, const QString &key)
    {
        QVERIFY(tap(screen, QStringLiteral("contact-menu-") + id));
        QMenu *menu = screen->openMenu();
        QVERIFY(menu && menu->isVisible());
        // Entries are found by object name, which carries the contact's id, so the lookup does not
        // depend on the visible label; that label can change, as "Category: Work" does.
        QAction *action = menu->findChild<QAction *>(key);
        QVERIFY2(action, qPrintable(key));
        // The popup is closed before the action runs, as with a real click, so it is not still
        // open when the action's dialog or card appears.
        menu->hide();
        action->trigger();
        // Gives the work started by the action time to reach its dialog or card, so callers can
        // use topLayer() or read the card's route straight away.
        drainEvents();
    }
    // Only a successful save is checked, not the picture itself. Without the environment variable
    // the images go to the temporary directory, which is deleted together with the test object.
    void shot(QWidget *view, const QString &name)
    {
        const QString dir = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", m_tmp.path());
        QVERIFY(view->grab().save(dir + QLatin1Char('/') + name));
    }

private slots:
    // Starts each test from a new fixture and a picker that answers "nothing chosen", since an
    // empty m_pick stands for a cancelled pick.
    void init()
    {
        m_fixture.emplace();
        m_pick.reset();
        m_picks = 0;
        m_suppressedWhilePicking = false;
    }
    void cleanup()
    {
        // The frame goes first because the screen inside it works on stores that belong to the
        // fixture's context; the other order would leave a live screen with dangling references.
        m_frame.reset();
        m_fixture.reset();
    }

    // The list follows the store row by row: a mirror kept only from the
    // model's announcements matches the model after every step, and no step
    // resets it.
    void modelFollowsTheStore()
    {
        seed();
        ContactListModel model(contacts());
        // Checks the model's consistency on each announcement it makes and reports a breach as a
        // test failure, beside the mirror comparison below.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QStringList mirror;
        // The mirror starts as a copy of the rows, each as "id=shown name". Putting both in one
        // string lets a single comparison catch a wrong position and a stale name. From here on
        // only the signal handlers change it.
        for (int row = 0; row < model.rowCount(); ++row)
            mirror << model.index(row).data(ContactListModel::ContactIdRole).toString() + QLatin1Char('=') + model.index(row).data().toString();
        const auto entry = [&model](int row) {
            return model.index(row).data(ContactListModel::ContactIdRole).toString() + QLatin1Char('=') + model.index(row).data().toString();
        };
        // Rows are inserted in ascending order, so each one already lands at its final index when
        // the next is added.
        connect(&model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int first, int last) {
            for (int row = first; row <= last; ++row)
                mirror.insert(row, entry(row));
        });
        connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex &, int first, int last) {
            mirror.remove(first, last - first + 1);
        });
        // Handles moves of a single row; the end of the source range is ignored. Qt gives the
        // destination as counted before the row is taken out, while QList::move wants the final
        // index. Moving row 0 down to destination 3 therefore ends at 2, and moving row 2 up to
        // destination 0 stays 0.
        connect(&model, &QAbstractItemModel::rowsMoved, this, [&](const QModelIndex &, int from, int, const QModelIndex &, int to) {
            mirror.move(from, to > from ? to - 1 : to);
        });
        connect(&model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &first, const QModelIndex &last) {
            for (int row = first.row(); row <= last.row(); ++row)
                mirror[row] = entry(row);
        });
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // Compares the mirror with a fresh reading of the model. A mismatch leaves only this
        // lambda, so the steps after it still run.
        const auto check = [&] {
            QStringList now;
            for (int row = 0; row < model.rowCount(); ++row)
                now << entry(row);
            QCOMPARE(mirror, now);
        };

        await(contacts().setLocalDisplayName(NormalizedId(QStringLiteral("u-bob0002")), QStringLiteral("Bobby")));
        // A new local name must be announced once, for Bob's row alone, and not as a refresh of
        // the whole list.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().value<QModelIndex>().row(), model.rowOf(QStringLiteral("u-bob0002")));
        check();
        await(contacts().removeContact(NormalizedId(QStringLiteral("u-alice01"))));
        check();
        await(contacts().addContact(NormalizedId(QStringLiteral("u-dave0004")), QStringLiteral("Dave")));
        check();
        // Of Carol, Bobby and Dave, two contain an "o": Bobby in the shown name and Carol in the
        // original name, although she is shown as "Cee". Dave has none in his name or id, so two
        // rows remain.
        model.setFilter(QStringLiteral("o"), QStringLiteral("All"));
        check();
        QCOMPARE(model.rowCount(), 2);
        model.setFilter(QString(), QStringLiteral("Family"));
        check();
        // A change in the store must also be judged against the active filter: "Family" showed
        // only Carol, and Dave entering the category has to appear as an inserted row, making two.
        await(contacts().setContactCategory(NormalizedId(QStringLiteral("u-dave0004")), QStringLiteral("Family")));
        check();
        QCOMPARE(model.rowCount(), 2);
        model.setFilter(QString(), QStringLiteral("All"));
        check();
        QCOMPARE(model.rowCount(), 3);
        // Whole runs go and come back as ranges.
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        // Matches none of the three contacts, so all rows leave together and return together. One
        // signal is expected each way; removing or inserting them one at a time would count three.
        model.setFilter(QStringLiteral("nobody"), QStringLiteral("All"));
        check();
        model.setFilter(QString(), QStringLiteral("All"));
        check();
        QCOMPARE(removed.count(), 1);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(model.rowCount(), 3);
        // Covers the whole test: a reset would make a view lose its selection and scroll position,
        // and the mirror has no handler for one.
        QCOMPARE(resets.count(), 0);
    }

    // Search: trimmed, lower-cased, within the shown name, the name, the
    // handle, the id or the category; categories: "All", "Uncategorized" or
    // one category.
    void searchAndCategoryFilters_data()
    {
        // "typed" is sent as raw keystrokes, "shown" lists the expected ids in display order, and
        // an empty "notice" means that the no-match label must not exist.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("notice");
        const QStringList all{QStringLiteral("u-carol003"), QStringLiteral("u-bob0002"), QStringLiteral("u-alice01")};
        QTest::newRow("nothing typed") << "" << "All" << all << "";
        // Spaces alone trim to an empty query, so the full list stays and no clear button is
        // offered.
        QTest::newRow("only spaces") << "    " << "All" << all << "";
        // Lower-cased this is "ualice", which is not part of the id "u-alice01" because of the
        // hyphen; the match has to come from the handle.
        QTest::newRow("handle in capitals") << "UALICE" << "All" << QStringList{"u-alice01"} << "";
        QTest::newRow("id") << "BOB0002" << "All" << QStringList{"u-bob0002"} << "";
        QTest::newRow("category") << " fAMily " << "All" << QStringList{"u-carol003"} << "";
        QTest::newRow("local name") << "cee" << "All" << QStringList{"u-carol003"} << "";
        QTest::newRow("original name under an alias") << "carol" << "All" << QStringList{"u-carol003"} << "";
        QTest::newRow("no match") << "zzz" << "All" << QStringList{} << "No contacts match that search.";
        QTest::newRow("uncategorized") << "" << "Uncategorized" << QStringList{"u-bob0002"} << "";
        QTest::newRow("one category") << "" << "Work" << QStringList{"u-alice01"} << "";
        // Search and category must both hold. "smith" finds Alice, but she is in "Work", so
        // "Family" leaves nothing; with a query present the notice speaks of the search and not of
        // the category.
        QTest::newRow("category and search") << "smith" << "Family" << QStringList{} << "No contacts match that search.";
    }
    void searchAndCategoryFilters()
    {
        QFETCH(QString, typed);
        QFETCH(QString, category);
        QFETCH(QStringList, shown);
        QFETCH(QString, notice);
        seed();
        ContactsScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("contact-category-filter-") + category));
        // Sent key by key to the field, so the filter is driven by the same edits a user makes,
        // spaces included.
        QTest::keyClicks(screen->searchField(), typed);
        drainEvents();
        QCOMPARE(screen->searchQuery(), typed.trimmed());
        QCOMPARE(shownIds(*screen), shown);
        // The clear button depends on the trimmed query, so it has to be absent after typing only
        // spaces.
        QCOMPARE(bool(find(screen, QStringLiteral("contacts-clear-search"))), !typed.trimmed().isEmpty());
        auto *noMatch = qobject_cast<QLabel *>(find(screen, QStringLiteral("contacts-no-match")));
        QCOMPARE(noMatch ? noMatch->text() : QString(), notice);
        // The ids above come from the model; this makes sure that the first match has also reached
        // the screen as a row.
        if (!shown.isEmpty())
            QVERIFY(WidgetTest::entry(screen, QStringLiteral("contact-row-") + shown.first()));
        if (!typed.trimmed().isEmpty()) {
            QVERIFY(tap(screen, QStringLiteral("contacts-clear-search")));
            QCOMPARE(screen->searchQuery(), QString());
        }
    }

    // An empty category says so; one deleted elsewhere falls back to "All"
    // after a frame, shown as "All" at once.
    void categoryFallbackToAll()
    {
        seed();
        // The category exists in the store without a contact in it, so its chip can be chosen and
        // the list is empty with no query typed. That gives a different notice from a failed
        // search.
        await(contacts().createCategory(QStringLiteral("Empty")));
        ContactsScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("contact-category-filter-Empty")));
        QCOMPARE(screen->selectedCategory(), QStringLiteral("Empty"));
        QCOMPARE(qobject_cast<QLabel *>(find(screen, QStringLiteral("contacts-no-match")))->text(), QStringLiteral("No contacts in this category."));

        QVERIFY(tap(screen, QStringLiteral("contact-category-filter-Work")));
        // Seen as the store publishes, right after the screen redrew: the
        // chips show "All" chosen, the selection is not changed yet.
        bool allShown = false;
        QString selectedThen;
        // Added after the screen is open, so it sees the chips as the screen's own redraw left
        // them. It must only read, as it runs in the middle of the store's notification.
        const int listener = contacts().categoriesNotifier().addListener([&] {
            for (QPushButton *chip : screen->findChildren<QPushButton *>(QStringLiteral("contact-category-filter-All"))) {
                // The chip in the row now (the one it replaced goes later).
                if (chip->parentWidget()->layout()->indexOf(chip) >= 0)
                    allShown = chip->isChecked();
            }
            selectedThen = screen->selectedCategory();
        });
        await(contacts().deleteCategory(QStringLiteral("Work")));
        // The listener captures locals by reference, so it has to be gone before they are.
        // Removing it here also keeps allShown and selectedThen as they were at the deletion,
        // before the events below change the selection.
        contacts().categoriesNotifier().removeListener(listener);
        QVERIFY(allShown);
        QCOMPARE(selectedThen, QStringLiteral("Work"));
        drainEvents();
        QCOMPARE(screen->selectedCategory(), QStringLiteral("All"));
        QCOMPARE(shownIds(*screen).size(), 3);
        // Deleting "Work" does not delete its contacts: Alice loses the category and turns up
        // among the uncategorized.
        QVERIFY(tap(screen, QStringLiteral("contact-category-filter-Uncategorized")));
        QVERIFY(shownIds(*screen).contains(QStringLiteral("u-alice01")));
    }

    // With no contacts the controls stay above the empty view.
    void emptyView()
    {
        // No seed() here; the store has no contacts when the screen opens.
        ContactsScreen *screen = open();
        QVERIFY(find(screen, QStringLiteral("contacts-search-field")));
        QVERIFY(find(screen, QStringLiteral("contact-category-filter-All")));
        QVERIFY(find(screen, QStringLiteral("contact-category-filter-Uncategorized")));
        QVERIFY(find(screen, QStringLiteral("contacts-empty-state")));
        QCOMPARE(qobject_cast<QLabel *>(find(screen, QStringLiteral("contacts-empty-title")))->text(), QStringLiteral("No contacts yet"));
        // The list widget must be absent, not just without rows, while the empty view is up.
        QVERIFY(!find(screen, QStringLiteral("contacts-list")));
        shot(m_frame->window(), QStringLiteral("contacts-empty.png"));
        QVERIFY(tap(screen, QStringLiteral("contacts-empty-scan")));
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/profile/scan")));

        // A contact added meanwhile replaces the empty view with the list.
        m_frame->layer->close();
        drainEvents();
        // Added straight to the store with the screen already open, so the change of view has to
        // come from the store's notification.
        F::direct(QStringLiteral("u-new00001"), QStringLiteral("Newcomer"));
        drainEvents();
        QVERIFY(!find(screen, QStringLiteral("contacts-empty-state")));
        QVERIFY(WidgetTest::entry(screen, QStringLiteral("contact-row-u-new00001")));
    }

    // The sheet: create, rename and delete, and the selection that follows.
    void manageCategories()
    {
        seed();
        ContactsScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("contact-category-filter-Work")));

        // Rename the selected category: the selection follows.
        QVERIFY(tap(screen, QStringLiteral("contact-category-manage-action")));
        QVERIFY(find(topLayer(), QStringLiteral("contact-category-row-Work")));
        // The row's menu is never opened; its action is found by name and triggered directly.
        auto *more = qobject_cast<QToolButton *>(find(topLayer(), QStringLiteral("contact-category-row-menu-Work")));
        QVERIFY(more && more->menu());
        more->menu()->findChild<QAction *>(QStringLiteral("contact-category-rename-Work"))->trigger();
        drainEvents();
        // Renaming closes the sheet first, and for a moment no layer is open. The name dialog
        // follows only after the fixture's clock is moved on, so looking for its field before that
        // step would find nothing.
        QCOMPARE(m_frame->layer->layerCount(), 0);
        UiTest::advance(m_fixture->clock, 120);
        QCOMPARE(qobject_cast<QLineEdit *>(find(topLayer(), QStringLiteral("contact-category-name-field")))->text(), QStringLiteral("Work"));
        answer(QStringLiteral("contact-category-name-field"), QStringLiteral("  Job "), QStringLiteral("contact-category-name-save"));
        drainEvents();
        QCOMPARE(screen->selectedCategory(), QStringLiteral("Job"));
        // Renaming carries over to the contacts in the category: Alice moves from "Work" to "Job",
        // with the surrounding spaces trimmed off.
        QCOMPARE(contacts().getById(NormalizedId(QStringLiteral("u-alice01")))->category(), QStringLiteral("Job"));

        // Deleting the selected category keeps the sheet open and selects "All".
        QVERIFY(tap(screen, QStringLiteral("contact-category-manage-action")));
        more = qobject_cast<QToolButton *>(find(topLayer(), QStringLiteral("contact-category-row-menu-Job")));
        more->menu()->findChild<QAction *>(QStringLiteral("contact-category-delete-Job"))->trigger();
        drainEvents();
        QCOMPARE(screen->selectedCategory(), QStringLiteral("All"));
        // One layer named "sheet" and nothing above it: the deletion went through without leaving
        // another dialog, and the sheet redrew its rows in place.
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("sheet")});
        QVERIFY(!find(topLayer(), QStringLiteral("contact-category-row-Job")));
        QVERIFY(find(topLayer(), QStringLiteral("contact-category-row-Family")));
        QVERIFY(contacts().getById(NormalizedId(QStringLiteral("u-alice01")))->category().isEmpty());

        // Create: an existing name changes nothing; a new one is selected.
        QVERIFY(tap(topLayer(), QStringLiteral("contact-category-create-action")));
        UiTest::advance(m_fixture->clock, 120);
        answer(QStringLiteral("contact-category-name-field"), QStringLiteral("Family"), QStringLiteral("contact-category-name-save"));
        drainEvents();
        // "Family" already exists, so the store keeps its single category and the selection stays
        // at "All" instead of jumping to "Family".
        QCOMPARE(screen->selectedCategory(), QStringLiteral("All"));
        QCOMPARE(contacts().categories(), QStringList{QStringLiteral("Family")});
        // Calling the method directly yields a task to await, which shows when creation and
        // selection are finished. Events must be drained first, or the dialog to be answered is
        // not there yet.
        auto created = screen->createCategory();
        drainEvents();
        answer(QStringLiteral("contact-category-name-field"), QStringLiteral(" Gym "), QStringLiteral("contact-category-name-save"));
        await(std::move(created));
        QCOMPARE(screen->selectedCategory(), QStringLiteral("Gym"));
        QVERIFY(find(screen, QStringLiteral("contact-category-filter-Gym")));
        // Reserved names are refused.
        auto reserved = screen->createCategory();
        drainEvents();
        answer(QStringLiteral("contact-category-name-field"), QStringLiteral("Uncategorized"), QStringLiteral("contact-category-name-save"));
        await(std::move(reserved));
        // "Uncategorized" is already the name of a filter, so it cannot become a category: "Gym"
        // stays selected and the store still holds two, "Family" and "Gym".
        QCOMPARE(screen->selectedCategory(), QStringLiteral("Gym"));
        QCOMPARE(contacts().categories().size(), 2);

        // With no categories the sheet says so.
        await(contacts().deleteCategory(QStringLiteral("Family")));
        await(contacts().deleteCategory(QStringLiteral("Gym")));
        QVERIFY(tap(screen, QStringLiteral("contact-category-manage-action")));
        QCOMPARE(qobject_cast<QLabel *>(find(topLayer(), QStringLiteral("contact-category-none")))->text(),
                 QStringLiteral("No custom categories yet."));
    }

    // A contact's category dialog: an option, "Uncategorized", or a new
    // category made, assigned and selected.
    void assignCategory()
    {
        seed();
        ContactsScreen *screen = open();
        chooseFromMenu(screen, QStringLiteral("u-bob0002"), QStringLiteral("contact-category-u-bob0002"));
        QCOMPARE(find(topLayer(), QStringLiteral("contact-category-dialog-title")) ? qobject_cast<QLabel *>(find(topLayer(), QStringLiteral("contact-category-dialog-title")))->text() : QString(),
                 QStringLiteral("Category for Bob"));
        // "All" only filters the list and is not something a contact can be assigned to, so the
        // dialog must not offer it.
        QVERIFY(!find(topLayer(), QStringLiteral("contact-category-option-All")));
        QVERIFY(qobject_cast<QRadioButton *>(find(topLayer(), QStringLiteral("contact-category-option-Uncategorized")))->isChecked());
        // Choosing an option is the whole answer; there is no save button, and the store is
        // expected to hold the new category by the next line.
        QVERIFY(tap(topLayer(), QStringLiteral("contact-category-option-Work")));
        QCOMPARE(contacts().getById(NormalizedId(QStringLiteral("u-bob0002")))->category(), QStringLiteral("Work"));

        QVERIFY(tap(screen, QStringLiteral("contact-menu-u-bob0002")));
        QCOMPARE(screen->openMenu()->findChild<QAction *>(QStringLiteral("contact-category-u-bob0002"))->text(), QStringLiteral("Category: Work"));
        // The menu was opened only to read its label, which names the current category. It is put
        // away before the dialog is opened by a direct call.
        screen->openMenu()->hide();
        auto uncategorize = screen->assignCategory(QStringLiteral("u-bob0002"));
        drainEvents();
        QVERIFY(tap(topLayer(), QStringLiteral("contact-category-option-Uncategorized")));
        await(std::move(uncategorize));
        QVERIFY(contacts().getById(NormalizedId(QStringLiteral("u-bob0002")))->category().isEmpty());

        auto create = screen->assignCategory(QStringLiteral("u-bob0002"));
        drainEvents();
        // This option leads from the category dialog to the name dialog. The name field is then
        // the one on the top layer, which is where answer() looks.
        QVERIFY(tap(topLayer(), QStringLiteral("contact-category-option-create")));
        answer(QStringLiteral("contact-category-name-field"), QStringLiteral(" Climbing "), QStringLiteral("contact-category-name-save"));
        await(std::move(create));
        QCOMPARE(contacts().getById(NormalizedId(QStringLiteral("u-bob0002")))->category(), QStringLiteral("Climbing"));
        QVERIFY(contacts().categories().contains(QStringLiteral("Climbing")));
        // A category made this way also becomes the filter, so the list shrinks to Bob, its only
        // member.
        QCOMPARE(screen->selectedCategory(), QStringLiteral("Climbing"));
        QCOMPARE(shownIds(*screen), QStringList{QStringLiteral("u-bob0002")});
        shot(m_frame->window(), QStringLiteral("contacts-filtered.png"));
    }

    // "Clear Alias" only with a local name; it, blank text and the reserved
    // result all clear; "Cancel" changes nothing.
    void renameAndClearAlias()
    {
        seed();
        ContactsScreen *screen = open();
        // Passed below both as an id and where a QString is expected, so one constant serves the
        // store lookups and the helpers.
        const NormalizedId bob(QStringLiteral("u-bob0002"));
        chooseFromMenu(screen, bob, QStringLiteral("contact-rename-u-bob0002"));
        QVERIFY(!find(topLayer(), QStringLiteral("contact-name-clear-alias")));
        QCOMPARE(qobject_cast<QLabel *>(find(topLayer(), QStringLiteral("contact-name-original")))->text(), QStringLiteral("Original: Bob"));
        // Without an alias the field starts from the contact's own name, so saving it needs an
        // edit, not typing from nothing.
        QCOMPARE(qobject_cast<QLineEdit *>(find(topLayer(), QStringLiteral("contact-name-field")))->text(), QStringLiteral("Bob"));
        answer(QStringLiteral("contact-name-field"), QStringLiteral("  Robert  "), QStringLiteral("contact-name-save"));
        drainEvents();
        QCOMPARE(contacts().getById(bob)->localDisplayName(), std::optional<QString>(QStringLiteral("Robert")));
        QCOMPARE(WidgetTest::entry(screen, QStringLiteral("contact-name-u-bob0002"))->text, QStringLiteral("Robert"));

        // Runs one rename dialog from start to finish. Awaiting the task at the end means that the
        // store is settled before the caller checks it. The clear button takes no text, so "typed"
        // is ignored in that case.
        const auto rename = [&](const QString &typed, const QString &button) {
            auto task = screen->showRenameDialog(bob);
            drainEvents();
            if (button == QLatin1String("contact-name-clear-alias"))
                QVERIFY(tap(topLayer(), button));
            else
                answer(QStringLiteral("contact-name-field"), typed, button);
            await(std::move(task));
        };
        // Text is typed before cancelling, to show that it is dropped and the alias "Robert"
        // survives.
        rename(QStringLiteral("Ignored"), QStringLiteral("contact-name-cancel"));
        QCOMPARE(contacts().getById(bob)->localDisplayName(), std::optional<QString>(QStringLiteral("Robert")));
        rename(QString(), QStringLiteral("contact-name-clear-alias"));
        QVERIFY(!contacts().getById(bob)->hasLocalDisplayName());
        // An alias is set again before each clearing, since otherwise the check that none is left
        // would pass without anything having been cleared.
        rename(QStringLiteral("Rob"), QStringLiteral("contact-name-save"));
        rename(QStringLiteral("   "), QStringLiteral("contact-name-save"));
        QVERIFY(!contacts().getById(bob)->hasLocalDisplayName());
        rename(QStringLiteral("Rob"), QStringLiteral("contact-name-save"));
        // The value the clear button stands for, entered here as ordinary text, has the same
        // effect as the button. It can therefore never be kept as a contact's local name.
        rename(ContactDialogs::clearAliasResult(), QStringLiteral("contact-name-save"));
        QVERIFY(!contacts().getById(bob)->hasLocalDisplayName());
    }

    // "Set Tone" picks with the automatic lock held off and stores the file
    // under the contact's slot; a cancelled or refused pick changes nothing;
    // "Clear Tone" removes it.
    void toneSetAndClear()
    {
        seed();
        ContactsScreen *screen = open();
        ContactAppearanceStore &appearance = F::context().contactAppearanceStore();
        const QString carol = QStringLiteral("u-carol003");

        // m_pick is still empty from init(), so the picker is called once and answers as if
        // cancelled.
        await(screen->pickTone(carol));
        QCOMPARE(m_picks, 1);
        QVERIFY(!appearance.getForContact(carol));

        // One byte over the limit, the smallest size that must be refused.
        m_pick = PickedFile{QStringLiteral("Huge.mp3"), QString(), QByteArray(ToneStorage::kMaxToneBytes + 1, 'x')};
        await(screen->pickTone(carol));
        QVERIFY(!appearance.getForContact(carol));

        // The name has spaces around it and a capital extension. The stored display name is
        // trimmed to "Chime.OGG", while the file is named after the contact's id and keeps the
        // extension as written: "contact_u-carol003.OGG".
        m_pick = PickedFile{QStringLiteral(" Chime.OGG "), QStringLiteral("/somewhere/Chime.OGG"), QByteArray("ogg bytes")};
        chooseFromMenu(screen, carol, QStringLiteral("contact-set-tone-u-carol003"));
        drainEvents();
        QVERIFY(m_suppressedWhilePicking);
        // The hold on the automatic lock must end with the pick; one left behind would keep the
        // application from locking by itself.
        QVERIFY(!F::context().securityStore().autoLockSuppressed());
        const std::optional<ContactAppearance> set = appearance.getForContact(carol);
        QVERIFY(set);
        // Asked from the storage itself, so the expected path follows the platform directory in
        // use and is not written into the test.
        const QString directory = await(ToneStorage(F::context().platformStorage()).appOwnedToneDirectory());
        QCOMPARE(set->toneUri(), std::optional<QString>(QDir(directory).filePath(QStringLiteral("contact_u-carol003.OGG"))));
        QCOMPARE(set->toneName(), std::optional<QString>(QStringLiteral("Chime.OGG")));

        chooseFromMenu(screen, carol, QStringLiteral("contact-clear-tone-u-carol003"));
        QVERIFY(!appearance.getForContact(carol));
        // Clearing again, or a contact without a tone, changes nothing.
        await(screen->clearTone(carol));
        await(screen->clearTone(QStringLiteral("u-bob0002")));
        QVERIFY(!appearance.getForContact(QStringLiteral("u-bob0002")));
        // The file stays: a contact's tone file is never deleted by itself.
        QVERIFY(QFileInfo::exists(QDir(directory).filePath(QStringLiteral("contact_u-carol003.OGG"))));
    }

    // Removal asks first, forgets the contact and its device address, and
    // keeps its chat and tone.
    void removal()
    {
        seed();
        ContactsScreen *screen = open();
        const QString alice = QStringLiteral("u-alice01");
        // The chat and the tone are created before the removal, so that there is something whose
        // survival can be checked at the end.
        const QString chatId = await(F::context().chatStore().createChatForContact(NormalizedId(alice), QStringLiteral("Alice Smith")))->id();
        await(F::context().contactAppearanceStore().setTone(alice, QStringLiteral("/t/contact_u-alice01.mp3"), QStringLiteral("t")));

        chooseFromMenu(screen, alice, QStringLiteral("contact-remove-u-alice01"));
        QCOMPARE(qobject_cast<QLabel *>(find(topLayer(), QStringLiteral("contact-delete-text")))->text(),
                 QStringLiteral("Remove Alice Smith from local contacts?"));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-delete-cancel")));
        // Cancelling must leave the contact in the store, and the second attempt below needs it to
        // be there.
        QVERIFY(contacts().getById(NormalizedId(alice)));

        auto removing = screen->confirmDeleteContact(alice);
        drainEvents();
        QVERIFY(tap(topLayer(), QStringLiteral("contact-delete-confirm")));
        await(std::move(removing));
        QVERIFY(!contacts().getById(NormalizedId(alice)));
        QVERIFY(!shownIds(*screen).contains(alice));
        // Both are looked up by ids that outlive the contact, so they must still be found after
        // the contact itself is gone.
        QVERIFY(F::context().chatStore().getChat(NormalizedId(chatId)));
        QVERIFY(F::context().contactAppearanceStore().getForContact(alice));
    }

    // A row opens the contact's chat; the menu its profile; the app bar the
    // scanner; each as its card.
    void opensCards()
    {
        seed();
        ContactsScreen *screen = open();
        // Created beforehand so that the id is known; tapping the row must open this existing chat
        // and not a new one, or the route would differ.
        const QString chatId = await(F::context().chatStore().createChatForContact(NormalizedId(QStringLiteral("u-bob0002")), QStringLiteral("Bob")))->id();
        QVERIFY(tap(screen, QStringLiteral("contact-name-u-bob0002")));
        drainEvents();
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/chats/") + chatId));
        // Each card is closed before the next step, so the route read afterwards can only come
        // from the action under test.
        m_frame->layer->close();
        drainEvents();

        chooseFromMenu(screen, QStringLiteral("u-bob0002"), QStringLiteral("contact-profile-u-bob0002"));
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/contacts/u-bob0002")));
        m_frame->layer->close();
        drainEvents();

        QVERIFY(tap(screen, QStringLiteral("contacts-scan-action")));
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/profile/scan")));
        m_frame->layer->close();
        drainEvents();

        // From the keyboard: the list's current row opens with Enter, its
        // menu with the menu key.
        screen->list()->setFocus(Qt::TabFocusReason);
        // Row 0 is Carol, so one step down makes Bob the current row. That is why the menu and the
        // chat expected below are his.
        screen->list()->setCurrentIndex(screen->model()->index(0));
        QTest::keyClick(screen->list(), Qt::Key_Down);
        QCOMPARE(screen->list()->currentIndex().row(), 1);
        QTest::keyClick(screen->list(), Qt::Key_Menu);
        QVERIFY(screen->openMenu() && screen->openMenu()->objectName() == QStringLiteral("contact-options-u-bob0002"));
        screen->openMenu()->hide();
        QTest::keyClick(screen->list(), Qt::Key_Return);
        drainEvents();
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/chats/") + chatId));
        m_frame->layer->close();
        drainEvents();
        shot(m_frame->window(), QStringLiteral("contacts-list.png"));
    }

    // On a narrow window the chat opens as a page over the screen.
    void narrowWindowOpensAPage()
    {
        seed();
        ContactsScreen *screen = open(QSize(600, 820));
        QVERIFY(tap(screen, QStringLiteral("contact-name-u-carol003")));
        drainEvents();
        // The same tap that opens a card in the wide frame must leave the modal layer without one
        // here; the thread becomes the navigator's page instead.
        QCOMPARE(m_frame->layer->cardRouteName(), std::nullopt);
        QVERIFY(m_frame->page() != screen);
        QCOMPARE(m_frame->page()->objectName(), QStringLiteral("ThreadScreen"));
    }

    // Dialogs that outlive the screen end without their action.
    void closedScreenDropsTheAction()
    {
        seed();
        ContactsScreen *screen = open();
        // The task is kept and left unfinished while the dialog is open, so the screen can be
        // deleted in the middle of it.
        auto rename = screen->showRenameDialog(QStringLiteral("u-bob0002"));
        drainEvents();
        QPointer<QWidget> dialog = topLayer();
        QVERIFY(dialog);
        qobject_cast<QLineEdit *>(find(dialog, QStringLiteral("contact-name-field")))->setText(QStringLiteral("Late"));
        // Both the field and the button are reached before the screen is deleted. The dialog sits
        // on the frame's layer and not inside the screen, so its button can still be clicked
        // afterwards.
        QPushButton *save = qobject_cast<QPushButton *>(find(dialog, QStringLiteral("contact-name-save")));
        delete screen;
        save->click();
        drainEvents();
        // The waiting task must end with a failure and not hang or pass for a finished rename; the
        // check after it confirms that "Late" never reached the store.
        QVERIFY(!TestSupport::failureOf(std::move(rename)).isEmpty());
        QVERIFY(!contacts().getById(NormalizedId(QStringLiteral("u-bob0002")))->hasLocalDisplayName());
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstContactsScreen)
#include "tst_contacts_screen.moc"
