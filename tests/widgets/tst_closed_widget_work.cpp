/*
 * Deletes widgets while a timer, a held press, an update check or a preferences write is still
 * pending, then lets that work run out and checks what followed. The first test gathers callbacks
 * in one counter and moves a fake clock past the waits; the second holds a write in a gated store
 * and reads the result from the state store, not from the widget. In both, the order is the point:
 * start the work, drain events, delete, let the work end, drain again.
 */
#include "core/preferences/preferences.h"
#include "main/app_context.h"
#include "platform/app_lifecycle.h"
#include "state/backup_reminder_store.h"
#include "state/chat_readability_store.h"
#include "state/date_time_format_store.h"
#include "state/outbox_queue.h"
#include "state/undo_send_store.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/ui_frame_fixture.h"
#include "widgets/backup_reminder.h"
#include "widgets/kit/motion.h"
#include "widgets/oskel_switch.h"
#include "widgets/setting_switch_tiles.h"
#include "widgets/swipe_to_reply.h"
#include "widgets/undo_send_bar.h"
#include "widgets/undo_send_tile.h"
#include "widgets/windows_update_notice.h"

#include <QAbstractButton>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// Answers every update check with "up to date"; the first one is held until
// the test lets it go.
class HeldUpdates : public AppUpdateService
{
public:
    int calls = 0;
    Completer<void> gate;

    QCoro::Task<AppUpdateStatus> checkForUpdates() override
    {
        // Counted before the wait, so a check that is still held already shows in the count.
        ++calls;
        SharedFuture<void> open = gate.future();
        co_await open;
        co_return AppUpdateStatus{AppUpdateCheckState::Current, QString()};
    }
};

} // namespace

// Widgets closed while their work is under way: a wait on the clock ends
// without touching them, and a write the user asked for is kept while
// nothing of the closed widget (a snack bar, a redraw) follows it.
class TstClosedWidgetWork : public QObject
{
    Q_OBJECT

private slots:
    // The effect flag belongs to the whole application, so cleanup() switches it off again after
    // each test.
    void init() { QApplication::setEffectEnabled(Qt::UI_General, true); }
    void cleanup() { QApplication::setEffectEnabled(Qt::UI_General, false); }

    void closedWhileWaitingOnTheClock_data()
    {
        QTest::addColumn<QString>("work");
        // Each name picks a branch in the test by string comparison; the last one, "update
        // checks", is taken by the final else.
        for (const char *work : {"animation frame", "snack bar expiry", "long press", "undo countdown", "update checks"})
            QTest::newRow(work) << QString::fromLatin1(work);
    }
    void closedWhileWaitingOnTheClock()
    {
        QFETCH(QString, work);
        FakeClock clock;
        UiTest::Frame frame(QSize(600, 400));
        // Shared by the callbacks of every case and captured by reference, so it has to live past
        // the deletion and the late clock steps.
        int effects = 0;
        ValueNotifier<QList<OutboxEntry>> held;
        AppLifecycle lifecycle;
        HeldUpdates updates;
        QWidget *widget = nullptr;
        QObject *owner = nullptr;
        if (work == QLatin1String("animation frame")) {
            auto *animation = new ClockAnimation(frame.page());
            // A 1000 ms animation; each value it reports and its end both add to the counter.
            animation->start(1000, nullptr, [&effects](double) { ++effects; }, [&effects] { ++effects; });
            owner = animation;
        } else if (work == QLatin1String("snack bar expiry")) {
            auto *layer = new ModalLayer(frame.page());
            // Connected before the post, so the showing itself may be counted; the snapshot taken
            // further down allows for that.
            connect(layer, &ModalLayer::snackBarShown, this, [&effects] { ++effects; });
            layer->postSnackBar(QStringLiteral("Saved"), 4000);
            owner = widget = layer;
        } else if (work == QLatin1String("long press")) {
            widget = new SwipeToReply(false, {}, [&effects] { ++effects; }, new QLabel(QStringLiteral("row")), frame.page());
            widget->resize(300, 60);
            widget->show();
            // Pressed and not released, so the long press is still waiting when the widget goes.
            QTest::mousePress(widget, Qt::LeftButton, {}, widget->rect().center());
            owner = widget;
        } else if (work == QLatin1String("undo countdown")) {
            OutboxEntry entry{QStringLiteral("c"), QStringLiteral("1")};
            entry.queuedAt = clock.now();
            // Five million microseconds put the send time 5 seconds after queuing, within the
            // later clock step.
            entry.sendAfter = clock.now().addMicros(5000000);
            held.setValue({entry});
            auto *bar = new UndoSendBar(
                held, [](OutboxEntry) -> QCoro::Task<ChatMessagePtr> { co_return ChatMessagePtr(); }, QStringLiteral("c"),
                [&effects](QList<ChatMessagePtr>) { ++effects; }, frame.page());
            // Makes sure a countdown is really running; deleting an idle bar would prove nothing.
            QVERIFY(bar->isTicking());
            owner = widget = bar;
        } else {
            widget = new WindowsUpdateNotice(new QWidget, [&effects](const AppUpdateStatus &) { ++effects; }, updates,
                                             lifecycle, clock, frame.page());
            QCOMPARE(updates.calls, 1); // the check on creation, held
            owner = widget;
        }
        drainEvents();
        // Taken after the drain, because starting the work may already have caused callbacks. Only
        // those after the deletion count against the widget.
        const int effectsBefore = effects;

        // Deletes through the QObject base, since the animation case has no widget of its own to
        // delete.
        delete owner;
        // The clock passes every wait the work had (four hours for the
        // periodic update check); a held check answers late.
        UiTest::advance(clock, 6000);
        // The 6000 ms above outlast the 1000, 4000 and 5000 ms waits. Two full check intervals
        // then give a surviving periodic check the chance to raise the call count.
        clock.advance(2 * WindowsUpdateNotice::kCheckIntervalMs);
        // The held check resumes only now, with its notice gone; its answer must not reach the
        // callback.
        updates.gate.complete();
        drainEvents();
        QCOMPARE(effects, effectsBefore);
        // One call is the check made on creation; the other cases never use the service.
        QCOMPARE(updates.calls, work == QLatin1String("update checks") ? 1 : 0);
        QVERIFY(frame.layer->snackBarText().isEmpty());
    }

    void closedWhileSavingKeepsTheWrite_data()
    {
        QTest::addColumn<QString>("tile");
        QTest::addColumn<bool>("refused");
        // Every tile runs twice, once with the write accepted and once with it refused.
        for (const char *tile : {"readability", "undo send", "backup reminders"}) {
            QTest::addRow("%s, saved", tile) << QString::fromLatin1(tile) << false;
            QTest::addRow("%s, refused", tile) << QString::fromLatin1(tile) << true;
        }
    }
    void closedWhileSavingKeepsTheWrite()
    {
        QFETCH(QString, tile);
        QFETCH(bool, refused);
        auto backing = std::make_shared<GatedPreferencesStore>();
        Preferences prefs(backing);
        // Preferences are loaded before the three stores that read their starting state from them.
        await(prefs.reload());
        ChatReadabilityStore readability(prefs);
        await(readability.init());
        UndoSendStore undoSend(prefs);
        await(undoSend.init());
        BackupReminderStore reminders(prefs);
        await(reminders.init());
        UiTest::Frame frame(QSize(600, 500));

        QWidget *widget = nullptr;
        QAbstractButton *toggle = nullptr;
        // Reads the state store and captures nothing of the tile, so it can still be called after
        // the tile is deleted.
        std::function<bool()> saved;
        if (tile == QLatin1String("readability")) {
            auto *readabilityTile = new ChatReadabilityTile(readability, frame.page());
            toggle = readabilityTile->toggle();
            saved = [&readability] { return readability.enabledNotifier().value(); };
            widget = readabilityTile;
        } else if (tile == QLatin1String("undo send")) {
            auto *undoSendTile = new UndoSendTile(undoSend, frame.page());
            toggle = undoSendTile->toggle();
            saved = [&undoSend] { return undoSend.enabled(); };
            widget = undoSendTile;
        } else {
            widget = new BackupReminderSettings(reminders, TestSupport::context().dateTimeFormatStore(), frame.page());
            toggle = widget->findChild<QAbstractButton *>(QStringLiteral("backup-reminders-toggle"));
            // For reminders, switched on means a weekly frequency.
            saved = [&reminders] { return reminders.state().frequency == BackupReminderFrequency::Weekly; };
        }
        QVERIFY(toggle);
        widget->show();
        drainEvents();
        // The setting must start off, so that the click turns it on and a kept write can be told
        // from a lost one.
        QVERIFY(!saved());

        backing->failWrites = refused;
        // Held only now, after the stores have loaded, so just the write from the click is caught.
        backing->hold();
        toggle->click();
        drainEvents();
        // The write has to reach the backing store before the tile is deleted; otherwise the
        // deletion would not fall in the middle of a save.
        QVERIFY(backing->writes > 0);
        delete widget;
        // The held write ends with the tile gone: accepted, the setting must read on; refused, it
        // must read off as it did before the click.
        backing->release();
        drainEvents();
        // The write ran to its end; the closed tile showed nothing of it.
        QCOMPARE(saved(), !refused);
        QVERIFY(frame.layer->snackBarText().isEmpty());
    }
};

QTEST_MAIN(TstClosedWidgetWork)
#include "tst_closed_widget_work.moc"
