/*
 * Drives the voice playback of a real ThreadScreen against a fake audio player that records its
 * calls as text, so tests can compare the exact order of commands. Notes are stored first with
 * voice(), then open() pushes the screen and catches the player it creates. From there a test
 * calls toggle, seek or changeSpeed, or sends mouse events, and emits the player's signals itself
 * to report position, length or completion. Holding one kind of call leaves a load or seek half
 * done, which makes the states in between visible.
 */
#include "support/chat_list_fixture.h"
#include "support/fake_voice_audio_player.h"
#include "support/ui_frame_fixture.h"
#include "support/voice_note_fixture.h"

#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/message_history_delegate.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_voice_playback.h"
#include "state/voice_notes_store.h"

#include <QFile>
#include <QPointer>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Two different messages: the first is for a note whose file is gone, the second for a player call
// that fails.
const QString kMissing = QStringLiteral("Voice note file is missing");
const QString kFailed = QStringLiteral("Voice playback could not be updated.");

class NoProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

} // namespace

// Playing voice notes in the conversation: loading one note at a time into
// the player, pause and resume, seeking, speed, the next note on, and what
// a chat switch or removed media does to a load.
class TstThreadVoicePlayback : public QObject
{
    Q_OBJECT

private slots:
    // The second group exists so that a test can switch the open screen to another chat. Notes go
    // into g1.
    void init()
    {
        m_fixture.emplace();
        m_voices.emplace();
        m_frame.emplace(QSize(420, 800));
        m_serial = 0;
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
    }
    // Takes things down in the reverse order of init(): the screen and its player go while the
    // note files and stores are still there, and pending events run in between.
    void cleanup()
    {
        m_frame.reset();
        drainEvents();
        m_voices.reset();
        m_fixture.reset();
    }

    // The first play goes through the full load; after that the same note is only paused and
    // resumed.
    void setUpThenPlayPauseResume()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        open();
        // Preparing the player happens once on opening, before a note is chosen. It starts on the
        // earpiece and moves to the loudspeaker when a note is loaded.
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("volume:1"), QStringLiteral("releaseMode:stop"),
                                               QStringLiteral("context:earpiece")}));
        m_player->calls.clear();

        await(playback().toggle(a));
        // The order matters to a player: the old sound stops, the output is chosen, the source is
        // handed over, and the speed is set before the sound starts.
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("stop"), QStringLiteral("context:loudspeaker"),
                                               QStringLiteral("source:") + bytesOf(QStringLiteral("a")), QStringLiteral("rate:1"),
                                               QStringLiteral("resume")}));
        QCOMPARE(m_player->sourceMime, QStringLiteral("audio/ogg"));
        QCOMPARE(playback().state().selectedId, std::optional<QString>(QStringLiteral("a")));
        QVERIFY(!playback().state().loading);
        VoiceBubble shown = playback().bubbleFor(*a);
        QVERIFY(shown.playing);
        QCOMPARE(shown.durationMs, qint64(4000));

        m_player->calls.clear();
        await(playback().toggle(a));
        await(playback().toggle(a));
        // No source, rate or context appears here: a note that is already loaded keeps its place
        // and is not read again.
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("pause"), QStringLiteral("resume")}));
        QVERIFY(playback().bubbleFor(*a).playing);
    }

    void anotherNoteStopsTheFirstAndStartsFromItsBeginning()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        const ChatMessagePtr b = voice(QStringLiteral("b"), 6000);
        open();
        await(playback().toggle(a));
        // The test plays the part of the player and reports that the first note has reached 2.5
        // seconds, so there is a position that the switch must discard.
        emit m_player->positionChanged(2500);
        QCOMPARE(playback().bubbleFor(*a).positionMs, qint64(2500));
        m_player->calls.clear();

        await(playback().toggle(b));
        // Compared with a first load there is one more step: the previous note's source is cleared
        // before the new one is handed over.
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("stop"), QStringLiteral("context:loudspeaker"), QStringLiteral("clear"),
                                               QStringLiteral("source:") + bytesOf(QStringLiteral("b")), QStringLiteral("rate:1"),
                                               QStringLiteral("resume")}));
        QCOMPARE(playback().state().selectedId, std::optional<QString>(QStringLiteral("b")));
        QCOMPARE(playback().bubbleFor(*b).positionMs, qint64(0));
        QVERIFY(!playback().bubbleFor(*a).playing);
        // The first note is back at 0 as well, as positions are not remembered for notes that are
        // no longer selected.
        QCOMPARE(playback().bubbleFor(*a).positionMs, qint64(0));
    }

    void seeksAreCoalescedToTheLatestTarget()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 10000);
        open();
        await(playback().toggle(a));
        m_player->calls.clear();

        // Keeps the first seek unfinished, as a slow player would, so that further targets arrive
        // while it runs.
        m_player->hold(QStringLiteral("seek"));
        // The first seek cannot be awaited while it is held, so its future is kept and checked
        // later. The two after it return at once: they only leave a new target for the run already
        // under way.
        const SharedFuture<void> first = Async::share(playback().seek(a, 1000));
        await(playback().seek(a, 2000));
        await(playback().seek(a, 3000));
        // One seek at a time; the slider shows the latest target and the
        // player's own position reports are ignored meanwhile.
        QCOMPARE(m_player->calls, QStringList{QStringLiteral("seek:1000")});
        QCOMPARE(playback().bubbleFor(*a).positionMs, qint64(3000));
        // A late report from the first seek. If it counted, the slider would jump from 3000 back
        // to 1000 under the user's finger.
        emit m_player->positionChanged(1000);
        QCOMPARE(playback().bubbleFor(*a).positionMs, qint64(3000));

        m_player->releaseHeld(QStringLiteral("seek"));
        drainEvents();
        QVERIFY(first.isDone());
        // The target 2000 was replaced before the player was free again, so it is not sent at all:
        // three requests become two calls.
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("seek:1000"), QStringLiteral("seek:3000")}));
        QVERIFY(!playback().state().seekRunning);
        // With the run over, the player's reports move the slider again.
        emit m_player->positionChanged(3100);
        QCOMPARE(playback().bubbleFor(*a).positionMs, qint64(3100));

        // A failed seek says so and ends the run.
        m_player->failing.insert(QStringLiteral("seek"));
        await(playback().seek(a, 5000));
        QCOMPARE(snack(), kFailed);
        QVERIFY(!playback().state().seekRunning);
    }

    // Seeking in a note that is not loaded takes the same path as playing it, except that the last
    // step is a seek instead of a resume.
    void seekingAnUnloadedNoteLoadsItPausedThere()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 10000);
        open();
        m_player->calls.clear();
        await(playback().seek(a, 4200));
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("stop"), QStringLiteral("context:loudspeaker"),
                                               QStringLiteral("source:") + bytesOf(QStringLiteral("a")), QStringLiteral("rate:1"),
                                               QStringLiteral("seek:4200")}));
        QCOMPARE(playback().bubbleFor(*a).positionMs, qint64(4200));
        QVERIFY(!playback().bubbleFor(*a).playing);
        m_player->calls.clear();
        await(playback().toggle(a));
        // The note is already in place at 4200, so playing it needs nothing but the resume. A
        // second load here would start it from the beginning.
        QCOMPARE(m_player->calls, QStringList{QStringLiteral("resume")});
    }

    void speedStaysForTheNextNote()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        open();
        m_player->calls.clear();
        // Only 1, 1.5 and 2; with nothing loaded the player is not asked.
        await(playback().changeSpeed(1.25));
        // A speed outside the three choices is ignored: the value stays at 1 and is not rounded to
        // the nearest one.
        QCOMPARE(playback().state().speed, 1.0);
        await(playback().changeSpeed(1.5));
        QCOMPARE(playback().state().speed, 1.5);
        // The bubble shows the chosen speed although the note is not loaded yet, since the speed
        // belongs to the playback and not to a note.
        QCOMPARE(playback().bubbleFor(*a).speed, 1.5);
        QVERIFY(m_player->calls.isEmpty());

        await(playback().toggle(a));
        // The speed chosen earlier is applied during the load, in place of the usual rate:1.
        QVERIFY(m_player->calls.contains(QStringLiteral("rate:1.5")));
        m_player->calls.clear();
        await(playback().changeSpeed(2.0));
        QCOMPARE(m_player->calls, QStringList{QStringLiteral("rate:2")});
        QCOMPARE(playback().state().speed, 2.0);

        // When the player refuses the change, the state keeps 2, so the bubble goes on showing the
        // speed that is really in use.
        m_player->failing.insert(QStringLiteral("rate"));
        await(playback().changeSpeed(1.0));
        QCOMPARE(playback().state().speed, 2.0);
        QCOMPARE(snack(), kFailed);
    }

    void theNextVoiceNotePlaysOn_data()
    {
        QTest::addColumn<bool>("autoplay");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    // Follows one note to its end among messages that must be passed over, with the setting on and
    // off.
    void theNextVoiceNotePlaysOn()
    {
        QFETCH(bool, autoplay);
        if (!autoplay) {
            // Writing the preference is not enough; the store reads it again in init(). The "on"
            // row writes nothing and so relies on the default being on.
            QVERIFY(await(F::context().preferences().setBool(VoiceNotesStore::preferenceKey(), false)));
            await(F::context().voiceNotesStore().init());
        }
        // The history becomes a, a text message, a removed note, c sent by the user, then d.
        // Playback must go from a to c and leave d alone.
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        await(F::context().messageStore().addIncomingMessage(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("between"),
                                                              at(), QStringLiteral("text"), QString()));
        voice(QStringLiteral("gone"), 4000);
        markRemoved(QStringLiteral("gone"));
        voice(QStringLiteral("c"), 4000, QStringLiteral("me"));
        voice(QStringLiteral("d"), 4000);
        open();
        await(playback().toggle(a));
        m_player->calls.clear();

        emit m_player->completed();
        drainEvents();
        // The source lets go of its copy; a removed note is skipped, only
        // the next playable one starts, whoever sent it.
        QStringList expected{QStringLiteral("clear")};
        if (autoplay)
            expected << QStringLiteral("stop") << QStringLiteral("context:loudspeaker") << QStringLiteral("source:") + bytesOf(QStringLiteral("c"))
                     << QStringLiteral("rate:1") << QStringLiteral("resume");
        // The full list is compared, so a load of the removed note or of d would show up. With
        // autoplay off only the clear remains and nothing stays selected.
        QCOMPARE(m_player->calls, expected);
        QCOMPARE(playback().state().selectedId, autoplay ? std::optional<QString>(QStringLiteral("c")) : std::nullopt);
    }

    void failedLoadsLeaveNothingSelected_data()
    {
        // Either "deleted", which removes the file from disk, or the name of the player call that
        // is made to fail.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("shown");
        QTest::newRow("file deleted") << "deleted" << kMissing;
        QTest::newRow("hand-over fails") << "source" << kFailed;
        QTest::newRow("resume fails") << "resume" << kFailed;
    }
    void failedLoadsLeaveNothingSelected()
    {
        QFETCH(QString, fault);
        QFETCH(QString, shown);
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        open();
        if (fault == QLatin1String("deleted"))
            QVERIFY(QFile::remove(*a->voicePath()));
        else
            m_player->failing.insert(fault);
        await(playback().toggle(a));
        QCOMPARE(snack(), shown);
        // A note that failed to load must not stay selected, or the next tap would try to pause or
        // resume something the player does not have.
        QCOMPARE(playback().state().selectedId, std::nullopt);
        QVERIFY(!playback().state().loading);
        QVERIFY(!playback().bubbleFor(*a).loading);
    }

    // Switches the chat in the middle of a hand-over and then lets the hand-over finish.
    void aChatSwitchWhileLoadingPlaysNothing()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        open();
        m_player->hold(QStringLiteral("source"));
        const SharedFuture<void> load = Async::share(playback().toggle(a));
        drainEvents();
        QVERIFY(m_player->isHeld(QStringLiteral("source")));
        QVERIFY(playback().bubbleFor(*a).loading);
        // The session number goes up when the playback is reset, so work started under the old
        // number can tell that it is out of date.
        const int session = m_screen->voiceSession();

        ThreadScreenParams other;
        other.chatId = QStringLiteral("g2");
        // The screen is kept and only given another chat, so its playback object lives on and has
        // to drop the old load itself.
        m_screen->setParams(other);
        QCOMPARE(m_screen->voiceSession(), session + 1);
        QCOMPARE(playback().state().selectedId, std::nullopt);
        // Cleared just before the release, so what is in the list afterwards was asked for after
        // the switch.
        m_player->calls.clear();
        m_player->releaseHeld(QStringLiteral("source"));
        drainEvents();
        QVERIFY(load.isDone());
        // The stale hand-over gives way to the reset's close: nothing plays.
        QVERIFY(!m_player->calls.contains(QStringLiteral("resume")));
        QVERIFY(!m_player->calls.contains(QLatin1String("rate:1")));
        QVERIFY(m_player->source.isEmpty());
        QVERIFY(!playback().state().loading);
        // A load abandoned by a switch is not an error, so no message appears in the new chat.
        QCOMPARE(snack(), QString());
    }

    // Removing media concerns playback only when it hits the selected note; the session number
    // shows whether a reset took place.
    void removedMediaOfTheSelectedNoteEndsPlayback()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        const ChatMessagePtr b = voice(QStringLiteral("b"), 4000);
        open();
        await(playback().toggle(a));
        const int session = m_screen->voiceSession();

        // Another note's media going changes nothing.
        markRemoved(QStringLiteral("b"));
        drainEvents();
        QCOMPARE(m_screen->voiceSession(), session);
        QCOMPARE(playback().state().selectedId, std::optional<QString>(QStringLiteral("a")));

        m_player->calls.clear();
        markRemoved(QStringLiteral("a"));
        drainEvents();
        QCOMPARE(m_screen->voiceSession(), session + 1);
        QCOMPARE(playback().state().selectedId, std::nullopt);
        // Here the source is cleared before the stop, so the player lets go of the removed note's
        // bytes first.
        QCOMPARE(m_player->calls, (QStringList{QStringLiteral("clear"), QStringLiteral("stop")}));
        // A removed note neither plays nor seeks.
        const ChatMessagePtr removed = F::context().messageStore().getMessage(QStringLiteral("g1"), QStringLiteral("a"));
        // The pointer a still shows the note as it was before the removal, as messages are shared
        // and constant. The checks use a copy read again from the store.
        m_player->calls.clear();
        await(playback().toggle(removed));
        await(playback().seek(removed, 100));
        QVERIFY(m_player->calls.isEmpty());
    }

    // Destroys the screen while one note is loaded and another is being handed over.
    void removingTheScreenEndsItsVoiceWork()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 4000);
        const ChatMessagePtr b = voice(QStringLiteral("b"), 4000);
        open();
        await(playback().toggle(a));
        // A load under way when the screen goes.
        m_player->hold(QStringLiteral("source"));
        const SharedFuture<void> load = Async::share(playback().toggle(b));
        drainEvents();
        QVERIFY(m_player->isHeld(QStringLiteral("source")));
        // The player will be gone when its calls are checked, so they go to a journal that the
        // test and the player share.
        const auto journal = std::make_shared<QStringList>();
        m_player->journal = journal;
        QPointer<FakeVoiceAudioPlayer> player = m_player;

        m_frame->navigator->pop();
        // Makes the screen end at this point whatever the navigator does after a pop. If the pop
        // has already deleted it, the pointer is null and the delete does nothing.
        delete m_screen;
        drainEvents();
        QVERIFY(!player);
        QVERIFY(load.isDone());
        // Released; the held hand-over ended with the player and nothing
        // was asked of it afterwards.
        QCOMPARE(journal->value(0), QStringLiteral("release"));
        QVERIFY(!journal->contains(QStringLiteral("resume")));
        QVERIFY(!journal->contains(QLatin1String("rate:1")));
    }

    // A note may arrive without a length. Its bar must ignore taps until the player reports one,
    // because a place on the bar has no time to stand for.
    void aNoteWithoutALengthSeeksOnceThePlayerKnowsIt()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), std::nullopt);
        open();
        const QRect content(0, 0, 280, 70);
        const QFont font;
        VoiceBubble shown = playback().bubbleFor(*a);
        QCOMPARE(shown.durationMs, qint64(0));
        QCOMPARE(VoiceBubblePainter::timeText(shown), QStringLiteral("0:00 / 0:00"));
        // Taken once and used for both hits, so the same point is tested before and after the
        // length is known.
        const VoiceBubblePainter::Geometry g = VoiceBubblePainter::geometry(content, font, shown);
        QCOMPARE(VoiceBubblePainter::hit(content, font, shown, g.seek.center()).control, VoiceBubblePainter::Control::None);

        await(playback().toggle(a));
        emit m_player->durationChanged(7000);
        shown = playback().bubbleFor(*a);
        QCOMPARE(shown.durationMs, qint64(7000));
        const VoiceBubblePainter::Hit hit = VoiceBubblePainter::hit(content, font, shown, g.seek.center());
        QCOMPARE(hit.control, VoiceBubblePainter::Control::Seek);
        // The centre of the bar is half of 7000, thus 3500; the tolerance allows for whole pixels.
        QVERIFY(qAbs(hit.positionMs - 3500) < 200);
    }

    void theBubbleTakesTapsAndDrags()
    {
        const ChatMessagePtr a = voice(QStringLiteral("a"), 8000);
        open();
        m_player->calls.clear();
        MessageHistoryView &view = m_screen->historyView();
        // Worked out again on each call through the view's own delegate, so the points follow the
        // bubble as its state changes between taps.
        const auto geometry = [&] {
            const QModelIndex index = m_screen->historyModel().index(m_screen->historyModel().loadedRowOf(QStringLiteral("a")));
            QStyleOptionViewItem option;
            option.rect = view.visualRect(index);
            option.font = view.font();
            option.widget = &view;
            const QRect media = view.delegate()->layout(option, index).media;
            return VoiceBubblePainter::geometry(media, view.font(), view.delegate()->voiceBubble(index));
        };
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, geometry().play.center());
        drainEvents();
        QVERIFY(m_player->calls.contains(QStringLiteral("resume")));

        // A press on the waveform and a drag along it seek; no swipe starts.
        const VoiceBubblePainter::Geometry g = geometry();
        // The track spans the note's 8000 ms, so a quarter of its width stands for 2000 and three
        // quarters for 6000.
        const QPoint from(int(g.track.left() + g.track.width() / 4), g.track.center().y());
        const QPoint to(int(g.track.left() + g.track.width() * 3 / 4), g.track.center().y());
        m_player->calls.clear();
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
        // The event names no button as its cause but reports the left one as held, which is what
        // makes the move a drag.
        QMouseEvent move(QEvent::MouseMove, to, view.viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);
        drainEvents();
        // Press, move and release together give two seeks, one for each place; letting go at the
        // same spot adds none.
        QCOMPARE(m_player->calls.size(), 2);
        // Cutting five characters removes "seek:", so "seek:2000" becomes 2000. Another kind of
        // call would not parse, give 0 and fail the check.
        QVERIFY(qAbs(m_player->calls.at(0).mid(5).toLongLong() - 2000) < 200);
        QVERIFY(qAbs(m_player->calls.at(1).mid(5).toLongLong() - 6000) < 200);
        QCOMPARE(view.swipeShift(m_screen->historyModel().index(0)), 0.0);

        // The note is loaded by now, so a tap on the speed moves it one step from 1 to 1.5 and
        // reaches the player at once.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, geometry().speed.center());
        drainEvents();
        QCOMPARE(playback().state().speed, 1.5);
        QVERIFY(m_player->calls.contains(QStringLiteral("rate:1.5")));
    }

    void renderedBubbles()
    {
        // One note carries a waveform and the other none, so the picture shows both ways of
        // drawing a bubble.
        voice(QStringLiteral("a"), 65000, QStringLiteral("peer"), QList<double>{0.1, 0.4, 0.9, 0.6, 0.3, 0.8, 0.2, 0.5, 1.0, 0.4});
        const ChatMessagePtr b = voice(QStringLiteral("b"), 12000, QStringLiteral("me"));
        open();
        // Loads the note paused at its middle, 6000 of 12000. The signal that follows makes the
        // bubble show it as playing.
        await(playback().seek(b, 6000));
        emit m_player->playingChanged(true);
        drainEvents();
        const QString out = QDir::temp().filePath(QStringLiteral("oskel-voice-bubbles.png"));
        QVERIFY(m_frame->grab().save(out));
        qInfo("voice bubbles rendered to %s", qPrintable(out));
        const QModelIndex index = m_screen->historyModel().index(m_screen->historyModel().loadedRowOf(QStringLiteral("b")));
        QVERIFY(m_screen->historyView().delegate()->voiceBubble(index).playing);

        // While a note loads every voice bubble shows it, controls dimmed.
        const ChatMessagePtr a = F::context().messageStore().getMessage(QStringLiteral("g1"), QStringLiteral("a"));
        m_player->hold(QStringLiteral("source"));
        const SharedFuture<void> load = Async::share(playback().toggle(a));
        drainEvents();
        const QString loading = QDir::temp().filePath(QStringLiteral("oskel-voice-bubbles-loading.png"));
        QVERIFY(m_frame->grab().save(loading));
        qInfo("loading voice bubbles rendered to %s", qPrintable(loading));
        // The index still points at note b while a is the one being loaded, so this checks that
        // the state reaches the other bubbles.
        QVERIFY(m_screen->historyView().delegate()->voiceBubble(index).loading);
        m_player->releaseHeld(QStringLiteral("source"));
        drainEvents();
        QVERIFY(load.isDone());
    }

private:
    // Valid only after open(), and not after the screen is deleted, as the pointer is followed
    // unchecked.
    ThreadVoicePlayback &playback() const { return *m_screen->voicePlayback(); }
    QString snack() const { return m_frame->layer->snackBarText(); }

    // Each call is one second later than the last, counted from a fixed noon, so messages sort in
    // the order in which a test creates them.
    Timestamp at() { return Timestamp::fromMillis(QDateTime(QDate(2025, 3, 7), QTime(12, 0)).toMSecsSinceEpoch() + 1000 * ++m_serial); }

    // The stored bytes of note `id`, as the fake player records them.
    static QString bytesOf(const QString &id) { return QString::fromLatin1(noteBytes(id)); }
    // The content depends on the id: note a is "OggS" followed by sixteen times "a". A recorded
    // source therefore tells which note was handed over.
    static QByteArray noteBytes(const QString &id) { return QByteArray("OggS") + id.toLatin1().repeated(16); }

    // Stores the file first, then a message that points to it. The sender "me" takes the path of
    // an own message; other senders come in as received ones.
    ChatMessagePtr voice(const QString &id, std::optional<qint64> durationMs, const QString &sender = QStringLiteral("peer"),
                         std::optional<QList<double>> waveform = std::nullopt)
    {
        const std::optional<QString> file = await(VoiceNoteFixture::storage().storeBytes(noteBytes(id), id, QStringLiteral("audio/ogg")));
        // Stops the whole run, because QVERIFY returns without a value and so cannot be used in a
        // function that returns one.
        if (!file)
            qFatal("voice note not stored");
        MessageDraft draft;
        draft.type = QStringLiteral("voice");
        draft.voicePath = *file;
        draft.voiceMime = QStringLiteral("audio/ogg");
        draft.voiceDurationMs = durationMs;
        draft.voiceWaveform = waveform;
        MessageStore &store = F::context().messageStore();
        if (sender == QLatin1String("me")) {
            // Own messages are stamped with the clock: in order with the rest.
            m_fixture->clock.setNow(at());
            draft.id = id;
            return await(store.addMessage(QStringLiteral("g1"), QStringLiteral("local"),
                                          QStringLiteral("Voice message"), draft));
        }
        return await(store.addIncomingMessage(QStringLiteral("g1"), sender, QStringLiteral("Voice message"), at(), id, QString(), draft));
    }

    // Stored messages are constant, so the flag is set on a JSON copy which then replaces the
    // original under the same id. The note must already exist in g1.
    void markRemoved(const QString &id)
    {
        MessageStore &store = F::context().messageStore();
        Json json = store.getMessage(QStringLiteral("g1"), id)->toJson();
        json["localMediaRemoved"] = true;
        QVERIFY(await(store.replaceMessage(std::make_shared<const ChatMessage>(ChatMessage::fromJson(json)))));
    }

    void open()
    {
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return false; };
        services.voicePlayer = [this] {
            // The screen takes ownership of the player; the test keeps only a guarded pointer,
            // which turns null when the screen deletes it.
            auto player = std::make_unique<FakeVoiceAudioPlayer>();
            m_player = player.get();
            return player;
        };
        ThreadScreenParams params;
        params.chatId = QStringLiteral("g1");
        m_frame->navigator->push(Route{QStringLiteral("/thread/g1"), [services, params] { return new ThreadScreen(services, params); }});
        drainEvents();
        m_screen = m_frame->findChild<ThreadScreen *>();
        QVERIFY(m_screen && m_screen->voicePlayback());
        QVERIFY(m_player);
    }

    // These are optional so that init() and cleanup() decide when they live and in which order
    // they go.
    std::optional<ChatListFixture> m_fixture;
    std::optional<VoiceNoteFixture> m_voices;
    std::optional<UiTest::Frame> m_frame;
    NoProtection m_protection;
    QPointer<ThreadScreen> m_screen;
    QPointer<FakeVoiceAudioPlayer> m_player;
    // Seconds handed out by at() so far; set back in init(), so every test starts at the same
    // time.
    int m_serial = 0;
};

QTEST_MAIN(TstThreadVoicePlayback)
#include "tst_thread_voice_playback.moc"
