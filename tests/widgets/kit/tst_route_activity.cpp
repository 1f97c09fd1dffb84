/*
 * Checks whether a widget is on the route the user currently sees, as answered by RouteActivity.
 * The answer has three values: true on the top route, false when something covers it, and empty
 * when the widget is on neither a page nor a layer. A table of scenes checks the answer for fixed
 * arrangements, and the remaining tests keep one RouteActivity alive and watch its changed signal
 * while pages and layers come and go or the widget moves. The part under test sits two levels
 * below its screen, so the answer has to be found through its ancestors.
 */
#include "support/ui_frame_fixture.h"

#include "widgets/kit/route_activity.h"

#include <QSignalSpy>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// What stands over (or around) the widget under test.
enum class Scene {
    TopPage,
    // The page scenes put the part on a navigator page, the card and sheet scenes on a modal
    // layer; the name says what is above it.
    PageUnderPage,
    PageUnderSheet,
    PageUnderCard,
    PageAfterSheetClosed,
    TopCard,
    CardUnderDialog,
    CardUnderCard,
    TopSheet,
    // The one scene with two frames: the part is on top in its own frame, but the card that holds
    // this frame is covered.
    PageOfFrameInCoveredCard,
    // The part's screen is a window of its own, without navigator or layer, and the expected
    // answer is empty instead of false.
    Alone,
};

// A widget deep inside `parent`, as a screen's part sits in its screen.
QWidget *nestedIn(QWidget *parent)
{
    // The extra level gives the part a parent that can be moved away from the screen, which
    // followsTheWidgetWhenItMoves() makes use of.
    auto *inner = new QWidget(parent);
    return new QLabel(QStringLiteral("part"), inner);
}

// Hands out the part through the pointer because the screen is usually built inside a route's
// builder, whose return value is the screen. The variable pointed to has to be alive when that
// builder runs.
QWidget *screenWithPart(QWidget **part)
{
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("screen"));
    *part = nestedIn(screen);
    return screen;
}

} // namespace

// Lets a Scene be stored in the data table. The macro specializes a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Scene)

class TstRouteActivity : public QObject
{
    Q_OBJECT

private slots:
    void init() { QApplication::setEffectEnabled(Qt::UI_General, false); }

    void currentDependsOnWhatIsAbove_data()
    {
        QTest::addColumn<Scene>("scene");
        QTest::addColumn<std::optional<bool>>("current");
        QTest::newRow("top page") << Scene::TopPage << std::optional<bool>(true);
        QTest::newRow("page under another page") << Scene::PageUnderPage << std::optional<bool>(false);
        QTest::newRow("page under a sheet") << Scene::PageUnderSheet << std::optional<bool>(false);
        QTest::newRow("page under a card") << Scene::PageUnderCard << std::optional<bool>(false);
        QTest::newRow("page once the sheet closed") << Scene::PageAfterSheetClosed << std::optional<bool>(true);
        QTest::newRow("top card") << Scene::TopCard << std::optional<bool>(true);
        QTest::newRow("card under a dialog") << Scene::CardUnderDialog << std::optional<bool>(false);
        QTest::newRow("card under another card") << Scene::CardUnderCard << std::optional<bool>(false);
        QTest::newRow("top sheet") << Scene::TopSheet << std::optional<bool>(true);
        QTest::newRow("top page of a frame in a covered card") << Scene::PageOfFrameInCoveredCard << std::optional<bool>(false);
        // A default-constructed optional is the expected empty answer.
        QTest::newRow("on neither") << Scene::Alone << std::optional<bool>();
    }
    void currentDependsOnWhatIsAbove()
    {
        QFETCH(Scene, scene);
        QFETCH(std::optional<bool>, current);
        Frame frame(QSize(1000, 700));
        QWidget *part = nullptr;
        // Owns the screen of the Alone scene, which no frame takes over; it stays null in the
        // other scenes.
        std::unique_ptr<QWidget> alone;
        const auto pushScreen = [&] {
            // The part is set when the navigator runs the builder, not when the route is made.
            frame.navigator->push(Route{QStringLiteral("/thread"), [&part] { return screenWithPart(&part); }});
        };
        // Also used with Kind::Sheet: what matters is that the part itself is on the layer, where
        // pushScreen puts it on a page.
        const auto openCard = [&](ModalLayer::Kind kind) {
            frame.layer->open(screenWithPart(&part), kind);
        };
        switch (scene) {
        case Scene::TopPage:
            pushScreen();
            break;
        case Scene::PageUnderPage:
            pushScreen();
            frame.navigator->pushNamed(QStringLiteral("/other"));
            break;
        case Scene::PageUnderSheet:
            pushScreen();
            frame.layer->showSheet(new QLabel(QStringLiteral("sheet")));
            break;
        case Scene::PageUnderCard:
            pushScreen();
            frame.layer->open(new QLabel(QStringLiteral("card")), ModalLayer::Kind::Card);
            break;
        case Scene::PageAfterSheetClosed:
            pushScreen();
            frame.layer->showSheet(new QLabel(QStringLiteral("sheet")));
            // Closing the sheet leaves the page on top again, so the expected answer goes back to
            // true.
            QVERIFY(frame.layer->close());
            break;
        case Scene::TopCard:
            openCard(ModalLayer::Kind::Card);
            break;
        case Scene::CardUnderDialog:
            openCard(ModalLayer::Kind::Card);
            frame.layer->showDialog(new QLabel(QStringLiteral("dialog")));
            break;
        case Scene::CardUnderCard:
            openCard(ModalLayer::Kind::Card);
            frame.layer->open(new QLabel(QStringLiteral("card")), ModalLayer::Kind::Card);
            break;
        case Scene::TopSheet:
            openCard(ModalLayer::Kind::Sheet);
            break;
        case Scene::PageOfFrameInCoveredCard: {
            // A frame of its own inside a card: its top page is current only
            // while the card is.
            auto *inner = new Frame(QSize(400, 400));
            inner->navigator->push(Route{QStringLiteral("/thread"), [&part] { return screenWithPart(&part); }});
            frame.layer->open(inner, ModalLayer::Kind::Card);
            // Asked before the dialog opens, to show that the later false comes from the covered
            // card and not from the nesting.
            QCOMPARE(RouteActivity::isCurrent(part), std::optional<bool>(true));
            frame.layer->showDialog(new QLabel(QStringLiteral("dialog")));
            break;
        }
        case Scene::Alone:
            alone.reset(screenWithPart(&part));
            alone->show();
            break;
        }
        drainEvents();
        // Null here would mean that no scene built a screen and the checks below had nothing to
        // ask about.
        QVERIFY(part);
        QCOMPARE(RouteActivity::isCurrent(part), current);
        // The static call and a freshly made object have to agree.
        QCOMPARE(RouteActivity(part).isCurrent(), current);
    }

    // A screen is built before its page is on the stack: it follows the
    // navigator and the layers it lands under, and says when they change.
    void changesFollowTheStackAndLayers()
    {
        Frame frame(QSize(1000, 700));
        QWidget *part = nullptr;
        QWidget *screen = screenWithPart(&part);
        RouteActivity activity(part);
        QSignalSpy changed(&activity, &RouteActivity::changed);
        // The screen has no parent yet, so there is no route to judge.
        QCOMPARE(activity.isCurrent(), std::optional<bool>());

        // The builder returns the screen made above, so the activity sees its widget being placed
        // on a page.
        frame.navigator->push(Route{QStringLiteral("/thread"), [screen] { return screen; }});
        // No events are drained first: the signal has to come during the push itself.
        QVERIFY(!changed.isEmpty());
        QCOMPARE(activity.isCurrent(), std::optional<bool>(true));

        // Needs at least one signal since the last clearing and then clears the spy, so every step
        // must signal anew; several signals in a step are fine. The check macros return from the
        // lambda only, so a failed step marks the test as failed while the next ones still run.
        const auto expectChange = [&](bool current) {
            drainEvents();
            QVERIFY2(!changed.isEmpty(), "no change signalled");
            changed.clear();
            QCOMPARE(activity.isCurrent(), std::optional<bool>(current));
        };
        // Drops the signals of the push above, which would otherwise satisfy the first
        // expectation.
        changed.clear();
        frame.navigator->pushNamed(QStringLiteral("/other"));
        expectChange(false);
        QVERIFY(frame.navigator->pop());
        expectChange(true);
        frame.layer->showSheet(new QLabel(QStringLiteral("sheet")));
        expectChange(false);
        QVERIFY(frame.layer->close());
        expectChange(true);
        frame.layer->open(new QLabel(QStringLiteral("card")), ModalLayer::Kind::Card);
        expectChange(false);
        QVERIFY(frame.layer->close());
        expectChange(true);
    }

    // A modal layer made after the activity (a screen's own) is followed
    // from its first layer on.
    void followsALayerMadeLater()
    {
        Frame frame(QSize(1000, 700));
        QWidget *part = nullptr;
        frame.navigator->push(Route{QStringLiteral("/thread"), [&part] { return screenWithPart(&part); }});
        // Made while the screen has no layer of its own, so the activity cannot have found one at
        // construction.
        RouteActivity activity(part);
        QSignalSpy changed(&activity, &RouteActivity::changed);
        QWidget *screen = frame.navigator->currentPage();
        auto *own = new ModalLayer(screen);
        // No layout manages the layer, so it is sized to the screen by hand. Its parent is the
        // screen, which also deletes it.
        own->setGeometry(screen->rect());
        own->showSheet(new QLabel(QStringLiteral("sheet")));
        drainEvents();
        QVERIFY(!changed.isEmpty());
        // The page is still on top of the navigator; the sheet on the screen's own layer alone
        // makes the part not current.
        QCOMPARE(activity.isCurrent(), std::optional<bool>(false));
        changed.clear();
        QVERIFY(own->close());
        drainEvents();
        QVERIFY(!changed.isEmpty());
        QCOMPARE(activity.isCurrent(), std::optional<bool>(true));
    }

    // Moved from a page onto a card, it follows the card's layer and no
    // longer the navigator.
    void followsTheWidgetWhenItMoves()
    {
        Frame frame(QSize(1000, 700));
        QWidget *part = nullptr;
        frame.navigator->push(Route{QStringLiteral("/thread"), [&part] { return screenWithPart(&part); }});
        RouteActivity activity(part);
        QCOMPARE(activity.isCurrent(), std::optional<bool>(true));

        auto *holder = new QWidget;
        // Moves the part together with its direct parent. The holder is on no route until the card
        // opens.
        part->parentWidget()->setParent(holder);
        // Created after the move, so the signal checked below comes from opening the card and not
        // from the change of parent.
        QSignalSpy changed(&activity, &RouteActivity::changed);
        frame.layer->open(holder, ModalLayer::Kind::Card);
        QVERIFY(!changed.isEmpty());
        QCOMPARE(activity.isCurrent(), std::optional<bool>(true));

        changed.clear();
        frame.navigator->pushNamed(QStringLiteral("/other"));
        drainEvents();
        // The new page covers the one the part came from. The answer would be false here if the
        // activity still followed the navigator.
        QCOMPARE(activity.isCurrent(), std::optional<bool>(true));
        frame.layer->showDialog(new QLabel(QStringLiteral("dialog")));
        drainEvents();
        QVERIFY(!changed.isEmpty());
        QCOMPARE(activity.isCurrent(), std::optional<bool>(false));
    }
};

QTEST_MAIN(TstRouteActivity)
#include "tst_route_activity.moc"
