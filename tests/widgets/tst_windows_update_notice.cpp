/*
 * Exercises WindowsUpdateNotice against a fake clock and a scripted update service, so hours of
 * polling pass at once. Each test builds a notice over the fixture's objects, drains the event
 * loop so the check made at creation can finish, then moves time with advance() or reports a
 * return to the foreground with resume(). The assertions read the service's call count and the
 * banner's state. The fixture is rebuilt for each test function, and each notice is gone before
 * cleanup() runs.
 */
#include "core/async/completer.h"
#include "platform/app_lifecycle.h"
#include "support/fake_clock.h"
#include "support/test_support.h"
#include "widgets/windows_update_notice.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace {

// Both are in milliseconds, the unit that advance() and addMillis() take.
constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;

// Answers the queued statuses in turn, the last one repeating; a held check
// completes only when released.
class FakeUpdates : public AppUpdateService
{
public:
    QList<AppUpdateStatus> answers{AppUpdateStatus{}};
    int calls = 0;
    bool hold = false;
    std::optional<Completer<AppUpdateStatus>> held;

    QCoro::Task<AppUpdateStatus> checkForUpdates() override
    {
        ++calls;
        // The first answer is removed only while another remains, so the list never runs empty; it
        // must hold at least one answer to begin with.
        const AppUpdateStatus answer = answers.size() > 1 ? answers.takeFirst() : answers.first();
        // A held check has already used up its queued answer but returns the value given to
        // complete() instead.
        if (hold) {
            held.emplace();
            Completer<AppUpdateStatus> completer = *held;
            const AppUpdateStatus late = co_await completer.future();
            co_return late;
        }
        co_return answer;
    }
};

AppUpdateStatus status(AppUpdateCheckState state, const QString &label = QString())
{
    return AppUpdateStatus{state, label};
}

} // namespace

class TstWindowsUpdateNotice : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_clock.emplace();
        m_updates.emplace();
        m_lifecycle.emplace();
    }
    void cleanup()
    {
        m_lifecycle.reset();
        m_updates.reset();
        m_clock.reset();
    }

    void creationCheckShowsBanner()
    {
        m_updates->answers = {status(AppUpdateCheckState::UpdateAvailable, QStringLiteral("3.4.0"))};
        std::optional<AppUpdateStatus> opened;
        auto *child = new QLabel(QStringLiteral("page"));
        WindowsUpdateNotice notice(child, [&](const AppUpdateStatus &s) { opened = s; }, *m_updates, *m_lifecycle, *m_clock);
        notice.show();
        TestSupport::drainEvents();
        QCOMPARE(m_updates->calls, 1);
        QVERIFY(notice.banner()->isVisible());
        QCOMPARE(notice.findChild<QLabel *>(QStringLiteral("windows-update-text"))->text(),
                 QStringLiteral("The Oskel 3.4.0 is available."));
        QCOMPARE(child->parentWidget(), notice.content());
        QCOMPARE(notice.content()->objectName(), QStringLiteral("windows-update-content"));
        notice.findChild<QPushButton *>(QStringLiteral("windows-update-now"))->click();
        QVERIFY(opened);
        QCOMPARE(opened->latestVersionLabel, QStringLiteral("3.4.0"));
    }

    // A resume checks only when enough wall-clock time has gone by since the last check.
    void resumeGating()
    {
        WindowsUpdateNotice notice(new QWidget, {}, *m_updates, *m_lifecycle, *m_clock);
        TestSupport::drainEvents();
        QCOMPARE(m_updates->calls, 1);
        advance(10 * kMinute);
        resume();
        QCOMPARE(m_updates->calls, 1);
        // The wall clock moves 5 hours while no timer fires (the machine slept).
        m_clock->setNow(m_clock->now().addMillis(5 * kHour));
        // The wall clock is now 5 hours 10 minutes past the creation check, so this resume asks
        // again; the next one comes with no time gone and adds no call.
        resume();
        QCOMPARE(m_updates->calls, 2);
        resume();
        QCOMPARE(m_updates->calls, 2);
    }

    void periodicCheckIsForced()
    {
        WindowsUpdateNotice notice(new QWidget, {}, *m_updates, *m_lifecycle, *m_clock);
        TestSupport::drainEvents();
        // Stops at 239 of the 240 minutes, just before the timer is due.
        advance(4 * kHour - kMinute);
        QCOMPARE(m_updates->calls, 1);
        // setNow() takes the wall clock to the full 4 hours while the timer still has a minute to
        // run, so the resume gets its check in first.
        m_clock->setNow(m_clock->now().addMillis(kMinute));
        resume();
        QCOMPARE(m_updates->calls, 2);
        // The timer's check a minute after the resume's still runs.
        advance(kMinute);
        QCOMPARE(m_updates->calls, 3);
        advance(4 * kHour);
        QCOMPARE(m_updates->calls, 4);
    }

    void statesDecideTheBanner()
    {
        m_updates->answers = {status(AppUpdateCheckState::UpdateAvailable, QStringLiteral("3.4.0")),
                              status(AppUpdateCheckState::CheckFailed), status(AppUpdateCheckState::MetadataInvalid),
                              status(AppUpdateCheckState::StoreManaged)};
        WindowsUpdateNotice notice(new QWidget, {}, *m_updates, *m_lifecycle, *m_clock);
        notice.show();
        TestSupport::drainEvents();
        QVERIFY(notice.banner()->isVisible());
        // The failed check and then the invalid metadata leave the 3.4.0 offer standing; only the
        // StoreManaged answer after them withdraws it.
        for (int i = 0; i < 2; ++i) {
            advance(WindowsUpdateNotice::kCheckIntervalMs);
            QVERIFY(notice.banner()->isVisible());
            QCOMPARE(notice.availableUpdate()->latestVersionLabel, QStringLiteral("3.4.0"));
        }
        advance(WindowsUpdateNotice::kCheckIntervalMs);
        QVERIFY(!notice.banner()->isVisible());
        QVERIFY(!notice.availableUpdate());
        advance(WindowsUpdateNotice::kCheckIntervalMs);
        QVERIFY(!notice.banner()->isVisible());
    }

    void runningCheckDropsOthersAndLateAnswerAfterRemoval()
    {
        m_updates->hold = true;
        auto *notice = new WindowsUpdateNotice(new QWidget, {}, *m_updates, *m_lifecycle, *m_clock);
        TestSupport::drainEvents();
        QVERIFY(notice->checking());
        // A full interval passes while the creation check is still waiting, and the timer's check
        // is dropped rather than started beside it.
        advance(WindowsUpdateNotice::kCheckIntervalMs);
        QCOMPARE(m_updates->calls, 1);
        // The notice goes before its check is answered, so the completion and the drain must run
        // without it, and no timer may ask again afterwards.
        delete notice;
        m_updates->held->complete(status(AppUpdateCheckState::UpdateAvailable, QStringLiteral("9")));
        TestSupport::drainEvents();
        advance(WindowsUpdateNotice::kCheckIntervalMs);
        QCOMPARE(m_updates->calls, 1);
    }

private:
    // Draining after the move lets checks started by a timer finish before the caller asserts.
    void advance(qint64 ms)
    {
        m_clock->advance(ms);
        TestSupport::drainEvents();
    }
    void resume()
    {
        // Hidden comes first so that Resumed reports a real return to the foreground.
        m_lifecycle->report(AppLifecycleState::Hidden);
        m_lifecycle->report(AppLifecycleState::Resumed);
        TestSupport::drainEvents();
    }

    std::optional<FakeClock> m_clock;
    std::optional<FakeUpdates> m_updates;
    std::optional<AppLifecycle> m_lifecycle;
};

QTEST_MAIN(TstWindowsUpdateNotice)
#include "tst_windows_update_notice.moc"
