/*
 * Checks the page stack, the layers drawn over it and the application's lifecycle states. Pushing
 * a page or opening a layer returns something that can be awaited, and the tests follow each
 * result from the closing call back to the matching waiter, including waiters left over when pages
 * are removed or the navigator is destroyed. Snack bars run on a fake clock, so their timing is
 * checked without real waiting. The last tests map application and window states to one lifecycle
 * state and check that nothing follows the quit.
 */
#include "core/navigation/navigator.h"
#include "widgets/kit/modal_layer.h"
#include "platform/app_lifecycle_qt.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <QLabel>
#include <QSignalSpy>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// Every name opens a label named after it; "/anon" carries no name.
Route labelRoute(const QString &name)
{
    // The route's name and the label's object name are set separately, so a page can be found as
    // "/anon" while its route has no name.
    std::optional<QString> carried = name;
    if (name == QStringLiteral("/anon"))
        carried.reset();
    // The builder takes the name by copy because it may run after labelRoute has returned, when a
    // reference could dangle.
    return Route{carried, [name] {
                     auto *label = new QLabel(name);
                     label->setObjectName(name);
                     return label;
                 }};
}

} // namespace

// Lets the enum be stored in a QVariant, which the test data column and QFETCH rely on.
Q_DECLARE_METATYPE(AppLifecycleState)

class TstNavigation : public QObject
{
    Q_OBJECT

private slots:
    void pushAndPopResults()
    {
        QStringList asked;
        Navigator navigator([&](const QString &name) {
            asked << name;
            return labelRoute(name);
        });
        QSignalSpy changed(&navigator, &Navigator::stackChanged);
        auto home = navigator.pushNamed(QStringLiteral("/"));
        auto page = navigator.pushNamed(QStringLiteral("/a"));
        QCOMPARE(asked, QStringList({"/", "/a"}));
        QCOMPARE(navigator.currentPage()->objectName(), QStringLiteral("/a"));
        // One signal for each push.
        QCOMPARE(changed.count(), 2);

        QVERIFY(navigator.pop(QStringLiteral("picked")));
        // The value given to pop reaches whoever waits on the popped page. The awaitable is moved
        // into await and must not be used afterwards.
        QCOMPARE(await(std::move(page)), QVariant(QStringLiteral("picked")));
        QCOMPARE(navigator.currentPage()->objectName(), QStringLiteral("/"));
        // The last page stays.
        QVERIFY(!navigator.canPop());
        QVERIFY(!navigator.pop());
        QCOMPARE(navigator.depth(), 1);
    }

    void replaceAndRemoveAll()
    {
        Navigator navigator(&labelRoute);
        auto home = navigator.pushNamed(QStringLiteral("/"));
        auto a = navigator.pushNamed(QStringLiteral("/a"));
        // The 7 is the result of the page being replaced, so it goes to the waiter of "/a" and not
        // to the new page.
        auto b = navigator.pushReplacementNamed(QStringLiteral("/anon"), 7);
        QCOMPARE(await(std::move(a)), QVariant(7));
        // A route without a name still takes its place in the list, as an empty string.
        QCOMPARE(navigator.routeNames(), QStringList({"/", ""}));

        auto c = navigator.pushNamedAndRemoveAll(QStringLiteral("/c"));
        // Pages removed in bulk have no result, but their waiters must still resume, here with an
        // invalid QVariant.
        QCOMPARE(await(std::move(home)), QVariant());
        QCOMPARE(await(std::move(b)), QVariant());
        QCOMPARE(navigator.routeNames(), QStringList({"/c"}));
        // Removed page widgets may live on until the event loop runs, so events are drained before
        // the labels are counted.
        drainEvents();
        QCOMPARE(navigator.findChildren<QLabel *>().size(), 1);
    }

    void waitersResumeWhenNavigatorGoes()
    {
        auto navigator = std::make_unique<Navigator>(&labelRoute);
        auto home = navigator->pushNamed(QStringLiteral("/"));
        // Destroyed while a page is still awaited. Without a resume here the code waiting on that
        // page would hang.
        navigator.reset();
        QCOMPARE(await(std::move(home)), QVariant());
    }

    void modalLayers()
    {
        QWidget frame;
        frame.resize(800, 600);
        auto *layer = new ModalLayer(&frame);
        frame.show();
        QVERIFY(!layer->isVisible());

        auto card = layer->open(new QLabel(QStringLiteral("card")), ModalLayer::Kind::Card, 420);
        auto sheet = layer->open(new QLabel(QStringLiteral("sheet")), ModalLayer::Kind::Sheet);
        QVERIFY(layer->isVisible());
        QCOMPARE(layer->geometry(), frame.rect());
        QCOMPARE(layer->layerCount(), 2);
        QWidget *cardWidget = layer->findChildren<QLabel *>().at(1);
        QVERIFY(cardWidget->width() <= 420);
        // The sheet was opened last, so it is the top layer, and it must reach the lower edge of
        // the frame.
        QCOMPARE(layer->topLayer()->geometry().bottom(), frame.rect().bottom());

        // A null layer means the top one, so the sheet closes first and the card stays open
        // beneath it.
        QVERIFY(layer->close(nullptr, QStringLiteral("sheet done")));
        QCOMPARE(await(std::move(sheet)), QVariant(QStringLiteral("sheet done")));
        QVERIFY(layer->close());
        QCOMPARE(await(std::move(card)), QVariant());
        QVERIFY(!layer->isVisible());
        // With nothing left to close the call reports false.
        QVERIFY(!layer->close());
    }

    void snackBarForFourSeconds()
    {
        // Declared before the frame, so it is destroyed after the frame.
        FakeClock clock;
        QWidget frame;
        frame.resize(800, 600);
        auto *layer = new ModalLayer(&frame);
        frame.show();
        layer->showSnackBar(QStringLiteral("Could not open the link."));
        QCOMPARE(layer->snackBarText(), QStringLiteral("Could not open the link."));
        // Clicks go through to the page while only a snack bar shows.
        QVERIFY(layer->testAttribute(Qt::WA_TransparentForMouseEvents));
        clock.advance(3000);
        // Shown at 3000 ms, this replaces the first text and starts a new four seconds. At 4000 ms
        // the first bar's time would be up, but the second must still show. It goes at 3000 + 4000
        // = 7000 ms, which the last advance reaches.
        layer->showSnackBar(QStringLiteral("Second"));
        clock.advance(1000);
        drainEvents();
        QCOMPARE(layer->snackBarText(), QStringLiteral("Second"));
        clock.advance(3000);
        drainEvents();
        QCOMPARE(layer->snackBarText(), QString());
        QVERIFY(!layer->isVisible());
    }

    void desktopLifecycleStates_data()
    {
        QTest::addColumn<int>("applicationState");
        QTest::addColumn<int>("windowState");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<AppLifecycleState>("expected");
        QTest::newRow("active") << int(Qt::ApplicationActive) << int(Qt::WindowNoState) << true << AppLifecycleState::Resumed;
        QTest::newRow("focus elsewhere") << int(Qt::ApplicationInactive) << int(Qt::WindowNoState) << true
                                         << AppLifecycleState::Inactive;
        QTest::newRow("application hidden") << int(Qt::ApplicationHidden) << int(Qt::WindowNoState) << true
                                            << AppLifecycleState::Hidden;
        QTest::newRow("suspended") << int(Qt::ApplicationSuspended) << int(Qt::WindowNoState) << true
                                   << AppLifecycleState::Paused;
        // A minimised window counts as hidden even while the application is active.
        QTest::newRow("minimised") << int(Qt::ApplicationActive) << int(Qt::WindowMinimized) << true
                                   << AppLifecycleState::Hidden;
        QTest::newRow("maximised") << int(Qt::ApplicationActive) << int(Qt::WindowMaximized) << true
                                   << AppLifecycleState::Resumed;
        // An invisible window gives Hidden where the inactive application alone would give
        // Inactive.
        QTest::newRow("window hidden") << int(Qt::ApplicationInactive) << int(Qt::WindowNoState) << false
                                       << AppLifecycleState::Hidden;
    }
    void desktopLifecycleStates()
    {
        QFETCH(int, applicationState);
        QFETCH(int, windowState);
        QFETCH(bool, visible);
        QFETCH(AppLifecycleState, expected);
        // The Qt states travel through the table as ints and are turned back into their own types
        // here.
        QCOMPARE(QtAppLifecycleSource::stateFor(Qt::ApplicationState(applicationState), Qt::WindowStates(windowState), visible),
                 expected);
    }

    void windowHideAndQuitReach()
    {
        AppLifecycle lifecycle;
        QSignalSpy spy(&lifecycle, &AppLifecycle::stateChanged);
        QWidget window;
        QtAppLifecycleSource source(&window, lifecycle);
        window.show();
        window.hide();
        QCOMPARE(lifecycle.state(), AppLifecycleState::Hidden);
        source.reportQuit();
        QCOMPARE(lifecycle.state(), AppLifecycleState::Detached);
        // Nothing after the quit started.
        window.show();
        QCOMPARE(lifecycle.state(), AppLifecycleState::Detached);
        // Only a lower bound, since showing a window may report further states depending on the
        // platform. Hidden and Detached account for the two.
        QVERIFY(spy.count() >= 2);
    }
};

// Widgets need a full QApplication, which the guiless main does not create.
QTEST_MAIN(TstNavigation)
#include "tst_navigation.moc"
