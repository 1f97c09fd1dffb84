#include "support/fake_clock.h"
#include "support/test_support.h"

#include "core/async/task_scope.h"
#include "widgets/kit/after_frame.h"

#include <QApplication>
#include <QWidget>

using TestSupport::drainEvents;

namespace {

// Counts its paints; `log` gets "paint" for each.
class PaintCounter : public QWidget
{
public:
    explicit PaintCounter(QStringList *log) : m_log(log) { resize(200, 100); }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        ++paints;
        m_log->append(QStringLiteral("paint"));
    }

private:
    QStringList *m_log;
};

} // namespace

class TstAfterFrame : public QObject
{
    Q_OBJECT

private slots:
    // A shown widget: the work waits for the widget's next paint and runs on
    // a later turn of the loop, not inside it. It asks for the paint itself.
    void shownWidgetRunsAfterItsNextPaint()
    {
        QStringList log;
        PaintCounter widget(&log);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        drainEvents();
        log.clear();

        TaskScope scope(QStringLiteral("Test"));
        AfterFrame::run(&widget, scope, [&log] { log.append(QStringLiteral("work")); });
        QVERIFY(log.isEmpty());
        QTRY_VERIFY(log.contains(QStringLiteral("work")));
        QCOMPARE(log.first(), QStringLiteral("paint"));
        QCOMPARE(log.count(QStringLiteral("work")), 1);
        QCOMPARE(scope.runningCount(), 0);

        // No paint, no work: a widget whose updates are held back keeps it
        // waiting for as many turns as it takes.
        log.clear();
        widget.setUpdatesEnabled(false);
        AfterFrame::run(&widget, scope, [&log] { log.append(QStringLiteral("work")); });
        drainEvents(20);
        QVERIFY(log.isEmpty());
        widget.setUpdatesEnabled(true);
        QTRY_COMPARE(log, (QStringList{QStringLiteral("paint"), QStringLiteral("work")}));
    }

    // A widget whose opaque children cover it is never painted itself: the
    // work runs after its window's next frame all the same.
    void coveredWidgetRunsAfterTheWindowsFrame()
    {
        QStringList log;
        QWidget window;
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Put in the window once it is shown, as a page pushed later is.
        auto *page = new PaintCounter(&log);
        page->setParent(&window);
        page->setGeometry(window.rect());
        auto *cover = new QWidget(page);
        cover->setAutoFillBackground(true);
        cover->setGeometry(page->rect());
        page->show();
        drainEvents();
        log.clear();

        TaskScope scope(QStringLiteral("Test"));
        AfterFrame::run(page, scope, [&log] { log.append(QStringLiteral("work")); });
        QVERIFY(log.isEmpty());
        QTRY_COMPARE(log.count(QStringLiteral("work")), 1);
        QCOMPARE(page->paints, 0);
        QCOMPARE(scope.runningCount(), 0);
    }

    // One not shown paints nothing: the work runs on the next turn anyway.
    // Neither waits on the process clock (a test's fake one stands still).
    void widgetNotShownRunsOnTheNextTurn_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("never shown") << "hidden";
        QTest::newRow("shown then hidden") << "hiddenAgain";
        QTest::newRow("empty") << "empty";
        QTest::newRow("hidden while waiting") << "hiddenWhileWaiting";
    }
    void widgetNotShownRunsOnTheNextTurn()
    {
        QFETCH(QString, how);
        FakeClock clock;
        Clock::setInstance(&clock);
        const auto restore = qScopeGuard([] { Clock::setInstance(nullptr); });
        QStringList log;
        QWidget window;
        window.resize(300, 200);
        auto *widget = new PaintCounter(&log);
        widget->setParent(&window);
        if (how != QLatin1String("hidden")) {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
        if (how == QLatin1String("hiddenAgain"))
            widget->hide();
        if (how == QLatin1String("empty"))
            widget->resize(0, 0);
        drainEvents();
        log.clear();

        TaskScope scope(QStringLiteral("Test"));
        AfterFrame::run(widget, scope, [&log] { log.append(QStringLiteral("work")); });
        if (how == QLatin1String("hiddenWhileWaiting"))
            widget->hide();
        QVERIFY(log.isEmpty());
        drainEvents();
        QCOMPARE(log, QStringList{QStringLiteral("work")});
        QCOMPARE(scope.runningCount(), 0);
    }

    // Gone before its frame: the widget deleted, or the scope cancelled or
    // destroyed. The work never runs and the scope is not kept waiting.
    void nothingRunsOnceTheWidgetOrScopeIsGone_data()
    {
        QTest::addColumn<QString>("gone");
        QTest::addColumn<bool>("shown");
        QTest::newRow("widget deleted, shown") << "widget" << true;
        QTest::newRow("widget deleted, hidden") << "widget" << false;
        QTest::newRow("scope cancelled, shown") << "cancel" << true;
        QTest::newRow("scope cancelled, hidden") << "cancel" << false;
        QTest::newRow("scope destroyed, shown") << "scope" << true;
        QTest::newRow("scope destroyed, hidden") << "scope" << false;
    }
    void nothingRunsOnceTheWidgetOrScopeIsGone()
    {
        QFETCH(QString, gone);
        QFETCH(bool, shown);
        QStringList log;
        auto widget = std::make_unique<PaintCounter>(&log);
        if (shown) {
            widget->show();
            QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
            drainEvents();
        }
        auto scope = std::make_unique<TaskScope>(QStringLiteral("Test"));
        bool ran = false;
        AfterFrame::run(widget.get(), *scope, [&ran] { ran = true; });
        QCOMPARE(scope->runningCount(), 1);
        if (gone == QLatin1String("widget"))
            widget.reset();
        else if (gone == QLatin1String("cancel"))
            scope->cancel();
        else
            scope.reset();
        drainEvents();
        QTest::qWait(20);
        drainEvents();
        QVERIFY(!ran);
        if (scope) {
            QCOMPARE(scope->runningCount(), 0);
            TestSupport::await(scope->closed());
        }
    }

    // Work asked for twice waits for one frame each time and runs in order.
    void severalWorksRunInOrder()
    {
        QStringList log;
        PaintCounter widget(&log);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        drainEvents();
        log.clear();
        TaskScope scope(QStringLiteral("Test"));
        AfterFrame::run(&widget, scope, [&log] { log.append(QStringLiteral("first")); });
        AfterFrame::run(&widget, scope, [&log] { log.append(QStringLiteral("second")); });
        QTRY_COMPARE(scope.runningCount(), 0);
        log.removeAll(QStringLiteral("paint"));
        QCOMPARE(log, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }
};

QTEST_MAIN(TstAfterFrame)
#include "tst_after_frame.moc"
