/*
 * Checks the screen that opens a new group chat, from its plain text helpers up to the stored chat
 * and the page that follows. open() builds a frame, pushes the screen onto its navigator and lets
 * the event loop settle; a test then finds widgets by key, taps them and compares the screen, the
 * stores behind F::context() and the navigator's routes. Two tests swap in a preferences store
 * that can hold its writes, so that a creation can be looked at, or lose its screen, halfway
 * through.
 */
#include "support/chat_list_fixture.h"
#include "main/screen_factory.h"
#include "core/async/async.h"
#include "support/gated_preferences_store.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/modal_layer.h"
#include "main/screen_placeholder.h"
#include "models/chat_thread.h"
#include "screens/start_chat/start_chat_screen.h"
#include "support/ui_frame_fixture.h"
#include "widgets/settings_sections.h"
#include "support/widget_test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;
using WidgetTest::find;
using WidgetTest::tap;
using F = ChatListFixture;

// Qt Test calls init() and cleanup() around each test function and each data row, so fixture and
// frame start anew every time. Only m_tmp lives as long as the test object.
class TstStartChatScreen : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Optional, so that open() can build it in the size a test wants and cleanup() can drop it at
    // a fixed point.
    std::optional<UiTest::Frame> m_frame;
    // Takes the screenshots when no other directory is given; its content goes away with the test
    // object.
    QTemporaryDir m_tmp;

    // The returned pointer is borrowed: the screen dies when its route is popped or the frame is
    // reset. The default width of 520 counts as narrow, so a created chat replaces the screen
    // there, while 1000 opens it as a layer. A second call in one test would destroy the first
    // frame along with its widgets.
    StartChatScreen *open(QSize size = QSize(520, 900))
    {
        m_frame.emplace(size);
        // Created ahead of the push so that the caller gets a typed pointer; the route's builder
        // only hands over this one instance.
        auto *screen = new StartChatScreen(ScreenFactory(F::context()).startChatServices());
        Navigator *navigator = m_frame->navigator;
        // The push is started and not awaited, as open() has to return while the page is still
        // showing. The lambda turns the QVariant task into a void one and takes it as a parameter:
        // a parameter is moved into the coroutine's own frame, whereas a capture would die with
        // the temporary lambda.
        Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                               navigator->push(Route{QStringLiteral("/start"), [screen] { return screen; }})),
                           QStringLiteral("test"), QStringLiteral("push"));
        drainEvents();
        return screen;
    }
    // Gives an empty string when the key is missing or belongs to something other than a QLabel.
    // Comparing with a non-empty text therefore also proves that the label is there.
    QString label(QWidget *root, const char *key)
    {
        auto *l = qobject_cast<QLabel *>(find(root, QString::fromLatin1(key)));
        return l ? l->text() : QString();
    }
    QStringList pills(QWidget *root)
    {
        QStringList out;
        for (auto *pill : root->findChildren<SettingsPill *>())
            out << pill->label();
        return out;
    }
    // The directory must already exist, as save() does not create it. QVERIFY returns from shot()
    // alone, so after a failed save the calling test is marked as failed but runs on.
    void shot(QWidget *view, const QString &name)
    {
        const QString dir = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", m_tmp.path());
        QVERIFY(view->grab().save(dir + QLatin1Char('/') + name));
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        // Without a display name the screen goes home instead of showing its form, so the name has
        // to be stored before open() is called.
        await(F::context().identityStore().setDisplayName(QStringLiteral("Mira")));
    }
    void cleanup()
    {
        // The frame goes first: its widgets work on the context that the fixture provides.
        m_frame.reset();
        m_fixture.reset();
    }

    void derivedValues_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<bool>("usingDefault");
        // Three spaces trim to nothing, so the standard group name stands in and the default
        // counts as used.
        QTest::newRow("blank") << "   " << "Radivaz Uzerovo" << true;
        QTest::newRow("trimmed") << "  Trip  " << "Trip" << false;
    }
    void derivedValues()
    {
        QFETCH(QString, title);
        QFETCH(QString, resolved);
        QFETCH(bool, usingDefault);
        QCOMPARE(StartChat::resolvedTitle(title), resolved);
        QCOMPARE(StartChat::usingDefaultTitle(title), usingDefault);
    }

    void categoryValues()
    {
        // With the switch off the label is ignored, even a good one. With it on, a blank label
        // still means no category, and " Work " is trimmed to "Work".
        QCOMPARE(StartChat::resolvedCategoryLabel(false, QStringLiteral("Work")), QStringLiteral("No category"));
        QCOMPARE(StartChat::resolvedCategoryLabel(true, QStringLiteral("  ")), QStringLiteral("No category"));
        QCOMPARE(StartChat::resolvedCategoryLabel(true, QStringLiteral(" Work ")), QStringLiteral("Work"));
        const QStringList categories{QStringLiteral("Work"), QStringLiteral("Family")};
        // The wanted category is matched after trimming. One that is not in the list falls back to
        // the first entry, here "Work", and an empty list leaves nothing to show.
        QCOMPARE(StartChat::shownCategory(QStringLiteral(" Family "), categories), QStringLiteral("Family"));
        QCOMPARE(StartChat::shownCategory(QStringLiteral("Gone"), categories), QStringLiteral("Work"));
        QCOMPARE(StartChat::shownCategory(QStringLiteral("Gone"), {}), QString());
        // Three cases: a preset label has a text of its own, another non-empty label such as
        // "Hiking" gets the general text, and an empty one gets the text for no category.
        QCOMPARE(StartChat::categoryBody(QStringLiteral("Personal")),
                 QStringLiteral("A private group for one-off conversations, notes, and personal threads."));
        QCOMPARE(StartChat::categoryBody(QStringLiteral("Hiking")),
                 QStringLiteral("Use any category label that fits your own system. You are not locked to presets."));
        QCOMPARE(StartChat::categoryBody(QString()),
                 QStringLiteral("No category. The group stays clean until you decide it needs one."));
    }

    void blankTitleCreatesDefaultGroup()
    {
        StartChatScreen *screen = open();
        QCOMPARE(label(screen, "start-chat-summary-text"),
                 QStringLiteral("Blank title selected. Oskel will use the standard group name."));
        QVERIFY(pills(screen).contains(QStringLiteral("Default title")));
        shot(&*m_frame, QStringLiteral("start-chat-screen.png"));
        // Two quick presses make one chat; a narrow window replaces the screen.
        // Writes held: the creation stays running.
        auto gated = std::make_shared<GatedPreferencesStore>();
        // The new store starts with the fixture's values, so that the display name from init() is
        // still there after the reload. Writes are held only after that, which leaves the creation
        // as the one that waits.
        gated->values = m_fixture->file->values;
        TestSupport::installPreferences(gated);
        await(F::context().preferences().reload());
        gated->holdWrites();
        auto *button = qobject_cast<QPushButton *>(find(screen, QStringLiteral("start-chat-open")));
        // No events are drained before the checks below: the click itself must run the creation up
        // to its first held write, and the button must be locked by then.
        button->click();
        QVERIFY(screen->isCreating());
        QCOMPARE(button->text(), QStringLiteral("Opening..."));
        QVERIFY(!button->isEnabled());
        // The button is disabled by now and would ignore a click, so the second press calls
        // create() directly. The screen's own running state has to stop it, not just the button.
        Async::startLogged(screen->create(), QStringLiteral("test"), QStringLiteral("second press"));
        drainEvents();
        gated->release();
        drainEvents();
        const auto chats = F::context().chatStore().chats();
        QCOMPARE(chats.size(), 1);
        QCOMPARE(chats.first()->title(), QStringLiteral("Radivaz Uzerovo"));
        QCOMPARE(chats.first()->category(), QString());
        QCOMPARE(m_frame->navigator->routeNames().last(), QStringLiteral("/thread/") + chats.first()->id());
        // The full list shows that "/start" has been replaced: going back from the conversation
        // leads home and not to the form.
        QCOMPARE(m_frame->navigator->routeNames(), (QStringList{QStringLiteral("/"), QStringLiteral("/thread/") + chats.first()->id()}));
    }

    void switchChoosesFirstCategoryAndOffDropsIt()
    {
        // The order counts: "Work" is first and is therefore what the switch picks when nothing
        // has been chosen yet.
        await(F::context().chatCategoryStore().setCategories({QStringLiteral("Work"), QStringLiteral("Family")}));
        StartChatScreen *screen = open();
        screen->titleField()->setText(QStringLiteral("  Trip "));
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category")));
        QCOMPARE(screen->chosenCategory(), QStringLiteral("Work"));
        QCOMPARE(qobject_cast<QComboBox *>(find(screen, QStringLiteral("start-chat-category")))->currentText(), QStringLiteral("Work"));
        QCOMPARE(label(screen, "start-chat-category-body"),
                 QStringLiteral("Useful for project planning, team follow-ups, and anything that needs structure."));
        QVERIFY(pills(screen).contains(QStringLiteral("Custom title")));
        shot(&*m_frame, QStringLiteral("start-chat-screen-category.png"));
        // Off again: the group gets no category, the choice is kept.
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category")));
        QCOMPARE(screen->chosenCategory(), QStringLiteral("Work"));
        // A switch row: a click anywhere on it flips it.
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category-row")));
        // One tap on the row must flip the switch exactly once. If row and switch both reacted, it
        // would flip twice and end up off again.
        QVERIFY(qobject_cast<QAbstractButton *>(find(screen, QStringLiteral("start-chat-use-category")))->isChecked());
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category-row")));
        QVERIFY(!qobject_cast<QAbstractButton *>(find(screen, QStringLiteral("start-chat-use-category")))->isChecked());
        // At this point the switch is off while chosenCategory() still says "Work", so the empty
        // category below shows that the creation goes by the switch. The title was typed as "
        // Trip " and is stored trimmed.
        QVERIFY(tap(screen, QStringLiteral("start-chat-open")));
        QCOMPARE(F::context().chatStore().chats().first()->title(), QStringLiteral("Trip"));
        QCOMPARE(F::context().chatStore().chats().first()->category(), QString());
    }

    void noCategoriesShowsTheBox()
    {
        StartChatScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category")));
        // With no categories stored, a box takes the place of the combo box. The switch is on, yet
        // the pill still reads "No category", as there is no label to use.
        QVERIFY(find(screen, QStringLiteral("start-chat-no-categories")));
        QVERIFY(!find(screen, QStringLiteral("start-chat-category")));
        QVERIFY(pills(screen).contains(QStringLiteral("No category")));
    }

    void manageCategories()
    {
        await(F::context().chatCategoryStore().setCategories({QStringLiteral("Work"), QStringLiteral("Family")}));
        StartChatScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category")));
        QCOMPARE(screen->chosenCategory(), QStringLiteral("Work"));
        QVERIFY(tap(screen, QStringLiteral("start-chat-manage-categories")));
        // The dialog lives in the frame's layer and not below the screen, so it has to be searched
        // from there.
        QWidget *dialog = m_frame->layer->findChild<QWidget *>(QStringLiteral("manage-categories-dialog"));
        QVERIFY(dialog);
        shot(&*m_frame, QStringLiteral("start-chat-manage-categories.png"));
        // Deleting the chosen one resets the choice.
        QVERIFY(tap(dialog, QStringLiteral("manage-categories-chip-Work")));
        QCOMPARE(F::context().chatCategoryStore().categories(), QStringList{QStringLiteral("Family")});
        // The choice becomes empty; it does not move on to the remaining "Family".
        QCOMPARE(screen->chosenCategory(), QString());
        QVERIFY(!find(dialog, QStringLiteral("manage-categories-chip-Work")));
        // Submitting adds and clears the field; a blank submit does nothing.
        auto *field = qobject_cast<QLineEdit *>(find(dialog, QStringLiteral("manage-categories-field")));
        field->setText(QStringLiteral(" Hiking "));
        QTest::keyClick(field, Qt::Key_Return);
        drainEvents();
        QCOMPARE(field->text(), QString());
        QVERIFY(find(dialog, QStringLiteral("manage-categories-chip-Hiking")));
        // The field was cleared by the first submit, so this Return is the blank one and the list
        // below stays at two entries.
        QTest::keyClick(field, Qt::Key_Return);
        drainEvents();
        QCOMPARE(F::context().chatCategoryStore().categories(), (QStringList{QStringLiteral("Family"), QStringLiteral("Hiking")}));
        // "Done" with a new name adds it, turns the switch on and chooses it.
        QVERIFY(tap(screen, QStringLiteral("start-chat-use-category")));
        // The switch has been on since the start of the test. It is turned off here so that "Done"
        // has something to turn on.
        QVERIFY(!screen->useCategory());
        field->setText(QStringLiteral("Climbing"));
        QVERIFY(tap(dialog, QStringLiteral("manage-categories-done")));
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QVERIFY(screen->useCategory());
        QCOMPARE(screen->chosenCategory(), QStringLiteral("Climbing"));
        QCOMPARE(F::context().chatCategoryStore().categories().last(), QStringLiteral("Climbing"));
        QCOMPARE(qobject_cast<QComboBox *>(find(screen, QStringLiteral("start-chat-category")))->currentText(),
                 QStringLiteral("Climbing"));
    }

    // The screen goes (back) while the chat's write is held: the write runs
    // to its end, but nothing of the screen follows: no conversation page,
    // no message, no crash.
    void screenGoneWhileCreating()
    {
        // A QPointer turns null when the screen is deleted, which is how the test can tell that it
        // is really gone.
        QPointer<StartChatScreen> screen = open();
        auto gated = std::make_shared<GatedPreferencesStore>();
        gated->values = m_fixture->file->values;
        TestSupport::installPreferences(gated);
        await(F::context().preferences().reload());
        gated->holdWrites();
        screen->titleField()->setText(QStringLiteral("Trip"));
        QVERIFY(tap(screen, QStringLiteral("start-chat-open")));
        QVERIFY(screen->isCreating());
        QVERIFY(m_frame->navigator->pop());
        // Carries out pending deleteLater() calls now. Otherwise the screen might be off the route
        // stack but still alive when the write goes on, and the test would prove nothing.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!screen);

        // From here on the creation continues without its screen.
        gated->release();
        drainEvents();
        const auto chats = F::context().chatStore().chats();
        QCOMPARE(chats.size(), 1);
        QCOMPARE(chats.first()->title(), QStringLiteral("Trip"));
        QCOMPARE(m_frame->navigator->routeNames(), QStringList{QStringLiteral("/")});
        QVERIFY(m_frame->layer->layerNames().isEmpty());
        QCOMPARE(m_frame->layer->snackBarText(), QString());
    }

    void failedCreationClearsAndTells()
    {
        StartChatScreen *screen = open();
        // Set only after open(), so that the display name is already stored and the creation is
        // what runs into the failure.
        m_fixture->file->failWrites = true;
        QVERIFY(tap(screen, QStringLiteral("start-chat-open")));
        QVERIFY(!screen->isCreating());
        QCOMPARE(qobject_cast<QPushButton *>(find(screen, QStringLiteral("start-chat-open")))->text(),
                 QStringLiteral("Open Group  \u2192"));
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Could not create the group chat. Try again."));
        // The user stays on the form and can press the button again.
        QCOMPARE(m_frame->navigator->currentPage(), screen);
    }

    void wideWindowOpensTheConversationCard()
    {
        StartChatScreen *screen = open(QSize(1000, 900));
        QVERIFY(tap(screen, QStringLiteral("start-chat-open")));
        const QString id = F::context().chatStore().chats().first()->id();
        // In a wide window the conversation is a layer named after its route, where the narrow one
        // gets a page on the navigator.
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("/thread/") + id});
    }

    void withoutDisplayNameGoesHome()
    {
        // Replaces the fixture from init() by one that has no display name. No frame exists yet,
        // so no widget still refers to the old context.
        m_fixture.reset();
        m_fixture.emplace();
        m_frame.emplace(QSize(520, 900));
        QPointer<StartChatScreen> screen = new StartChatScreen(ScreenFactory(F::context()).startChatServices());
        // The form is already missing right after construction, before the screen is pushed.
        QVERIFY(!screen->findChild<QWidget *>(QStringLiteral("start-chat-open")));
        StartChatScreen *page = screen;
        // Same push as in open(), written out because the screen deletes itself while events are
        // drained: open() would hand back a dead pointer.
        Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                               m_frame->navigator->push(Route{QStringLiteral("/start"), [page] { return page; }})),
                           QStringLiteral("test"), QStringLiteral("push"));
        drainEvents();
        QVERIFY(!screen);
        QCOMPARE(m_frame->navigator->routeNames(), QStringList{QStringLiteral("/")});
    }
};

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstStartChatScreen)
#include "tst_start_chat_screen.moc"
