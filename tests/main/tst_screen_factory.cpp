/*
 * Checks that the screen factory builds the widget asked for, telling widgets apart by object
 * name. One test runs over the Screen enum and compares with RootRoutes::screenClassName. The
 * other starts from a route text, lets HomeController resolve it to a card and builds that card's
 * screen. Qt Test calls init and cleanup around each data row, so each row has its own fixture.
 */
#include "support/chat_list_fixture.h"
#include "main/root_routes.h"
#include "main/screen_factory.h"
#include "screens/home/home_controller.h"

#include <QWidget>
#include <QtTest>

#include <memory>

// QTest::addColumn and QFETCH carry the enum by way of QMetaType; this makes the type known to it
// and has to stand outside any namespace.
Q_DECLARE_METATYPE(RootRoutes::Screen)

// The one screen factory: every key builds the screen of that class (a real
// one or a placeholder under its name), and every card the home screen's
// routes open is one the factory builds.
class TstScreenFactory : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;

    static QList<RootRoutes::Screen> allScreens()
    {
        QList<RootRoutes::Screen> screens;
        // Relies on the values running from 0 without gaps and on HelpSupport being the last; an
        // enumerator after it would need a new bound here.
        for (int i = 0; i <= int(RootRoutes::Screen::HelpSupport); ++i)
            screens << RootRoutes::Screen(i);
        return screens;
    }

private slots:
    void init() { m_fixture.emplace(); }
    void cleanup() { m_fixture.reset(); }

    void everyKeyBuildsItsScreen_data()
    {
        QTest::addColumn<RootRoutes::Screen>("screen");
        for (RootRoutes::Screen screen : allScreens())
            QTest::newRow(qPrintable(RootRoutes::screenClassName(screen))) << screen;
    }
    void everyKeyBuildsItsScreen()
    {
        QFETCH(RootRoutes::Screen, screen);
        const QString className = RootRoutes::screenClassName(screen);
        QVERIFY(!className.isEmpty());
        const ScreenFactory factory(F::context());
        std::unique_ptr<QWidget> built(factory.build(screen));
        QVERIFY(built);
        QCOMPARE(built->objectName(), className);
        // A builder builds the same screen later, once per call.
        const std::function<QWidget *()> later = factory.builder(screen);
        // Both widgets stay alive together, so different addresses prove two objects and not one
        // address used again.
        std::unique_ptr<QWidget> first(later());
        std::unique_ptr<QWidget> second(later());
        QCOMPARE(first->objectName(), className);
        QVERIFY(first.get() != second.get());
    }

    void homeCardsAreBuiltByTheFactory_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("className");
        QTest::newRow("profile") << "/profile" << "ProfileScreen";
        QTest::newRow("contacts") << "/contacts" << "ContactsScreen";
        QTest::newRow("join") << "/join" << "JoinChatScreen";
        QTest::newRow("start") << "/start" << "StartChatScreen";
        QTest::newRow("updates") << "/updates" << "AppUpdateScreen";
        QTest::newRow("help") << "/help" << "HelpSupportScreen";
    }
    void homeCardsAreBuiltByTheFactory()
    {
        QFETCH(QString, route);
        QFETCH(QString, className);
        const HomeRoute target = HomeController::routeFor(route);
        QCOMPARE(target.kind, HomeRoute::Kind::Card);
        // The temporary factory is gone after this statement, so the widget has to work without
        // it.
        std::unique_ptr<QWidget> built(ScreenFactory(F::context()).build(target.screen));
        QCOMPARE(built->objectName(), className);
    }

private:
    using F = ChatListFixture;
};

QTEST_MAIN(TstScreenFactory)
#include "tst_screen_factory.moc"
