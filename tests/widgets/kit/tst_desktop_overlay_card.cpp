/*
 * Opens desktop overlay cards inside a UiTest::Frame and checks when a card appears, where it sits
 * and what its task yields. A test calls present() and keeps the task, looks at the frame's layer,
 * navigator and presenter, then closes or replaces the card and awaits the task. The presenter
 * remembers the active card and its name, and that record decides whether a later call leaves the
 * card alone or replaces it. A card's completion can arrive after its replacement is up, so
 * several tests fix the order of closing, awaiting and draining events.
 */
#include "support/ui_frame_fixture.h"

#include "widgets/kit/desktop_overlay_card.h"

#include <QGraphicsOpacityEffect>

using TestSupport::await;
using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// Returns the task without awaiting it. The tests look at the layer directly afterwards, so they
// rely on the card being up by then; awaiting first would block until something closes it. The
// text is captured by value because the builder must not depend on this function's parameters
// still being alive.
QCoro::Task<QVariant> present(QWidget *context, const std::optional<QString> &name, int maxWidth = 560,
                              double factor = kDesktopOverlayCardHeightFactor, QString text = QStringLiteral("card"))
{
    return pushOrPresentDesktopCard(
        context, [text] { return new UiTest::TallView(text); }, maxWidth, RouteSettings{name, {}}, factor);
}

// Finds the card by object name anywhere below the layer and gives null when there is none, so
// callers use it only while a card is up.
QWidget *cardBox(const Frame &frame)
{
    return frame.layer->findChild<QWidget *>(QStringLiteral("desktop-overlay-card"));
}

} // namespace

// Each test builds its own Frame, so no card is carried from one test to the next. Tests that need
// one presenter across two frames pass it in and declare it before the frames, so that it is
// destroyed after them.
class TstDesktopOverlayCard : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and data row. The effect switch belongs to the whole
    // application, so this also undoes transitionRunsOnTheClock(), which turns it on.
    void init() { QApplication::setEffectEnabled(Qt::UI_General, false); }

    void widthDecidesCardOrPage_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("card");
        // The two neighbouring widths pin the threshold: 679 still pushes a page, 680 is the first
        // width that opens a card.
        QTest::newRow("679") << 679 << false;
        QTest::newRow("680") << 680 << true;
        QTest::newRow("1280") << 1280 << true;
    }
    void widthDecidesCardOrPage()
    {
        QFETCH(int, width);
        QFETCH(bool, card);
        Frame frame(QSize(width, 800));
        QCOMPARE(useDesktopOverlayCards(frame.page()), card);
        // The same call serves both outcomes. The value 5 goes in through the layer's close() or
        // the navigator's pop(), and the one await at the end must give it back either way.
        auto result = present(frame.page(), QStringLiteral("/contacts"));
        if (card) {
            QCOMPARE(frame.layer->layerCount(), 1);
            QCOMPARE(frame.navigator->depth(), 1);
            QCOMPARE(frame.presenter()->activeCardName(), std::optional<QString>(QStringLiteral("/contacts")));
            // The serial goes from 0 to 1 with the first card; the page branch below expects it to
            // stay 0.
            QCOMPARE(frame.presenter()->cardSerial(), quint64(1));
            QCOMPARE(frame.layer->layerNames(), QStringList({"/contacts"}));
            QVERIFY(frame.layer->close(nullptr, 5));
        } else {
            // A page under the route's name; the presenter is not touched.
            QCOMPARE(frame.layer->layerCount(), 0);
            QCOMPARE(frame.navigator->routeNames(), QStringList({"/", "/contacts"}));
            QCOMPARE(frame.presenter()->cardSerial(), quint64(0));
            QVERIFY(!frame.presenter()->hasActiveCard());
            QVERIFY(frame.navigator->pop(5));
        }
        QCOMPARE(await(std::move(result)), QVariant(5));
        // The presenter forgets the card through the completion, so pending events are run before
        // it is asked.
        drainEvents();
        QVERIFY(!frame.presenter()->hasActiveCard());
    }

    void sameNameStaysOnScreen_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("same") << "/contacts" << "/contacts";
        // Names are compared without the blanks around them: "  /contacts" with a trailing tab
        // equals "/contacts", and the next row pads the first name instead.
        QTest::newRow("blank padded") << "/contacts" << "  /contacts\t";
        QTest::newRow("first padded") << " /contacts " << "/contacts";
    }
    void sameNameStaysOnScreen()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        Frame frame(QSize(1280, 820));
        auto shown = present(frame.page(), first);
        QWidget *box = frame.layer->topLayer();
        auto again = present(frame.page(), second);
        // The repeated call has nothing to wait for: its task is ready at once with an invalid
        // QVariant, while the first card stays open and its own task stays pending.
        QVERIFY(again.isReady());
        QCOMPARE(await(std::move(again)), QVariant());
        QCOMPARE(frame.layer->layerCount(), 1);
        // The same pointer and an unchanged serial show that the card was kept, not closed and
        // rebuilt with equal content.
        QCOMPARE(frame.layer->topLayer(), box);
        QCOMPARE(frame.presenter()->cardSerial(), quint64(1));
    }

    // A missing name and a blank one both count as no name, and two unnamed cards never match each
    // other. The second therefore replaces the first, whose task ends with an invalid QVariant.
    void emptyNamesReplaceEachOther()
    {
        Frame frame(QSize(1280, 820));
        auto first = present(frame.page(), std::nullopt, 560, 0.72, QStringLiteral("first"));
        auto second = present(frame.page(), QStringLiteral("   "), 560, 0.72, QStringLiteral("second"));
        QCOMPARE(await(std::move(first)), QVariant());
        QCOMPARE(frame.layer->layerCount(), 1);
        QCOMPARE(qobject_cast<QLabel *>(frame.layer->topLayer()->findChild<QLabel *>())->text(), QStringLiteral("second"));
        // An unnamed card leaves activeCardName() empty although a card is up, so hasActiveCard()
        // is the call that tells whether one is showing.
        QCOMPARE(frame.presenter()->activeCardName(), std::nullopt);
        QVERIFY(frame.presenter()->hasActiveCard());
    }

    // The late completion of a replaced card must not wipe the presenter's record of its
    // successor.
    void replacedCardCompletesLate()
    {
        Frame frame(QSize(1280, 820));
        auto contacts = present(frame.page(), QStringLiteral("/contacts"));
        // Opened from a view inside the contacts card.
        QWidget *inside = frame.layer->topLayer()->findChild<QLabel *>();
        auto profile = present(inside, QStringLiteral("/profile"));
        QCOMPARE(frame.layer->layerNames(), QStringList({"/profile"}));
        // The contacts card's completion arrives after the profile card took over.
        QCOMPARE(await(std::move(contacts)), QVariant());
        drainEvents();
        QCOMPARE(frame.presenter()->activeCardName(), std::optional<QString>(QStringLiteral("/profile")));
        QVERIFY(frame.presenter()->hasActiveCard());
        // Presenting the same name once more proves the record is intact: had it been cleared,
        // this call would open another card instead of returning a ready task.
        auto again = present(frame.page(), QStringLiteral("/profile"));
        QVERIFY(again.isReady());
        QCOMPARE(frame.layer->layerCount(), 1);
    }

    void barrierClickClosesAndNameOpensAgain()
    {
        Frame frame(QSize(1280, 820));
        auto first = present(frame.page(), QStringLiteral("/contacts"));
        QWidget *barrier = frame.layer->findChild<QWidget *>(QStringLiteral("desktop-overlay-barrier"));
        QVERIFY(barrier);
        QCOMPARE(barrier->accessibleName(), QStringLiteral("Close"));
        // The point (5, 5) lies well outside the card, which starts at x 360 in a window of this
        // size, so the click lands on the barrier.
        QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(await(std::move(first)), QVariant());
        drainEvents();
        QCOMPARE(frame.layer->layerCount(), 0);
        QVERIFY(!frame.presenter()->hasActiveCard());
        // The name was used before, but closing cleared the record, so this opens a new card
        // instead of being taken for a repeat.
        auto second = present(frame.page(), QStringLiteral("/contacts"));
        QCOMPARE(frame.layer->layerCount(), 1);
        // A view inside the card closes it through the nearest route.
        QVERIFY(ViewFrame::maybePop(frame.layer->topLayer()->findChild<QLabel *>(), QStringLiteral("done")));
        QCOMPARE(await(std::move(second)), QVariant(QStringLiteral("done")));
    }

    void unmountedFrameIsSkipped()
    {
        // Declared before both frames because they share it: it has to outlive the first frame and
        // still hold a usable state for the second.
        DesktopOverlayCardPresenter presenter;
        auto gone = std::make_unique<Frame>(QSize(1280, 820), &presenter);
        auto first = present(gone->page(), QStringLiteral("/contacts"));
        // Destroying the frame with its card open ends the pending task with an invalid QVariant,
        // so a caller that awaits it does not hang.
        gone.reset();
        QCOMPARE(await(std::move(first)), QVariant());
        // The first card's completion came with its frame; a new card opens.
        Frame frame(QSize(1280, 820), &presenter);
        auto second = present(frame.page(), QStringLiteral("/profile"));
        QCOMPARE(frame.layer->layerNames(), QStringList({"/profile"}));
        QCOMPARE(presenter.activeCardName(), std::optional<QString>(QStringLiteral("/profile")));
    }

    void closerOfGoneFrameDoesNothing()
    {
        // The previous card's frame goes while its completion is still on the
        // way: the new card is still shown.
        DesktopOverlayCardPresenter presenter;
        auto gone = std::make_unique<Frame>(QSize(1280, 820), &presenter);
        auto first = present(gone->page(), QStringLiteral("/contacts"));
        // Both frames exist for a moment, and the first goes before its task is awaited. The
        // presenter still has the first card on record when the second call comes, though that
        // card's layer no longer exists.
        Frame frame(QSize(1280, 820), &presenter);
        gone.reset();
        auto second = present(frame.page(), QStringLiteral("/contacts2"));
        QCOMPARE(frame.layer->layerCount(), 1);
        QCOMPARE(await(std::move(first)), QVariant());
        drainEvents();
        QCOMPARE(presenter.activeCardName(), std::optional<QString>(QStringLiteral("/contacts2")));
    }

    void cardBounds_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("maxWidth");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QRect>("expected");
        // The card keeps 24 pixels free on either side: 700 - 48 = 652, below the maximum of 720.
        // The height is 900 * 0.72 = 648, centred at (900 - 648) / 2 = 126.
        QTest::newRow("700 wide") << QSize(700, 900) << 720 << 0.72 << QRect(24, 126, 652, 648);
        QTest::newRow("1200 wide") << QSize(1200, 900) << 720 << 0.72 << QRect(240, 126, 720, 648);
        QTest::newRow("factor 0.82") << QSize(1200, 900) << 720 << 0.82 << QRect(240, 81, 720, 738);
        // Here the margins win over the factor: 60 * 0.72 would be 43, but 60 - 48 leaves 12, so
        // the card is 12 high and starts at 24.
        QTest::newRow("low window") << QSize(1000, 60) << 560 << 0.72 << QRect(220, 24, 560, 12);
    }
    void cardBounds()
    {
        QFETCH(QSize, window);
        QFETCH(int, maxWidth);
        QFETCH(double, factor);
        QFETCH(QRect, expected);
        Frame frame(window);
        auto card = present(frame.page(), QStringLiteral("/x"), maxWidth, factor);
        // The tall view fills whatever height it may have, so the box shows the full bounds.
        QCOMPARE(cardBox(frame)->geometry(), expected);
        // A short view keeps its own height within the bounds.
        auto *shortView = new QLabel(QStringLiteral("short"));
        auto small = pushOrPresentDesktopCard(
            frame.page(), [shortView] { return shortView; }, maxWidth, RouteSettings{QStringLiteral("/y"), {}});
        // Only the height follows the view; the width stays the full permitted one even for a
        // short text.
        QCOMPARE(frame.layer->topLayer()->height(), std::min(expected.height(), shortView->sizeHint().height()));
        QCOMPARE(frame.layer->topLayer()->width(), expected.width());
    }

    void transitionRunsOnTheClock()
    {
        QApplication::setEffectEnabled(Qt::UI_General, true);
        // Declared before the frame, so it is still there while the frame and its running
        // transitions are destroyed.
        FakeClock clock;
        Frame frame(QSize(1280, 820));
        auto card = present(frame.page(), QStringLiteral("/contacts"));
        QWidget *box = cardBox(frame);
        // Width 560 centred in 1280 gives x 360; 820 * 0.72 = 590 after rounding, and (820 - 590)
        // / 2 = 115.
        const QRect target(360, 115, 560, 590);
        // Entering: faded out and 98.5 % of its size.
        QVERIFY(qobject_cast<QGraphicsOpacityEffect *>(box->graphicsEffect()));
        QVERIFY(box->width() < target.width());
        UiTest::advance(clock, 120);
        // After 120 ms the fade is still running; 320 ms in total is past its end, when the effect
        // is removed and the exact geometry is set.
        QVERIFY(box->graphicsEffect());
        UiTest::advance(clock, 200);
        QCOMPARE(box->geometry(), target);
        QVERIFY(!box->graphicsEffect());
        // Leaving takes its time too; the result completes at once.
        QVERIFY(frame.layer->close(nullptr, 1));
        QCOMPARE(await(std::move(card)), QVariant(1));
        // The layer outlives the result: the caller already has its value while the card is still
        // fading out.
        QVERIFY(frame.layer->isVisible());
        UiTest::advance(clock, 300);
        QVERIFY(!frame.layer->isVisible());
    }

    void reducedMotionOpensAndClosesAtOnce()
    {
        UiTest::ReducedMotion reduced;
        FakeClock clock;
        Frame frame(QSize(1280, 820));
        auto card = present(frame.page(), QStringLiteral("/contacts"));
        QCOMPARE(cardBox(frame)->geometry(), QRect(360, 115, 560, 590));
        QVERIFY(!cardBox(frame)->graphicsEffect());
        QVERIFY(frame.layer->close());
        QVERIFY(!frame.layer->isVisible());
        // No sleep may be waiting on the clock, which shows that the transition was left out and
        // not merely shortened.
        QCOMPARE(clock.pendingSleeps(), 0);
    }

    // At 600 a new call would push a page, but the width is judged only when a card is opened. The
    // open card stays and shrinks to 600 - 48 = 552.
    void narrowedWindowKeepsTheCard()
    {
        Frame frame(QSize(1280, 820));
        auto card = present(frame.page(), QStringLiteral("/contacts"));
        frame.resize(600, 820);
        drainEvents();
        QCOMPARE(frame.layer->layerCount(), 1);
        QCOMPARE(cardBox(frame)->width(), 552);
    }
};

// The test class is declared in this source file, so its moc output has to be included after it.
QTEST_MAIN(TstDesktopOverlayCard)
#include "tst_desktop_overlay_card.moc"
