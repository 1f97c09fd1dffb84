/*
 * Tests the category tab strip with its unread badges, and the pull at the top of the chat list
 * that reveals the archive row. The pull is tested at two levels: ArchivePullDetector is fed
 * tables of notifications without any widget, then PullToRevealArchive gets real mouse events over
 * a sample list. Both levels rest on the same threshold, 64 px of dragging beyond the top, and
 * probe it from either side. The detector keeps its state between notifications, so the order of
 * the steps in a table matters.
 */
#include "widgets/archive_pull_detector.h"
#include "widgets/chat_category_tabs.h"
#include "widgets/pull_to_reveal_archive.h"
#include "widgets/unread_badge.h"

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using Kind = ArchivePullDetector::Kind;

namespace {

// One step of a table: a notification; position and delta in px.
struct Step
{
    Kind kind;
    // Offset from the top of the list: 0 is the top, positive is below it, and negative means that
    // a bouncing list has been pulled beyond it.
    double position;
    // Negative towards the top, so a pull of 30 px is a delta of -30.
    double delta;
    // False stands for scrolling without a finger or button, such as the wheel, which must not add
    // to the pull.
    bool byDrag;
};

ArchivePullDetector::Notification note(const Step &s)
{
    ArchivePullDetector::Notification n;
    n.kind = s.kind;
    n.position = s.position;
    n.delta = s.delta;
    n.byDrag = s.byDrag;
    return n;
}

// A list of 24 sample rows in a scroll area; the reveal row goes on top.
struct SampleList
{
    QScrollArea *area = nullptr;
    QVBoxLayout *column = nullptr;
    // Gives the view its list and can be called again: the scroll area is built on the first call
    // and the same one is returned later, so the scroll position survives a rebuild. A null row
    // means that only the list is wanted.
    QAbstractScrollArea *build(QWidget *row)
    {
        if (!area) {
            area = new QScrollArea;
            area->setObjectName(QStringLiteral("chat-list-scroll"));
            area->setWidgetResizable(true);
            auto *content = new QWidget;
            column = new QVBoxLayout(content);
            // 24 rows of 60 px make at least 1440 px, well over the 500 px height of the view in
            // the drag test, so the list can really scroll.
            for (int i = 0; i < 24; ++i) {
                auto *label = new QLabel(QStringLiteral("Chat %1").arg(i));
                label->setFixedHeight(60);
                column->addWidget(label);
            }
            area->setWidget(content);
        }
        if (row)
            column->insertWidget(0, row);
        return area;
    }
};

} // namespace

// Lets QtTest carry the step list in a data column. The macro has to stand outside any namespace,
// hence its place after the anonymous one.
Q_DECLARE_METATYPE(QList<Step>)

class TstChatCategoryTabs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stripHeight_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("height");
        // The rows fit a height of 21 * scale + 18 with a minimum of 44: scale 1 gives 39 and is
        // raised to 44, 26/21 gives exactly 26 + 18 = 44, and 2 gives 42 + 18 = 60.
        QTest::newRow("default") << 1.0 << 44.0;
        QTest::newRow("just at the minimum") << (26.0 / 21.0) << 44.0;
        QTest::newRow("largest") << 2.0 << 60.0;
    }
    void stripHeight()
    {
        QFETCH(double, scale);
        QFETCH(double, height);
        QCOMPARE(ChatCategoryTabs::stripHeight(scale), height);
    }

    void tabsBadgesAndTaps()
    {
        QStringList tapped;
        const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
        ChatCategoryTabs tabs({QStringLiteral("All"), QStringLiteral("Work"), QStringLiteral("Family")}, QStringLiteral("Work"),
                              [&tapped](const QString &c) { tapped << c; },
                              {{QStringLiteral("All"), 100}, {QStringLiteral("Work"), 7}}, colors);
        tabs.resize(500, 44);
        tabs.show();
        QCOMPARE(tabs.height(), 44);
        QCOMPARE(tabs.objectName(), QStringLiteral("chat-category-tabs"));
        QCOMPARE(tabs.scroller()->objectName(), QStringLiteral("chat-category-scroll"));
        QCOMPARE(tabs.tab(QStringLiteral("Work"))->objectName(), QStringLiteral("chat-category-filter-Work"));
        QCOMPARE(tabs.tab(QStringLiteral("Work"))->height(), 34);
        QVERIFY(tabs.tab(QStringLiteral("Work"))->isChecked());
        QVERIFY(!tabs.tab(QStringLiteral("All"))->isChecked());
        auto *all = qobject_cast<UnreadBadge *>(tabs.badge(QStringLiteral("All")));
        // The badge stops at "99+", while the accessible name further down still gives the full
        // count of 100.
        QCOMPARE(all->text(), QStringLiteral("99+"));
        QCOMPARE(all->objectName(), QStringLiteral("chat-category-unread-All"));
        QVERIFY(all->height() >= 20 && all->width() >= 20);
        // Family has no entry in the counts, which is treated as 0: no badge is made, but the
        // accessible name still says so.
        QCOMPARE(tabs.badge(QStringLiteral("Family")), nullptr);
        QCOMPARE(tabs.tab(QStringLiteral("Family"))->accessibleName(), QStringLiteral("Family, 0 unread messages"));
        QCOMPARE(tabs.tab(QStringLiteral("All"))->accessibleName(), QStringLiteral("All, 100 unread messages"));
        {
            // A strip of its own, because the singular form needs a count of 1. It is given no
            // callback and is not clicked.
            const ChatCategoryTabs one({QStringLiteral("All")}, QStringLiteral("All"), {}, {{QStringLiteral("All"), 1}}, colors);
            QCOMPARE(one.tab(QStringLiteral("All"))->accessibleName(), QStringLiteral("All, 1 unread message"));
        }
        // Work is already selected, and its tap is reported all the same.
        QTest::mouseClick(tabs.tab(QStringLiteral("Work")), Qt::LeftButton);
        QTest::mouseClick(tabs.tab(QStringLiteral("Family")), Qt::LeftButton);
        QCOMPARE(tapped, QStringList({QStringLiteral("Work"), QStringLiteral("Family")}));
        // A tap does not change the tabs: the list decides what is selected.
        QVERIFY(tabs.tab(QStringLiteral("Work"))->isChecked());
    }

    void badgeTextColour()
    {
        QVERIFY(UnreadBadge::isLight(QColor(0xFF, 0xF5, 0x9D)));
        QVERIFY(!UnreadBadge::isLight(QColor(0x20, 0x20, 0x40)));
        // The colour passed in is the badge's background; the text takes black on a light one and
        // white on a dark one.
        QCOMPARE(UnreadBadge(3, Qt::white).textColor(), QColor(Qt::black));
        QCOMPARE(UnreadBadge(3, Qt::black).textColor(), QColor(Qt::white));
    }

    void pullDetector_data()
    {
        QTest::addColumn<qint64>("archived");
        QTest::addColumn<bool>("showingArchived");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<bool>("revealed");
        QTest::addColumn<double>("pull");
        const Step start{Kind::ScrollStart, 0, 0, true};
        const Step end{Kind::ScrollEnd, 0, 0, true};
        // Takes the pull as a positive number of px and turns it into the negative delta of a drag
        // at the top.
        auto over = [](double px) { return Step{Kind::Overscroll, 0, -px, true}; };
        // 30 + 33 = 63 stays one short of the threshold. The next row adds one px more, and 64 is
        // enough.
        QTest::newRow("63 px") << qint64(1) << false << QList<Step>{start, over(30), over(33)} << false << 63.0;
        QTest::newRow("64 px") << qint64(1) << false << QList<Step>{start, over(30), over(34)} << true << 64.0;
        // Releasing ends a pull: the 63 px are dropped and the new drag starts from 0, so short
        // pulls do not add up.
        QTest::newRow("63 px, release, 1 px") << qint64(1) << false << QList<Step>{start, over(63), end, start, over(1)} << false << 1.0;
        // A bouncing list reports negative positions instead of overscroll, and these deltas count
        // in the same way: 40 + 24 = 64.
        QTest::newRow("bouncing list") << qint64(2) << false
                                       << QList<Step>{start, {Kind::ScrollUpdate, -40, -40, true}, {Kind::ScrollUpdate, -64, -24, true}}
                                       << true << 64.0;
        // The 3 px back towards the end clear the 50 px instead of reducing them, so only the 20
        // px that follow remain.
        QTest::newRow("back towards the end") << qint64(2) << false
                                              << QList<Step>{start, over(50), {Kind::ScrollUpdate, 0, 3, true}, over(20)} << false << 20.0;
        // The way up to the top is free: neither the move that ends at 10 nor the one that arrives
        // at 0 counts, which leaves the 63 px beyond it.
        QTest::newRow("starting 10 px below") << qint64(1) << false
                                              << QList<Step>{start, {Kind::ScrollUpdate, 10, -5, true},
                                                             {Kind::ScrollUpdate, 0, -10, true}, over(63)}
                                              << false << 63.0;
        QTest::newRow("wheel counts nothing") << qint64(1) << false << QList<Step>{start, {Kind::Overscroll, 0, -80, false}} << false << 0.0;
        QTest::newRow("no archive") << qint64(0) << false << QList<Step>{start, over(100)} << false << 0.0;
        QTest::newRow("archive shown") << qint64(3) << true << QList<Step>{start, over(100)} << false << 0.0;
    }
    void pullDetector()
    {
        QFETCH(qint64, archived);
        QFETCH(bool, showingArchived);
        QFETCH(QList<Step>, steps);
        QFETCH(bool, revealed);
        QFETCH(double, pull);
        ArchivePullDetector detector;
        // The inputs come first, because without an archive, or with the archive already showing,
        // a pull counts nothing.
        detector.setInputs(archived, showingArchived);
        for (const Step &step : steps)
            detector.notify(note(step));
        QCOMPARE(detector.revealed(), revealed);
        QCOMPARE(detector.pullDistance(), pull);
    }

    void pullDetectorResets()
    {
        ArchivePullDetector detector;
        detector.setInputs(2, false);
        // notify() returns true just for the notification that reveals the row, so a caller can
        // act on it once. 40 px are not enough.
        QVERIFY(!detector.notify(note({Kind::Overscroll, 0, -40, true})));
        // A notification from below the top forgets the pull.
        detector.notify(note({Kind::ScrollUpdate, 20, 20, false}));
        QCOMPARE(detector.pullDistance(), 0.0);
        QVERIFY(detector.notify(note({Kind::Overscroll, 0, -70, true})));
        QVERIFY(detector.rowShown());
        // Revealed stays until a reset: further pulls count nothing.
        QVERIFY(!detector.notify(note({Kind::Overscroll, 0, -70, true})));
        // Setting the same inputs again must not reset a revealed row; the view may pass them on
        // at any rebuild.
        detector.setInputs(2, false);
        QVERIFY(detector.rowShown());
        detector.setInputs(2, true);
        QVERIFY(!detector.revealed());
        detector.setInputs(2, false);
        detector.notify(note({Kind::Overscroll, 0, -70, true}));
        QVERIFY(detector.revealed());
        // The last archived chat has gone, so there is nothing left to reveal, and the pull is
        // cleared too.
        detector.setInputs(0, false);
        QVERIFY(!detector.revealed());
        QCOMPARE(detector.pullDistance(), 0.0);
        detector.setInputs(1, false);
        detector.notify(note({Kind::Overscroll, 0, -70, true}));
        detector.dismiss();
        QVERIFY(!detector.rowShown());
    }

    void dragOnTheListRevealsTheRow()
    {
        // The sample and the counter are declared before the view because its callbacks hold
        // references to them; they are destroyed after it.
        SampleList sample;
        int toggles = 0;
        PullToRevealArchive view(1, 250, false, [&toggles] { ++toggles; },
                                 [&sample](QWidget *row) { return sample.build(row); },
                                 OskelThemePalette::obsidianRose().colors());
        view.resize(360, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QWidget *viewport = view.list()->viewport();
        auto drag = [viewport](int fromY, int dy) {
            QPoint p(100, fromY);
            QTest::mousePress(viewport, Qt::LeftButton, {}, p);
            const int steps = std::abs(dy) / 7 + 1;
            // Splits the drag into moves of about 7 px, as a hand would make them. Each target is
            // worked out from the start, so rounding does not add up and the last move lands
            // exactly on dy.
            for (int i = 1; i <= steps; ++i) {
                const QPoint to(100, fromY + dy * i / steps);
                // Built by hand so that the move reports the left button as held, which marks it
                // as a drag.
                QMouseEvent move(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(viewport, &move);
            }
            QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(100, fromY + dy));
        };
        drag(100, 63);
        QVERIFY(!view.detector().revealed());
        // A wheel scroll down and a drag from 10 px below the top: only what lies beyond the top counts.
        view.list()->verticalScrollBar()->setValue(10);
        // 10 of the 73 px bring the list to its top and 63 lie beyond it, one short of the
        // threshold.
        drag(100, 73);
        QCOMPARE(view.list()->verticalScrollBar()->value(), 0);
        QVERIFY(!view.detector().revealed());
        // The list is at its top again and the previous pull ended with its release, so this drag
        // counts afresh and passes 64.
        drag(100, 74);
        QVERIFY(view.detector().revealed());
        QVERIFY(view.revealRow());
        auto *entry = view.revealRow()->findChild<QWidget *>(QStringLiteral("chat-archive-entry"));
        QVERIFY(entry);
        QCOMPARE(view.revealRow()->objectName(), QStringLiteral("chat-archive-reveal-dismiss"));
        auto *badge = view.revealRow()->findChild<UnreadBadge *>();
        QCOMPARE(badge->text(), QStringLiteral("99+"));
        QCOMPARE(badge->accessibleName(), QStringLiteral("250 unread archived conversations"));
        QVERIFY(view.revealRow()->findChild<QLabel *>() != nullptr);
        QTest::mouseClick(view.revealRow(), Qt::LeftButton, {}, QPoint(50, 20));
        QCOMPARE(toggles, 1);

        // A swipe upwards takes the row away without opening the archive.
        QWidget *row = view.revealRow();
        // Waits until the row is shown at its normal size, so that the press below lands on it.
        QTRY_VERIFY(row->isVisible() && row->height() < 120);
        QTest::mousePress(row, Qt::LeftButton, {}, QPoint(50, 40));
        const QPoint up(50, 0);
        QMouseEvent move(QEvent::MouseMove, up, row->mapToGlobal(up), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(row, &move);
        QTest::mouseRelease(row, Qt::LeftButton, {}, up);
        // The row does not have to leave within the mouse event, so the test waits for it. The
        // counter must stay at 1, because the release after a swipe is not a click.
        QTRY_VERIFY(!view.revealRow());
        QVERIFY(!view.detector().revealed());
        QCOMPARE(toggles, 1);
        // A dismissed row can be pulled out again: 70 px in a single new drag are enough.
        drag(100, 70);
        QVERIFY(view.revealRow());

        // Switching to the archive takes the row away.
        view.setInputs(1, 250, true);
        QVERIFY(!view.revealRow());
        // Coming back from the archive does not bring the row back; it takes a new pull.
        view.setInputs(1, 250, false);
        QVERIFY(!view.revealRow());
    }

    void rowTexts()
    {
        QCOMPARE(PullToRevealArchive::conversationsText(1), QStringLiteral("1 conversation"));
        QCOMPARE(PullToRevealArchive::conversationsText(2), QStringLiteral("2 conversations"));
    }
};

QTEST_MAIN(TstChatCategoryTabs)
#include "tst_chat_category_tabs.moc"
