/*
 * Checks the side drawer: its width, header and footer texts, highlighted item, and what a click
 * on an item leads to. The tests that need a drawer open one on the page of a UiTest::Frame, with
 * services built from the shared ChatListFixture context, and find its parts by object name or
 * item label. A click closes the drawer first and navigates only once events run, so tests check
 * the closing directly and drain events before they look at routes or screens.
 */
#include "support/chat_list_fixture.h"
#include "main/screen_factory.h"
#include "core/app_version.h"
#include "widgets/kit/oskel_avatar.h"
#include "screens/drawer/oskel_drawer.h"
#include "state/stand_ins/stand_in_calls.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

using TestSupport::await;
using WidgetTest::find;

namespace {

using F = ChatListFixture;

// The marker makes an absent label fail as a readable text difference instead of a null pointer,
// and keeps it apart from a label that is there but empty.
QString labelText(QWidget *root, const QString &key)
{
    auto *label = root->findChild<QLabel *>(key);
    return label ? label->text() : QStringLiteral("<none>");
}

} // namespace

class TstOskelDrawer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around every data row as well, so a change such as the
    // username set in headerAndFooter() starts over with a new fixture.
    void init() { m_fixture.emplace(); }
    void cleanup() { m_fixture.reset(); }

    void panelWidth_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("panel");
        // The numbers fit a share of 34 % held between 248 and 286: 800 gives 272, while 1000
        // would give 340 and 600 would give 204.
        QTest::newRow("wide") << 1000 << 286;
        QTest::newRow("narrow") << 600 << 248;
        QTest::newRow("between") << 800 << 272;
    }
    void panelWidth()
    {
        QFETCH(int, window);
        QFETCH(int, panel);
        QCOMPARE(OskelDrawer::panelWidth(window), panel);
        UiTest::Frame frame(QSize(window, 700));
        OskelDrawer *drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), QStringLiteral("/"));
        // The computed width is checked first; the real panel has its width only after the layout
        // events have run.
        TestSupport::drainEvents();
        QCOMPARE(drawer->panel()->width(), panel);
    }

    void headerAndFooter()
    {
        UiTest::Frame frame(QSize(1000, 700));
        OskelDrawer *drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), QStringLiteral("/"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-name")), QStringLiteral("Ardented"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-header-hint")), QStringLiteral("Tap to set up profile"));
        QCOMPARE(drawer->findChild<OskelAvatar *>(QStringLiteral("drawer-avatar"))->initial(), QStringLiteral("A"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-footer-0")), QStringLiteral("The Oskel"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-footer-1")), QStringLiteral("End-to-End Encrypted"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-footer-2")),
                 QStringLiteral("Version ") + displayAppVersion(compiledAppVersion()));
        // A version may carry a build number after a plus sign, which must not reach the footer.
        QVERIFY(!labelText(drawer, QStringLiteral("drawer-footer-2")).contains(u'+'));
        drawer->close();
        // The update is asynchronous. Waiting for it before the next open() makes sure that the
        // new drawer reads the new name; the hint changes along with it.
        await(F::context().identityStore().updateUsernameCustom(QStringLiteral("mira")));
        drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), QStringLiteral("/"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-name")), QStringLiteral("mira"));
        QCOMPARE(labelText(drawer, QStringLiteral("drawer-header-hint")), QStringLiteral("Tap to open profile"));
    }

    void displayVersion_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        // Everything from the plus sign on is dropped and blanks at the ends are trimmed, so a
        // text that is only a build number becomes empty.
        QTest::newRow("build") << "3.3.1+30301" << "3.3.1";
        QTest::newRow("plain") << " 2.0 " << "2.0";
        QTest::newRow("only build") << "+5" << "";
    }
    void displayVersion()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(displayAppVersion(raw), shown);
    }

    void highlight_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("selected");
        QTest::newRow("home chats") << "/" << "Chats" << true;
        QTest::newRow("chats route") << "/chats" << "Chats" << true;
        // A blank route counts as home. The last row is an action and not a place, so it is not
        // highlighted.
        QTest::newRow("blank route") << " " << "Chats" << true;
        QTest::newRow("other route") << "/contacts" << "Chats" << false;
        QTest::newRow("contacts") << "/contacts" << "Contacts" << true;
        QTest::newRow("notification privacy") << "/notification-privacy" << "Notifications" << true;
        QTest::newRow("wipe") << "/" << "Wipe All Data" << false;
    }
    void highlight()
    {
        QFETCH(QString, current);
        QFETCH(QString, item);
        QFETCH(bool, selected);
        UiTest::Frame frame(QSize(1000, 700));
        OskelDrawer *drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), current);
        // Checked first, so that a row wanting false cannot pass merely because the item does not
        // exist.
        QVERIFY(drawer->item(item));
        QCOMPARE(drawer->itemSelected(item), selected);
    }

    void chatsRule_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QStringList>("after");
        // Chats leaves "/" and "/chats" as they are, and from another route goes back to "/"
        // without stacking a second home.
        QTest::newRow("home") << "/" << QStringList{QStringLiteral("/")};
        QTest::newRow("chats") << "/chats" << QStringList{QStringLiteral("/"), QStringLiteral("/chats")};
        QTest::newRow("elsewhere") << "/elsewhere" << QStringList{QStringLiteral("/")};
    }
    void chatsRule()
    {
        QFETCH(QString, route);
        QFETCH(QStringList, after);
        UiTest::Frame frame(QSize(1000, 700));
        // The frame already starts at "/", so pushing it would put home on the stack twice.
        if (route != QStringLiteral("/"))
            frame.navigator->pushNamed(route);
        TestSupport::drainEvents();
        OskelDrawer *drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), route);
        QSignalSpy closed(drawer, &OskelDrawer::closed);
        drawer->item(QStringLiteral("Chats"))->click();
        QCOMPARE(closed.count(), 1);
        TestSupport::drainEvents();
        QCOMPARE(frame.navigator->routeNames(), after);
    }

    void itemsCloseBeforePresenting()
    {
        UiTest::Frame frame(QSize(1000, 700));
        OskelDrawer *drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), QStringLiteral("/"));
        QPointer<OskelDrawer> guard(drawer);
        QSignalSpy closed(drawer, &OskelDrawer::closed);
        drawer->item(QStringLiteral("Contacts"))->click();
        QCOMPARE(closed.count(), 1);
        // Right after the click the drawer has reported its closing, but the screen must not exist
        // yet.
        QVERIFY(!frame.presenter()->findChild<QWidget *>(QStringLiteral("ContactsScreen")));
        TestSupport::drainEvents();
        // Deferred deletions are sent explicitly, because processing events by hand does not
        // always carry them out. Only then can the guard show that the drawer is really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!guard);
        QVERIFY(find(&frame, QStringLiteral("ContactsScreen")));

        // The spy has to exist before the click, since it records only later calls. The last one
        // is compared, as other calls may come before it.
        QSignalSpy calls(&F::context().standInCalls(), &StandInCalls::called);
        drawer = OskelDrawer::open(ScreenFactory(F::context()).drawerServices(), frame.page(), QStringLiteral("/"));
        drawer->item(QStringLiteral("Wipe All Data"))->click();
        TestSupport::drainEvents();
        QVERIFY(calls.count() >= 1);
        QCOMPARE(calls.last().value(0).toString(), QStringLiteral("WipeAllDataFlow.show"));
    }

private:
    std::optional<ChatListFixture> m_fixture;
};

QTEST_MAIN(TstOskelDrawer)
#include "tst_oskel_drawer.moc"
