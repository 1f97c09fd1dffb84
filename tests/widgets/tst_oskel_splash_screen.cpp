/*
 * Drives the splash screen from outside: each test builds one, moves a fake clock, swaps its
 * inputs or clicks its buttons, and then reads its getters and child widgets. The tests together
 * describe three things that share the window: a delayed status pill, an error card that takes the
 * pill's place, and a start-over question that has to be confirmed. Where time matters, the clock
 * is advanced first and the event loop drained after it, before the result is read. The effects
 * flag belongs to the whole application, so it is set again before each test.
 */
#include "support/fake_clock.h"
#include "support/test_support.h"
#include "widgets/oskel_splash_screen.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using TestSupport::drainEvents;

namespace {
const QString kStatus = QStringLiteral("Opening the oskel...");
}

class TstOskelSplashScreen : public QObject
{
    Q_OBJECT

private slots:
    // Effects as a desktop that allows animations reports them.
    void init() { QApplication::setEffectEnabled(Qt::UI_General, true); }

    void statusAppearsAfterDelay()
    {
        // The clock is declared before the splash, so it is also destroyed after it.
        FakeClock clock;
        OskelSplashScreen splash(kStatus);
        splash.resize(800, 600);
        splash.show();
        // The delay is 1200: at 1199 nothing may show yet, and the single step further down
        // reaches the limit exactly.
        clock.advance(1199);
        drainEvents();
        QVERIFY(!splash.statusVisible());
        QVERIFY(!splash.statusPillShown());
        QVERIFY(!splash.errorCardShown());
        clock.advance(1);
        drainEvents();
        QVERIFY(splash.statusVisible());
        QVERIFY(splash.statusPillShown());
        QVERIFY(!splash.staticDotShown());
        // At most 420 wide, 12 px above the bottom edge.
        const QWidget *pill = splash.findChild<QWidget *>(QStringLiteral("statusPill"));
        QVERIFY(pill);
        QVERIFY(pill->width() <= 420);
        // QRect::bottom() is top + height - 1, so the 1 is added back to get the real edge. With a
        // height of 600 the pill has to end at 588.
        QCOMPARE(pill->geometry().bottom() + 1, splash.height() - 12);
    }

    void errorHidesStatusUntilCleared()
    {
        FakeClock clock;
        int retries = 0;
        // The callback counts through a reference, so the test can tell a click that ran it from
        // one that did not.
        OskelSplashScreen splash(kStatus, QStringLiteral("Bad state: broken"), [&] { ++retries; });
        splash.resize(800, 600);
        splash.show();
        QVERIFY(splash.errorCardShown());
        QCOMPARE(splash.errorTitleText(), QStringLiteral("Oskel startup hit a snag"));
        QCOMPARE(splash.errorMessageText(), QStringLiteral("Bad state: broken"));
        QVERIFY(splash.retryButtonShown());
        QCOMPARE(splash.retryButton()->text(), QStringLiteral("Retry startup"));
        // 1500 is well past the delay. The status then counts as due, but the pill stays hidden as
        // long as the error card is up, which is why the two getters disagree here.
        clock.advance(1500);
        drainEvents();
        QVERIFY(splash.statusVisible());
        QVERIFY(!splash.statusPillShown());

        splash.retryButton()->click();
        QCOMPARE(retries, 1);
        // The caller clears the error: the pill shows at once, no new delay.
        splash.setInputs(kStatus, std::nullopt, {});
        QVERIFY(!splash.errorCardShown());
        QVERIFY(splash.statusPillShown());
    }

    // Both input changes fall inside the delay, which goes on counting from the start: 1000 + 200
    // = 1200. If either call restarted it, the pill would not be due until 2200.
    void newInputsDoNotRestartDelay()
    {
        FakeClock clock;
        OskelSplashScreen splash(kStatus);
        clock.advance(1000);
        splash.setInputs(kStatus, QStringLiteral("x"), {});
        splash.setInputs(kStatus, std::nullopt, {});
        clock.advance(200);
        drainEvents();
        QVERIFY(splash.statusPillShown());
    }

    // Starting over is offered only when the caller gives the action, and
    // runs only once the user confirms it.
    void startOverNeedsConfirmation()
    {
        int retries = 0;
        int startOvers = 0;
        OskelSplashScreen splash(kStatus, QStringLiteral("Bad state: broken"), [&] { ++retries; });
        splash.resize(800, 600);
        splash.show();
        QVERIFY(!splash.startOverButtonShown());
        // The fourth argument is what brings up the start-over button; the constructor call above
        // gave only a retry, so the button was absent.
        splash.setInputs(kStatus, QStringLiteral("The key is gone."), [&] { ++retries; }, [&] { ++startOvers; });
        QVERIFY(splash.retryButtonShown());
        QVERIFY(splash.startOverButtonShown());
        QCOMPARE(splash.startOverButton()->text(), QStringLiteral("Start over on this device"));
        drainEvents();
        // Pictures are written only when this variable names a directory. QPixmap::save does not
        // create directories, so a missing one makes the test fail.
        const QString shots = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            QVERIFY(splash.grab().save(QDir(shots).filePath(QStringLiteral("splash-start-over.png"))));

        splash.startOverButton()->click();
        // A QPointer turns null when its object is destroyed, so it can be kept while the message
        // box comes and goes.
        QPointer<QMessageBox> confirmation = splash.startOverConfirmation();
        QVERIFY(confirmation);
        QVERIFY(confirmation->isVisible());
        QCOMPARE(confirmation->windowTitle(), QStringLiteral("Start over on this device?"));
        if (!shots.isEmpty())
            QVERIFY(confirmation->grab().save(QDir(shots).filePath(QStringLiteral("splash-start-over-confirm.png"))));
        // A second click while it is open asks nothing more.
        splash.startOverButton()->click();
        QCOMPARE(splash.startOverConfirmation(), confirmation.data());
        // Cancelling leaves the counter at 0 and clears the splash's pointer to the question, so
        // the next click can open a new one.
        confirmation->button(QMessageBox::Cancel)->click();
        QCOMPARE(startOvers, 0);
        QVERIFY(!splash.startOverConfirmation());

        splash.startOverButton()->click();
        // The confirming button is found by its object name, not by a standard button role.
        auto *confirm = splash.startOverConfirmation()->findChild<QPushButton *>(QStringLiteral("confirmStartOver"));
        QVERIFY(confirm);
        QCOMPARE(confirm->text(), QStringLiteral("Start over"));
        confirm->click();
        QCOMPARE(startOvers, 1);
        // Confirming runs the start-over action alone; the retry callback of the same inputs is
        // not touched.
        QCOMPARE(retries, 0);

        // New inputs without the offer close a confirmation still open,
        // and nothing runs.
        splash.startOverButton()->click();
        confirmation = splash.startOverConfirmation();
        QVERIFY(confirmation);
        splash.setInputs(kStatus, QStringLiteral("Bad state: broken"), [&] { ++retries; });
        QVERIFY(!splash.startOverButtonShown());
        QVERIFY(!splash.startOverConfirmation());
        QCOMPARE(startOvers, 1);
    }

    void errorWithoutRetryHasNoButton()
    {
        OskelSplashScreen splash(kStatus, QStringLiteral("FormatException: bad"));
        QVERIFY(splash.errorCardShown());
        QVERIFY(!splash.retryButtonShown());
        QCOMPARE(splash.errorMessageText(), QStringLiteral("FormatException: bad"));
    }

    void longErrorScrolls()
    {
        QStringList lines;
        // Sixty lines are far more than a window 300 high can show, which forces the scroll area
        // to work.
        for (int i = 0; i < 60; ++i)
            lines << QStringLiteral("Line %1 of a failure that does not fit in a low window").arg(i);
        OskelSplashScreen splash(kStatus, lines.join(u'\n'), [] {});
        splash.resize(620, 300);
        splash.show();
        drainEvents();
        auto *area = splash.findChild<QScrollArea *>();
        QVERIFY(area);
        // A scroll bar's maximum is above 0 only when the content is taller than the viewport.
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
        // The whole text is kept, not cut.
        QCOMPARE(splash.errorMessageText(), lines.join(u'\n'));
    }

    void staticDotWithoutAnimations()
    {
        // The flag is switched off before the splash is built; init() turns it on again for the
        // next test.
        QApplication::setEffectEnabled(Qt::UI_General, false);
        FakeClock clock;
        OskelSplashScreen splash(kStatus);
        clock.advance(1200);
        drainEvents();
        QVERIFY(splash.staticDotShown());
    }

    // Passes if nothing crashes: the clock moves past the delay after the splash is gone, so a
    // callback still holding it would touch freed memory.
    void removedSplashIgnoresTimer()
    {
        FakeClock clock;
        auto *splash = new OskelSplashScreen(kStatus);
        delete splash;
        clock.advance(1200);
        drainEvents();
    }
};

QTEST_MAIN(TstOskelSplashScreen)
#include "tst_oskel_splash_screen.moc"
