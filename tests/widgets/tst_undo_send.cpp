/*
 * Tests the bar that counts down held outgoing messages and takes them back, and the tile that
 * switches the hold on. The simpler cases feed the bar through FakeOutbox, whose notifier supplies
 * the held entries and whose undo function answers per message id, while a fake clock stands still
 * until a test advances it. Later cases put the same bar over the context's stores, then over an
 * outbox with a recording transport, to check that a cancelled message is really gone. The clock
 * and the outbox are declared before the Frame, so they outlive the bar on its page.
 */
#include "support/ui_frame_fixture.h"

#include "main/app_context.h"
#include "support/outbox_fixture.h"
#include "support/message_store_fixture.h"
#include "core/oskel/outbox_service.h"
#include "state/undo_send_store.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "widgets/oskel_switch.h"
#include "widgets/undo_send_bar.h"
#include "widgets/undo_send_tile.h"

#include <QPushButton>
#include <QSignalSpy>

using TestSupport::await;
using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// Derives queuedAt from sendAfter by going back 5,000,000 microseconds, so each entry spans a five
// second hold. A test only chooses when the hold ends: sendAfter at now + 2 s means queued 3 s
// before now.
OutboxEntry held(const QString &chatId, const QString &messageId, const Timestamp &sendAfter)
{
    OutboxEntry entry{chatId, messageId};
    entry.queuedAt = sendAfter.addMicros(-5000000);
    entry.sendAfter = sendAfter;
    return entry;
}

ChatMessagePtr message(const QString &chatId, const QString &id)
{
    return std::make_shared<const ChatMessage>(
        ChatMessage::Fields{.id = id, .chatId = chatId, .senderId = QStringLiteral("local"), .body = QStringLiteral("text ") + id});
}

// A stand-in outbox for the bar: its held list and one answer per message id
// ("message", "none" or "fail"), each given when the test releases it or at once.
struct FakeOutbox
{
    ValueNotifier<QList<OutboxEntry>> heldMessages;
    std::map<QString, QString> answers;
    // While this is empty, answers come at once. Once emplaced, each undo call waits until the
    // test completes it, which keeps an Undo running for as long as a test needs.
    std::optional<Completer<void>> gate;
    QStringList asked;

    UndoSendBar::UndoFunction undo()
    {
        // This lambda is a coroutine that reaches the fake through the captured this after it
        // resumes, so the function object and the fake must both live until the waiting calls end.
        // The entry is taken by value, because a reference could dangle across the co_await.
        return [this](OutboxEntry entry) -> QCoro::Task<ChatMessagePtr> {
            // Recorded before the wait, so a test can count the requests while none is answered
            // yet.
            asked.append(entry.messageId);
            if (gate) {
                SharedFuture<void> wait = gate->future();
                co_await wait;
            }
            // count() is asked first because operator[] on a std::map would insert an empty answer
            // for an unknown id.
            const QString answer = answers.count(entry.messageId) ? answers[entry.messageId] : QStringLiteral("message");
            if (answer == QStringLiteral("fail"))
                throw StateError(QStringLiteral("Could not save cancellation."));
            // A null message means that nothing was cancelled for this entry, and the bar leaves
            // it out of what it restores.
            if (answer == QStringLiteral("none"))
                co_return ChatMessagePtr();
            co_return message(entry.chatId, entry.messageId);
        };
    }
};

// Keeps the order of the list, so a comparison also checks the order in which messages come back.
// The pointers are dereferenced and must not be null.
QStringList ids(const QList<ChatMessagePtr> &messages)
{
    QStringList out;
    for (const ChatMessagePtr &m : messages)
        out << m->id();
    return out;
}

} // namespace

class TstUndoSend : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row. With the general effect off,
    // Qt's other UI effects are off too.
    void init() { QApplication::setEffectEnabled(Qt::UI_General, false); }

    void countdownText_data()
    {
        QTest::addColumn<QList<qint64>>("leftMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QList<qint64>{} << QString();
        // Seconds are rounded up: 4200 ms gives 5 and 1 ms gives 1, while exactly 3000 ms stays 3.
        // The result is also capped, so 9000 ms reads 5s and not 9s. With several entries the
        // smallest value decides.
        QTest::newRow("4.2 s rounds up") << QList<qint64>{4200} << QStringLiteral("Sending in 5s");
        QTest::newRow("0.3 s never 0") << QList<qint64>{300} << QStringLiteral("Sending in 1s");
        QTest::newRow("1 ms") << QList<qint64>{1} << QStringLiteral("Sending in 1s");
        QTest::newRow("exact second") << QList<qint64>{3000} << QStringLiteral("Sending in 3s");
        QTest::newRow("over five clamps") << QList<qint64>{9000} << QStringLiteral("Sending in 5s");
        QTest::newRow("two, earliest counts") << QList<qint64>{4500, 2100}
                                              << QStringLiteral("2 messages waiting \u00B7 first sends in 3s");
    }
    void countdownText()
    {
        QFETCH(QList<qint64>, leftMs);
        QFETCH(QString, expected);
        const Timestamp now = Timestamp::fromMillis(Q_INT64_C(1700000000000));
        QList<OutboxEntry> entries;
        for (qint64 ms : leftMs)
            entries << held(QStringLiteral("c"), QString::number(ms), now.addMicros(ms * 1000));
        QCOMPARE(UndoSendBar::countdownText(entries, now), expected);
    }

    // The bar shows the chat's held entries only, ticks while any is held
    // and stops (empty, zero-sized) when the last hold has passed.
    void barCountsDown()
    {
        FakeClock clock;
        FakeOutbox outbox;
        Frame frame(QSize(600, 400));
        auto *bar = new UndoSendBar(outbox.heldMessages, outbox.undo(), QStringLiteral("c"), {}, frame.page());
        bar->show();
        // With nothing held the bar takes no room and has no sleep pending on the clock, so an
        // idle chat costs no timer.
        QVERIFY(!bar->isTicking());
        QCOMPARE(bar->sizeHint(), QSize(0, 0));
        QCOMPARE(clock.pendingSleeps(), 0);

        const Timestamp now = clock.now();
        // The other chat's entry ends first, at 1 s. If it were counted, the text would speak of 3
        // messages and 1s instead of 2 messages and 3s.
        outbox.heldMessages.setValue({held(QStringLiteral("other"), QStringLiteral("x"), now.addMicros(1000000)),
                                      held(QStringLiteral("c"), QStringLiteral("1"), now.addMicros(3000000)),
                                      held(QStringLiteral("c"), QStringLiteral("2"), now.addMicros(4200000))});
        QVERIFY(bar->isTicking());
        QCOMPARE(bar->text(), QStringLiteral("2 messages waiting \u00B7 first sends in 3s"));
        QCOMPARE(bar->findChild<QPushButton *>(QStringLiteral("undo-send-button"))->text(), QStringLiteral("Undo waiting"));
        QVERIFY(bar->sizeHint().height() > 0);

        UiTest::advance(clock, 3000); // the first hold passes; the outbox has not republished yet
        // 4.2 s minus 3.0 s leaves 1.2 s for the second entry, rounded up to 2. The first is still
        // in the notifier's list, so the bar has to drop it by comparing with the clock.
        QCOMPARE(bar->text(), QStringLiteral("Sending in 2s"));
        UiTest::advance(clock, 250); // the next redraw
        QCOMPARE(bar->findChild<QPushButton *>(QStringLiteral("undo-send-button"))->text(), QStringLiteral("Undo"));
        // 3000 + 250 + 1050 makes 4300 ms, which is 100 ms past the end of the second hold.
        UiTest::advance(clock, 1050);
        QVERIFY(!bar->isTicking());
        QCOMPARE(bar->text(), QString());
        QCOMPARE(bar->sizeHint(), QSize(0, 0));
        QCOMPARE(clock.pendingSleeps(), 0);

        // Another chat's entries alone start nothing.
        outbox.heldMessages.setValue({held(QStringLiteral("other"), QStringLiteral("y"), clock.now().addMicros(2000000))});
        QVERIFY(!bar->isTicking());
        // The list stays as it was; changing the chat alone must make the bar filter it again and
        // start ticking.
        bar->setChatId(QStringLiteral("other"));
        QVERIFY(bar->isTicking());
        QCOMPARE(bar->text(), QStringLiteral("Sending in 2s"));
        delete bar;
        // The bar was ticking when it was deleted. No sleep may be left on the clock that would
        // wake for a destroyed widget.
        UiTest::advance(clock, 500);
        QCOMPARE(clock.pendingSleeps(), 0);
    }

    void undoOutcomes_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("restored");
        QTest::addColumn<QString>("snack");
        // An answer of "none" is not a failure and has its own text. In the rows with a failing
        // call, the warning replaces the count of cancelled messages.
        QTest::newRow("none cancelled") << QStringList{QStringLiteral("none")} << QStringList{}
                                        << QStringLiteral("Sending has already started.");
        QTest::newRow("one") << QStringList{QStringLiteral("message")} << QStringList{QStringLiteral("m0")}
                             << QStringLiteral("Message canceled.");
        QTest::newRow("three") << QStringList{QStringLiteral("message"), QStringLiteral("message"), QStringLiteral("message")}
                               << QStringList{QStringLiteral("m0"), QStringLiteral("m1"), QStringLiteral("m2")}
                               << QStringLiteral("3 messages canceled.");
        QTest::newRow("one of three already sending")
            << QStringList{QStringLiteral("message"), QStringLiteral("none"), QStringLiteral("message")}
            << QStringList{QStringLiteral("m0"), QStringLiteral("m2")} << QStringLiteral("2 messages canceled.");
        // The messages that were cancelled are gone from the outbox: their
        // text comes back although another cancellation failed.
        QTest::newRow("a failing cancellation")
            << QStringList{QStringLiteral("message"), QStringLiteral("fail"), QStringLiteral("message")}
            << QStringList{QStringLiteral("m0"), QStringLiteral("m2")}
            << QStringLiteral("Undo could not finish. Check the message before retrying.");
        QTest::newRow("only failures") << QStringList{QStringLiteral("fail")} << QStringList{}
                                       << QStringLiteral("Undo could not finish. Check the message before retrying.");
    }
    void undoOutcomes()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, restored);
        QFETCH(QString, snack);
        FakeClock clock;
        FakeOutbox outbox;
        QList<OutboxEntry> entries{held(QStringLiteral("other"), QStringLiteral("x"), clock.now().addMicros(2000000))};
        for (int i = 0; i < answers.size(); ++i) {
            entries << held(QStringLiteral("c"), QStringLiteral("m%1").arg(i), clock.now().addMicros(2000000 + i));
            outbox.answers[QStringLiteral("m%1").arg(i)] = answers[i];
        }
        outbox.heldMessages.setValue(entries);
        outbox.gate.emplace();
        Frame frame(QSize(600, 400));
        // An optional tells a callback that did not run from one that got an empty list.
        std::optional<QStringList> gotRestore;
        auto *bar = new UndoSendBar(outbox.heldMessages, outbox.undo(), QStringLiteral("c"),
                                    [&gotRestore](QList<ChatMessagePtr> m) { gotRestore = ids(m); }, frame.page());
        bar->show();
        auto *button = bar->findChild<QPushButton *>(QStringLiteral("undo-send-button"));
        QTest::mouseClick(button, Qt::LeftButton);
        drainEvents();
        // Every cancellation runs at once, only for this chat's entries; the button waits.
        QCOMPARE(outbox.asked.size(), answers.size());
        QVERIFY(!outbox.asked.contains(QStringLiteral("x")));
        QVERIFY(bar->undoInProgress());
        QVERIFY(!button->isEnabled());
        // The gate is still closed, so this await ends only if the second call returns without
        // waiting for the first. The unchanged count then shows that it asked for nothing.
        await(bar->undo()); // a second press while running does nothing
        QCOMPARE(outbox.asked.size(), answers.size());

        outbox.gate->complete();
        drainEvents();
        // With nothing to give back the callback is not called at all, not even with an empty
        // list.
        QCOMPARE(gotRestore.has_value(), !restored.isEmpty());
        if (gotRestore)
            QCOMPARE(*gotRestore, restored);
        QCOMPARE(frame.layer->snackBarText(), snack);
        QVERIFY(!bar->undoInProgress());
        // The fake leaves its held list unchanged and the clock has not moved, so the entries
        // still count as held and the button has to be usable again.
        QVERIFY(button->isEnabled());
    }

    // A bar moved to another chat while its Undo runs shows and restores nothing.
    void chatChangedDuringUndo()
    {
        FakeClock clock;
        FakeOutbox outbox;
        outbox.heldMessages.setValue({held(QStringLiteral("c"), QStringLiteral("m0"), clock.now().addMicros(3000000))});
        outbox.gate.emplace();
        Frame frame(QSize(600, 400));
        bool restoredAny = false;
        auto *bar = new UndoSendBar(outbox.heldMessages, outbox.undo(), QStringLiteral("c"),
                                    [&restoredAny](QList<ChatMessagePtr>) { restoredAny = true; }, frame.page());
        QSignalSpy snacks(frame.layer, &ModalLayer::snackBarShown);
        // Started without waiting, because the gate is closed and the chat has to change while the
        // call is suspended.
        Async::startLogged(bar->undo(), QStringLiteral("Test"), QStringLiteral("undo"));
        drainEvents();
        bar->setChatId(QStringLiteral("d"));
        // The cancellation itself still succeeds here; only its result must no longer show up in
        // the bar's new chat.
        outbox.gate->complete();
        drainEvents();
        QVERIFY(!restoredAny);
        QCOMPARE(snacks.count(), 0);
        QVERIFY(!bar->undoInProgress());
    }

    // Over the message store and the outbox of the context: a message sent
    // with undo-send on is held, and Undo takes it out of the history and
    // gives it back.
    void undoOverTheStores()
    {
        MessageStoreFixture f;
        f.init();
        AppContext &context = TestSupport::context();
        await(context.undoSendStore().init());
        await(context.undoSendStore().setEnabled(true));
        await(context.outboxService().start());
        const ChatMessagePtr sent = await(context.messageStore().addMessage(QStringLiteral("c"), QStringLiteral("local"),
                                                                            QStringLiteral("hello")));
        await(context.outboxService().enqueueChatMessage(sent));
        QCOMPARE(context.outboxService().heldMessages().value().size(), 1);

        Frame frame(QSize(600, 400));
        QList<ChatMessagePtr> restored;
        auto *bar = new UndoSendBar(context.outboxService(), QStringLiteral("c"),
                                    [&restored](QList<ChatMessagePtr> m) { restored = m; }, frame.page());
        bar->show();
        QCOMPARE(bar->text(), QStringLiteral("Sending in 5s"));
        // 5000 ms less 1200 leaves 3800, which reads 4s once rounded up.
        f.clock.advance(1200);
        drainEvents();
        QCOMPARE(bar->text(), QStringLiteral("Sending in 4s"));
        // The dispatch the enqueue started has found the entry held.
        QTRY_COMPARE(context.outboxService().inFlightForTests(), 0);
        await(bar->undo());
        drainEvents();
        QCOMPARE(ids(restored), QStringList{sent->id()});
        QCOMPARE(restored.first()->body(), QStringLiteral("hello"));
        // The message has to leave both the store and the queue. If either kept it, the text would
        // exist twice or could still be sent.
        QVERIFY(!context.messageStore().getMessage(QStringLiteral("c"), sent->id()));
        QVERIFY(await(context.outboxQueue().loadAll()).isEmpty());
        QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Message canceled."));
        QCOMPARE(bar->sizeHint(), QSize(0, 0));
        QVERIFY(!bar->isTicking());
        delete bar;
        context.outboxService().stop();
    }

    void undoNeverSendsWhatItCovers_data()
    {
        QTest::addColumn<int>("clickTurn");
        QTest::addColumn<int>("timeTurn");
        QTest::addColumn<qint64>("passMs");
        // The click lands at every turn of the loop while the second
        // message's enqueue and the dispatch it starts run (and after); time
        // moves with the click or a few turns later, past the first hold
        // only or past both.
        for (int click = 0; click <= 24; ++click) {
            for (int time : {0, 1, 3, 8}) {
                for (qint64 pass : {qint64(1000), qint64(10000)})
                    QTest::addRow("click %d, time %d later, %lld ms", click, time, static_cast<long long>(pass))
                        << click << time << pass;
            }
        }
    }
    // Two messages waiting and one Undo, through the bar over an outbox
    // whose transport records what it sends: what the click covered is
    // cancelled and given back, whatever ran in between, and is never sent;
    // only a message the bar did not show yet goes out.
    void undoNeverSendsWhatItCovers()
    {
        QFETCH(int, clickTurn);
        QFETCH(int, timeTurn);
        QFETCH(qint64, passMs);
        OutboxFixture f;
        f.setUndoSend(true);
        f.start();
        Frame frame(QSize(600, 400));
        QList<ChatMessagePtr> restored;
        auto *bar = new UndoSendBar(*f.outbox, QStringLiteral("c"), [&restored](QList<ChatMessagePtr> m) { restored = m; },
                                    frame.page());
        bar->show();
        auto *button = bar->findChild<QPushButton *>(QStringLiteral("undo-send-button"));
        QSignalSpy snacks(frame.layer, &ModalLayer::snackBarShown);

        const ChatMessagePtr first = f.addOwn(QStringLiteral("first"));
        const ChatMessagePtr second = f.addOwn(QStringLiteral("second"));
        f.enqueue(first);
        // The first hold has 1 s left when the second message is queued.
        f.stores.clock.advance(OutboxService::kUndoHoldMs - 1000);
        // Kept as a task and not awaited here, so the turns below run while the enqueue may still
        // be under way.
        QCoro::Task<void> enqueue = f.outbox->enqueueChatMessage(second);
        for (int turn = 0; turn < clickTurn; ++turn)
            OutboxFixture::turn();

        // Read from the bar just before the click, so this is the exact set the Undo has to take
        // back. The first message must be in it, as its hold still has 1 s to run.
        QStringList covered;
        for (const OutboxEntry &entry : bar->heldEntries())
            covered << entry.messageId;
        QVERIFY(covered.contains(first->id()));
        // click() runs the button's handler within the call, so no turn of the loop slips in
        // between reading covered and starting the Undo.
        button->click();
        for (int turn = 0; turn < timeTurn; ++turn)
            OutboxFixture::turn();
        f.stores.clock.advance(passMs);
        await(std::move(enqueue));
        // The deadline counts real time and only ends a stuck run. The outbox goes by the fake
        // clock, which this loop does not advance.
        for (const QDeadlineTimer deadline(5000); snacks.isEmpty() && !deadline.hasExpired();)
            OutboxFixture::turn();
        QCOMPARE(snacks.count(), 1);
        // One full hold plus one drain period lets a leftover entry run out and be dispatched, so
        // a wrong send shows up in the checks below.
        f.advance(OutboxService::kUndoHoldMs + OutboxService::kDrainPeriodMs);

        for (const ChatMessagePtr &message : {first, second}) {
            if (covered.contains(message->id())) {
                QVERIFY2(!f.transport.chatSends.contains(message->id()), qPrintable(message->body() + QStringLiteral(" was sent")));
                QVERIFY(!f.current(message));
            } else {
                // Exactly one send is asked for, so a message that got lost or went out twice
                // fails here.
                QCOMPARE(f.transport.chatSends.count(message->id()), 1);
            }
        }
        QCOMPARE(ids(restored), covered);
        QCOMPARE(snacks.first().first().toString(), covered.size() == 1 ? QStringLiteral("Message canceled.")
                                                                       : QStringLiteral("%1 messages canceled.").arg(covered.size()));
        QVERIFY(f.entries().isEmpty());
        QVERIFY(!bar->undoInProgress());
    }

    // The switch shows what is saved: a refused save keeps the old value and says so.
    void tileSaves()
    {
        // Installed before the context is reset, so that the store fetched afterwards works on the
        // gated preferences.
        auto file = GatedPreferencesStore::install();
        TestSupport::resetContext();
        UndoSendStore &store = TestSupport::context().undoSendStore();
        await(store.init());
        {
            // The inner block destroys the frame and its tile before the context is reset, as the
            // tile works on a store taken from that context.
            Frame frame(QSize(600, 400));
            auto *tile = new UndoSendTile(store, frame.page());
            tile->show();
            OskelSwitch *toggle = tile->findChild<OskelSwitch *>(QStringLiteral("undo-send-toggle"));
            QVERIFY(toggle);
            QVERIFY(!toggle->isChecked());
            file->holdWrites();
            QTest::mouseClick(toggle, Qt::LeftButton);
            drainEvents();
            QVERIFY(!toggle->isChecked()); // the save has not finished yet
            file->release();
            drainEvents(10);
            QVERIFY(store.enabled());
            QVERIFY(toggle->isChecked());

            // This click asks for off. The refused write leaves the store and the switch both on,
            // so they still agree.
            file->failWrites = true;
            QTest::mouseClick(toggle, Qt::LeftButton);
            drainEvents(10);
            QVERIFY(store.enabled());
            QVERIFY(toggle->isChecked());
            QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Could not save Undo Send. Try again."));
        }
        drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
    }
};

// The Q_OBJECT class sits in a .cpp, so the moc output has to be included after it; otherwise its
// meta-object would be missing at link time.
QTEST_MAIN(TstUndoSend)
#include "tst_undo_send.moc"
