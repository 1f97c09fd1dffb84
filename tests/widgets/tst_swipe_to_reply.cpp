/*
 * Exercises swipe-to-reply on two levels: the reducer alone, fed with horizontal steps, and the
 * widget around a label, driven by mouse events. A drag moves the row up to a limit, and the
 * release decides by the distance still held whether to reply. The row then returns to its place,
 * over time on a fake clock or at once under reduced motion. Vertical moves, long presses and the
 * accessible action are checked against the same reply counter, so an unwanted reply shows up as a
 * wrong count.
 */
#include "support/ui_frame_fixture.h"

#include "widgets/swipe_to_reply.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QStyleHints>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// Moves in steps of 4 px, so dx should be a multiple of 4 or the last move stops short of it; -72
// gives 18 moves. With release false the button stays down and the caller must release it.
void drag(QWidget *widget, int dx, bool release = true)
{
    // The pointer moves on the screen while the row moves under it.
    const QPoint start = widget->rect().center();
    const QPointF screenStart = widget->mapToGlobal(QPointF(start));
    QTest::mousePress(widget, Qt::LeftButton, {}, start);
    const int step = dx < 0 ? -4 : 4;
    for (int moved = step; std::abs(moved) <= std::abs(dx); moved += step) {
        const QPointF screen = screenStart + QPointF(moved, 0);
        // The local position is worked out again for each step, because the row has moved since
        // the last one. A fixed local path would add the row's own movement to the pointer's.
        QMouseEvent move(QEvent::MouseMove, widget->mapFromGlobal(screen), screen, Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(widget, &move);
    }
    if (release)
        QTest::mouseRelease(widget, Qt::LeftButton, {}, start + QPoint(dx, 0));
}

} // namespace

class TstSwipeToReply : public QObject
{
    Q_OBJECT

private slots:
    // The setting is application-wide, so cleanup switches it off again after each test.
    void init() { QApplication::setEffectEnabled(Qt::UI_General, true); }
    void cleanup() { QApplication::setEffectEnabled(Qt::UI_General, false); }

    void reducer_data()
    {
        QTest::addColumn<bool>("isOwn");
        // Moves are signed steps, while the expected offset is the distance towards the reply side
        // and never negative here: -60 on an own message gives 60.
        QTest::addColumn<QList<double>>("moves");
        QTest::addColumn<double>("offset");
        QTest::addColumn<bool>("replies");
        QTest::newRow("55 px") << false << QList<double>{55} << 55.0 << false;
        // 56 px is the first distance that replies; 55 falls short.
        QTest::newRow("56 px") << false << QList<double>{56} << 56.0 << true;
        QTest::newRow("in steps to 56") << false << QList<double>{20, 20, 16} << 56.0 << true;
        QTest::newRow("200 px clamps at 80") << false << QList<double>{200} << 80.0 << true;
        QTest::newRow("own to the right stays") << true << QList<double>{120} << 0.0 << false;
        QTest::newRow("own to the left") << true << QList<double>{-60} << 60.0 << true;
        QTest::newRow("other to the left stays") << false << QList<double>{-90} << 0.0 << false;
        // Passing 56 on the way is not enough: 70 - 20 = 50 at the release, so no reply.
        QTest::newRow("back below the threshold") << false << QList<double>{70, -20} << 50.0 << false;
        // The clamp applies at each step: 200 becomes 80, then 80 - 30 = 50. Clamping only the raw
        // sum of 170 would still give 80 and a reply.
        QTest::newRow("clamped, then back") << false << QList<double>{200, -30} << 50.0 << false;
    }
    void reducer()
    {
        QFETCH(bool, isOwn);
        QFETCH(QList<double>, moves);
        QFETCH(double, offset);
        QFETCH(bool, replies);
        SwipeToReplyReducer r(isOwn);
        r.start();
        QVERIFY(r.dragging());
        for (double dx : moves)
            r.update(dx);
        QCOMPARE(r.dragOffset(), offset);
        // The arrow is fully opaque from the distance that replies; at 50 px it is 50 / 56, about
        // 0.89.
        QCOMPARE(r.arrowOpacity(), std::min(1.0, offset / 56));
        // end() gives the verdict and also resets the state, so offset and opacity have to be read
        // before it.
        QCOMPARE(r.end(), replies);
        QCOMPARE(r.dragOffset(), 0.0);
        QVERIFY(!r.dragging());

        // A cancelled drag never replies.
        r.start();
        for (double dx : moves)
            r.update(dx);
        r.cancel();
        QCOMPARE(r.dragOffset(), 0.0);
        QVERIFY(!r.dragging());
    }

    // A drag moves the row with the pointer, clamped; releasing far enough
    // replies and the row springs back over 160 ms on the clock.
    void dragReplies()
    {
        FakeClock clock;
        Frame frame(QSize(500, 200));
        int replies = 0;
        auto *row = new QLabel(QStringLiteral("Hello"));
        auto *swipe = new SwipeToReply(false, [&replies] { ++replies; }, {}, row, frame.page());
        swipe->setGeometry(0, 0, 400, 60);
        swipe->show();
        // The button stays down so that the row can be examined in mid-drag, held at the 80 px
        // limit.
        drag(row, 200, false);
        QVERIFY(swipe->reducer().dragging());
        QCOMPARE(swipe->reducer().dragOffset(), 80.0);
        QCOMPARE(row->x(), 80);
        // The reply arrow shows, fully, in the gap the row left (8 px from the left edge).
        swipe->setAttribute(Qt::WA_StyledBackground, false);
        row->setAutoFillBackground(true);
        const QImage drawn = swipe->grab().toImage();
        if (qEnvironmentVariableIsSet("OSKEL_UI_PNG_DIR"))
            drawn.save(qEnvironmentVariable("OSKEL_UI_PNG_DIR") + QStringLiteral("/swipe_to_reply_drag.png"));
        bool arrowDrawn = false;
        // Scans a 24 px square, centred in the 60 px height and clear of the row, which starts at
        // 80. One strongly red pixel with little green is enough.
        for (int x = 8; x < 32 && !arrowDrawn; ++x)
            for (int y = 18; y < 42 && !arrowDrawn; ++y)
                arrowDrawn = drawn.pixelColor(x, y).red() > 200 && drawn.pixelColor(x, y).green() < 120;
        QVERIFY(arrowDrawn);
        QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
        // The reply comes with the release and does not wait for the row to return.
        QCOMPARE(replies, 1);
        QVERIFY(row->x() > 0); // springing back
        // The extra 32 ms let the return finish with some margin.
        UiTest::advance(clock, SwipeToReply::kReturnMs + 32);
        QCOMPARE(row->x(), 0);

        // 40 px is below the threshold, so the count stays at 1, but the row still has to travel
        // back.
        drag(row, 40);
        QCOMPARE(replies, 1);
        UiTest::advance(clock, 200);
        QCOMPARE(row->x(), 0);
    }

    void ownMessageAndReducedMotion()
    {
        FakeClock clock;
        Frame frame(QSize(500, 200));
        int replies = 0;
        auto *row = new QLabel(QStringLiteral("Mine"));
        auto *swipe = new SwipeToReply(true, [&replies] { ++replies; }, {}, row, frame.page());
        swipe->setGeometry(0, 0, 400, 60);
        swipe->show();
        drag(row, 100);
        QCOMPARE(replies, 0);
        QCOMPARE(row->x(), 0);

        // Stays in force until the end of the test, so the release below needs no clock step.
        UiTest::ReducedMotion reduced;
        // Own messages swipe to the left, so the row's x is negative: 72 px is past the threshold
        // and under the clamp.
        drag(row, -72, false);
        QCOMPARE(row->x(), -72);
        QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
        QCOMPARE(replies, 1);
        QCOMPARE(row->x(), 0); // no animation
    }

    // A vertical move is the list's: the drag is cancelled and never replies.
    void verticalMoveCancels()
    {
        FakeClock clock;
        Frame frame(QSize(500, 200));
        int replies = 0;
        auto *row = new QLabel(QStringLiteral("Hello"));
        auto *swipe = new SwipeToReply(false, [&replies] { ++replies; }, {}, row, frame.page());
        swipe->setGeometry(0, 0, 400, 60);
        swipe->show();
        const QPoint start = row->rect().center();
        QTest::mousePress(row, Qt::LeftButton, {}, start);
        // The first move is purely vertical and settles the gesture. The 90 px to the right that
        // follow would be enough for a reply if the drag were still followed.
        QTest::mouseMove(row, start + QPoint(0, 30));
        QTest::mouseMove(row, start + QPoint(90, 30));
        QTest::mouseRelease(row, Qt::LeftButton, {}, start + QPoint(90, 30));
        QCOMPARE(replies, 0);
        QCOMPARE(row->x(), 0);
    }

    void longPressAndAccessibleReply()
    {
        FakeClock clock;
        Frame frame(QSize(500, 200));
        int replies = 0;
        int longPresses = 0;
        auto *row = new QLabel(QStringLiteral("Hello"));
        auto *swipe = new SwipeToReply(false, [&replies] { ++replies; }, [&longPresses] { ++longPresses; }, row, frame.page());
        swipe->setGeometry(0, 0, 400, 60);
        swipe->show();
        // The hold time is a platform setting, so it is read instead of assumed. The two steps
        // below stop 50 ms short of it and then 10 ms past it.
        const int hold = QGuiApplication::styleHints()->mousePressAndHoldInterval();
        QTest::mousePress(row, Qt::LeftButton, {}, row->rect().center());
        UiTest::advance(clock, hold - 50);
        QCOMPARE(longPresses, 0);
        UiTest::advance(clock, 60);
        QCOMPARE(longPresses, 1);
        QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
        // A short press is no long press.
        QTest::mousePress(row, Qt::LeftButton, {}, row->rect().center());
        UiTest::advance(clock, 100);
        QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
        // Waits a full hold time after the release, to show that letting go early also stops the
        // pending long press.
        UiTest::advance(clock, hold);
        QCOMPARE(longPresses, 1);
        QCOMPARE(replies, 0);

        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(swipe);
        QVERIFY(iface && iface->actionInterface());
        QVERIFY(iface->actionInterface()->actionNames().contains(QStringLiteral("Reply")));
        // The accessible action replies without any drag. The count was 0 just before, so this
        // call alone makes it 1.
        iface->actionInterface()->doAction(QStringLiteral("Reply"));
        QCOMPARE(replies, 1);
    }
};

QTEST_MAIN(TstSwipeToReply)
#include "tst_swipe_to_reply.moc"
