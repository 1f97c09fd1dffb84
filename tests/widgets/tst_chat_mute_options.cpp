/*
 * Checks the choices for muting a chat: how an end time is worked out, how a mute is described,
 * and what the options sheet saves and confirms. Wall-clock times are read in a fixed time zone
 * and the current time comes from a fake clock, so expected texts and instants can be written out
 * exactly. The sheet tests start showChatMuteOptions(), drain events until the rows can be found,
 * tap or close, and then await the task before looking at the store and the snack bar.
 */
#include "main/app_context.h"
#include "state/stand_ins/push_store.h"
#include "support/fake_clock.h"
#include "support/test_context.h"
#include "support/ui_frame_fixture.h"
#include "widgets/chat_mute_options.h"
#include "support/widget_test_support.h"

#include <QCalendarWidget>
#include <QTimeEdit>
#include <QtTest>

#include <ctime>

using TestSupport::await;
using WidgetTest::find;
using WidgetTest::tap;

namespace {

// Reads the parts as wall-clock time in the process's zone, so it gives the expected instants only
// after initTestCase() has set that zone.
QDateTime local(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

Timestamp at(const QDateTime &time)
{
    return Timestamp::fromMillis(time.toMSecsSinceEpoch(), true);
}

// Asks the context on each call instead of keeping a reference, because the context is reset
// around every test.
PushStore &push()
{
    return TestSupport::context().pushStore();
}

} // namespace

class TstChatMuteOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A zone with a daylight-saving change: 2025-03-09 02:00 becomes 03:00.
        qputenv("TZ", "America/New_York");
        // Makes the C library take up the changed TZ value, which must happen before the first
        // local time is converted.
        tzset();
    }
    void init()
    {
        TestSupport::resetContext();
        // Every test starts at 14:20 on Tuesday, June 10, 2025; the expected hours and dates below
        // are counted from here. The clock is in place before the frame is built.
        m_clock.emplace(at(local(2025, 6, 10, 14, 20)));
        m_frame.emplace(QSize(900, 700));
    }
    void cleanup()
    {
        // Taken down in the reverse order of init(), so the frame never outlives the clock.
        m_frame.reset();
        m_clock.reset();
        TestSupport::resetContext();
    }

    void muteEnds_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("end");
        QTest::newRow("hour") << "hour" << local(2025, 6, 10, 14, 20) << local(2025, 6, 10, 15, 20);
        QTest::newRow("overnight at the year's end") << "overnight" << local(2024, 12, 31, 23, 30) << local(2025, 1, 1, 8, 0);
        // Overnight means 08:00 on the next calendar date, not the next 08:00: from 00:30 the mute
        // lasts 31.5 hours, not 7.5.
        QTest::newRow("overnight at 00:30: the next day") << "overnight" << local(2025, 6, 10, 0, 30) << local(2025, 6, 11, 8, 0);
        QTest::newRow("overnight at the month's end") << "overnight" << local(2025, 2, 28, 21, 0) << local(2025, 3, 1, 8, 0);
        // The night the clocks go forward is an hour shorter; 08:00 stays 08:00.
        QTest::newRow("overnight over the change") << "overnight" << local(2025, 3, 8, 23, 30) << local(2025, 3, 9, 8, 0);
        // One real hour after 01:30 on the change day reads 03:30.
        QTest::newRow("hour over the change") << "hour" << local(2025, 3, 9, 1, 30) << local(2025, 3, 9, 3, 30);
    }
    void muteEnds()
    {
        QFETCH(QString, choice);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, end);
        const std::optional<QDateTime> got = chatMuteEnd(choice, now);
        // Stops the test before an empty result is dereferenced below.
        QVERIFY(got);
        // Compares instants in milliseconds, so a result that showed the right wall time but lay
        // an hour off at the clock change would fail.
        QCOMPARE(got->toMSecsSinceEpoch(), end.toMSecsSinceEpoch());
        // Both choices have no end time, so an empty result alone does not tell a caller whether
        // to mute or unmute.
        QCOMPARE(chatMuteEnd(QStringLiteral("forever"), now), std::nullopt);
        QCOMPARE(chatMuteEnd(QStringLiteral("off"), now), std::nullopt);
    }
    void overnightOverTheChangeIsAnHourShorter()
    {
        const QDateTime now = local(2025, 3, 8, 23, 30);
        // From 23:30 to 08:00 the clock face shows 8.5 hours, but one is skipped, which leaves 7.5
        // * 3600 = 27000 seconds.
        QCOMPARE(now.secsTo(*chatMuteEnd(QStringLiteral("overnight"), now)), qint64(7.5 * 3600));
    }

    void descriptions()
    {
        const QString chat = QStringLiteral("g1");
        QCOMPARE(chatMuteDescription(push(), chat), QStringLiteral("Notifications are on"));
        await(push().setMuted(chat, true));
        QCOMPARE(chatMuteDescription(push(), chat), QStringLiteral("Muted until you turn notifications back on"));
        // The timed mute replaces the open-ended one set just before. December is outside
        // daylight-saving time while the clock stands in June, and the text must still read 8:00
        // AM.
        await(push().setMutedUntil(chat, at(local(2025, 12, 15, 8, 0))));
        QCOMPARE(chatMuteDescription(push(), chat), QStringLiteral("Muted until Mon, Dec 15, 8:00 AM"));
        // An end already past unmutes.
        await(push().setMutedUntil(chat, at(local(2025, 6, 10, 14, 20))));
        // The end given equals the clock's 14:20 exactly, so an end that is now already counts as
        // past, even for a chat that was muted.
        QVERIFY(!push().isMuted(chat));
        QVERIFY(!push().mutedMailboxesNotifier().value().contains(chat));
        // A timed mute ends by itself when its time comes.
        await(push().setMutedUntil(chat, at(local(2025, 6, 10, 14, 21))));
        QVERIFY(push().isMuted(chat));
        // 60000 ms takes the clock from 14:20 to exactly 14:21, the end of the mute, with no call
        // to the store in between.
        m_clock->advance(60000);
        QVERIFY(!push().isMuted(chat));
        QCOMPARE(chatMuteDescription(push(), chat), QStringLiteral("Notifications are on"));
        // A blank id is never muted.
        await(push().setMuted(QStringLiteral("  "), true));
        QVERIFY(!push().isMuted(QStringLiteral("  ")));
    }

    void offRowOnlyWhileMuted()
    {
        const QString chat = QStringLiteral("g1");
        // State 0 is not muted, 1 is muted with no end and 2 is muted until the next morning. The
        // states build on each other in one store, so their order matters.
        for (int state = 0; state < 3; ++state) {
            if (state == 1)
                await(push().setMuted(chat, true));
            if (state == 2)
                await(push().setMutedUntil(chat, at(local(2025, 6, 11, 8, 0))));
            auto task = showChatMuteOptions(m_frame->page(), push(), chat);
            TestSupport::drainEvents();
            QCOMPARE(find(&*m_frame, QStringLiteral("chat-mute-off")) != nullptr, state != 0);
            if (state != 0) {
                QWidget *off = find(&*m_frame, QStringLiteral("chat-mute-off"));
                QWidget *hour = find(&*m_frame, QStringLiteral("chat-mute-hour"));
                // Both positions are mapped to the frame, since a widget's own y is relative to
                // its parent. The smaller value is the row higher up.
                QVERIFY(off->mapTo(&*m_frame, QPoint()).y() < hour->mapTo(&*m_frame, QPoint()).y());
            }
            // Closes the sheet without a choice; the task must still finish, and no snack bar may
            // appear.
            QVERIFY(m_frame->layer->close(nullptr));
            await(std::move(task));
            QCOMPARE(m_frame->layer->snackBarText(), QString());
        }
    }

    void choicesSaveAndConfirm_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<QString>("snack");
        // One hour after the clock's 14:20 is 3:20 PM on the same day.
        QTest::newRow("hour") << "chat-mute-hour" << true << "Muted until Tue, Jun 10, 3:20 PM";
        QTest::newRow("overnight") << "chat-mute-overnight" << true << "Muted until Wed, Jun 11, 8:00 AM";
        QTest::newRow("forever") << "chat-mute-forever" << true << "Muted until you turn notifications back on";
    }
    void choicesSaveAndConfirm()
    {
        QFETCH(QString, row);
        QFETCH(bool, muted);
        QFETCH(QString, snack);
        auto task = showChatMuteOptions(m_frame->page(), push(), QStringLiteral("g1"));
        TestSupport::drainEvents();
        QVERIFY(tap(&*m_frame, row));
        // The task ends after the save and its confirmation, so both can be checked at once.
        await(std::move(task));
        QCOMPARE(push().isMuted(QStringLiteral("g1")), muted);
        QCOMPARE(m_frame->layer->snackBarText(), snack);
    }

    void turnOn()
    {
        await(push().setMuted(QStringLiteral("g1"), true));
        auto task = showChatMuteOptions(m_frame->page(), push(), QStringLiteral("g1"));
        TestSupport::drainEvents();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-mute-off")));
        await(std::move(task));
        QVERIFY(!push().isMuted(QStringLiteral("g1")));
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Notifications are on"));
    }

    void customPickers()
    {
        auto task = showChatMuteOptions(m_frame->page(), push(), QStringLiteral("g1"));
        TestSupport::drainEvents();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-mute-custom")));
        auto *calendar = qobject_cast<QCalendarWidget *>(find(&*m_frame, QStringLiteral("date-picker-calendar")));
        QVERIFY(calendar);
        // The calendar opens on the clock's today, accepts nothing earlier, and ends five years
        // later on the same day.
        QCOMPARE(calendar->selectedDate(), QDate(2025, 6, 10));
        QCOMPARE(calendar->minimumDate(), QDate(2025, 6, 10));
        QCOMPARE(calendar->maximumDate(), QDate(2030, 6, 10));
        calendar->setSelectedDate(QDate(2025, 6, 12));
        QVERIFY(tap(&*m_frame, QStringLiteral("date-picker-ok")));
        auto *edit = qobject_cast<QTimeEdit *>(find(&*m_frame, QStringLiteral("time-picker-edit")));
        QVERIFY(edit);
        // The time offered first is one hour after the clock's 14:20, whichever date was picked.
        QCOMPARE(edit->time(), QTime(15, 20));
        edit->setTime(QTime(9, 45));
        QVERIFY(tap(&*m_frame, QStringLiteral("time-picker-ok")));
        await(std::move(task));
        // The picked date and time are joined as local time: June 12 with 09:45.
        QCOMPARE(push().mutedUntil(QStringLiteral("g1"))->millis(), local(2025, 6, 12, 9, 45).toMSecsSinceEpoch());
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Muted until Thu, Jun 12, 9:45 AM"));
    }

    void customInThePastOrCancelled()
    {
        // Today at a time before now: refused, nothing saved.
        auto task = showChatMuteOptions(m_frame->page(), push(), QStringLiteral("g1"));
        TestSupport::drainEvents();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-mute-custom")));
        QVERIFY(tap(&*m_frame, QStringLiteral("date-picker-ok")));
        // The date stays at today, so 14:19 lies one minute before the clock.
        qobject_cast<QTimeEdit *>(find(&*m_frame, QStringLiteral("time-picker-edit")))->setTime(QTime(14, 19));
        QVERIFY(tap(&*m_frame, QStringLiteral("time-picker-ok")));
        await(std::move(task));
        QVERIFY(!push().isMuted(QStringLiteral("g1")));
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Choose a time in the future."));

        // A cancelled time picker changes nothing.
        m_frame->layer->hideSnackBar();
        task = showChatMuteOptions(m_frame->page(), push(), QStringLiteral("g1"));
        TestSupport::drainEvents();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-mute-custom")));
        QVERIFY(tap(&*m_frame, QStringLiteral("date-picker-ok")));
        QVERIFY(tap(&*m_frame, QStringLiteral("time-picker-cancel")));
        await(std::move(task));
        QVERIFY(!push().isMuted(QStringLiteral("g1")));
        // The refusal's snack bar was hidden before this second round, so an empty text here shows
        // that cancelling posted nothing.
        QCOMPARE(m_frame->layer->snackBarText(), QString());
    }

    void failedSave()
    {
        // Makes the store's setMuted call fail, so that the choice is made normally and only the
        // save goes wrong.
        TestSupport::context().standInCalls().setFailingForTests({QStringLiteral("PushStore.setMuted")});
        auto task = showChatMuteOptions(m_frame->page(), push(), QStringLiteral("g1"));
        TestSupport::drainEvents();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-mute-forever")));
        // The failure does not leave the task as an error for the caller; it shows up as the snack
        // bar text, and the chat stays unmuted.
        await(std::move(task));
        QVERIFY(!push().isMuted(QStringLiteral("g1")));
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Could not save the notification setting. Try again."));
        TestSupport::context().standInCalls().setFailingForTests({});
    }

private:
    std::optional<FakeClock> m_clock;
    std::optional<UiTest::Frame> m_frame;
};

QTEST_MAIN(TstChatMuteOptions)
#include "tst_chat_mute_options.moc"
