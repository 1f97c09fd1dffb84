/*
 * Drives a real ThreadScreen inside a test frame and checks how a voice note goes from the
 * microphone button to the message store. Nearly everything runs against FakeRecorder, which
 * writes a real file on disk whose size the test sets, while the fixture's clock supplies the
 * time. Each test first calls open(), which builds the screen and fills m_recorder, then
 * startRecording(), and after that moves time with tick() and clicks buttons or awaits the voice
 * recorder directly. Results are read from the composer's rows, the collected snack bar texts, the
 * store's messages and the recording's file. One test swaps in the real recorder with a synthetic
 * audio source.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/voice_note_fixture.h"

#include "core/async/completer.h"
#include "core/attachments/attachment_content_policy.h"
#include "core/errors.h"
#include "main/screen_factory.h"
#include "platform/audio_recorder.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_voice_recorder.h"
#include "state/message_store.h"
#include "state/security_store.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Finishes at once and touches no window, so opening a screen doesn't depend on what the platform
// offers for capture protection.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

// A recorder that writes what the test says: a file with an Opus
// signature at start, grown by hand, completed at stop (which the test may
// hold).
class FakeRecorder : public AudioRecorder
{
public:
    // These switches are read when the recorder is called, so a test sets them after open(), which
    // creates the recorder, and before the microphone is clicked.
    bool permission = true;
    QList<AudioEncoder> supported = {AudioEncoder::Opus, AudioEncoder::AmrNb, AudioEncoder::AacLc};
    // Checked before the supported list: an encoder in both lists throws instead of answering yes.
    QList<AudioEncoder> failingQuestions;
    bool failStart = false;
    // Every question in order, failed ones included. It is not cleared between recordings, so
    // counts add up over a test.
    QList<AudioEncoder> asked;
    // Empty until a start succeeds; the tests read it only after that.
    std::optional<AudioRecordConfig> config;
    QString path;
    // Set by a test before it asks for the stop, this holds stop() at its co_await until the test
    // completes it, which opens a window for a chat switch or a closing screen.
    std::optional<Completer<void>> stopGate;
    bool recording = false;
    int cancels = 0;

    // The header is 4 + 24 + 8 = 36 bytes and the rest is filled with 'a', so size 256 gives 220
    // bytes of filler. A size under 36 still gives the full header. The same size gives the same
    // bytes, which lets a test compare a stored note with a fresh call.
    static QByteArray opus(qint64 size)
    {
        QByteArray bytes = QByteArray("OggS") + QByteArray(24, '\0') + QByteArray("OpusHead");
        return bytes + QByteArray(qMax<qint64>(0, size - bytes.size()), 'a');
    }
    // The size is that of the whole file, not an amount to add: grow(4000) after the initial 256
    // bytes leaves 4000. It needs a path, so a recording must have started.
    void grow(qint64 size) const { VoiceNoteFixture::write(path, opus(size)); }

    QCoro::Task<bool> hasPermission() override { co_return permission; }
    QCoro::Task<bool> isEncoderSupported(AudioEncoder encoder) override
    {
        asked.append(encoder);
        if (failingQuestions.contains(encoder))
            throw StateError(QStringLiteral("no answer"));
        co_return supported.contains(encoder);
    }
    QCoro::Task<void> start(AudioRecordConfig c, QString p) override
    {
        // Thrown before anything is set, so a failed start leaves no path, config or file behind.
        // The caller meets the exception when it awaits the task.
        if (failStart)
            throw StateError(QStringLiteral("no device"));
        config = c;
        path = p;
        grow(256);
        recording = true;
        co_return;
    }
    QCoro::Task<std::optional<QString>> stop() override
    {
        // Released, as a real recorder would be, once its screen went.
        QPointer<FakeRecorder> self(this);
        if (stopGate)
            co_await stopGate->future();
        // While the stop was held, the screen may have been deleted and this object with it.
        // Members can be touched after the co_await only once the pointer, which lives in the
        // coroutine's own frame, shows the object is still there.
        if (!self)
            co_return std::nullopt;
        recording = false;
        co_return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }
    // Leaves the file where it is. Tests that then see the file disappear therefore prove that the
    // code using the recorder removed it.
    QCoro::Task<void> cancel() override
    {
        ++cancels;
        recording = false;
        co_return;
    }
    bool isRecording() const override { return recording; }
};

} // namespace

// QtTest runs init() before and cleanup() after each test function, and for a data-driven test
// around each of its rows, so no row sees another's messages, files or snack bars.
class TstThreadVoiceRecorder : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The fixtures come first because the context, the groups and later the screen's services
        // are reached through them.
        m_fixture.emplace();
        m_voice.emplace();
        // Sets the security store's lock state to unlocked before any screen is built.
        F::context().securityStore().lockedNotifier().setValue(false);
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        m_frame.emplace(QSize(480, 760));
        m_snacks.clear();
        // Connected before open(), so notices shown while the screen opens are counted too. Texts
        // are kept in order, and tests compare the whole list to show that nothing else was
        // announced.
        connect(m_frame->layer, &ModalLayer::snackBarShown, this, [this](const QString &text) { m_snacks.append(text); });
        // The previous test's recorder went with its screen, so the old pointer must not be
        // carried over.
        m_recorder = nullptr;
        m_realRecorder = false;
    }
    void cleanup()
    {
        // The screen goes before the frame that is its parent and before the fixtures its services
        // come from. Events are drained in between, so work still queued runs while those exist.
        // If a test has already deleted the screen, the QPointer is null and the delete does
        // nothing.
        delete m_screen;
        drainEvents();
        m_frame.reset();
        m_voice.reset();
        m_fixture.reset();
    }

    // The first format the recorder supports, asked in order each time; a
    // question that fails counts as no; the last needs no question.
    void formatProbing_data()
    {
        QTest::addColumn<QList<AudioEncoder>>("supported");
        QTest::addColumn<QList<AudioEncoder>>("failing");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<int>("bitRate");
        QTest::addColumn<int>("sampleRate");
        // How many encoders are asked about before one is chosen. With no Opus, Opus says no and
        // AMR says yes, which makes 2; with AAC alone both say no and AAC is taken unasked, which
        // is again 2.
        QTest::addColumn<int>("questions");
        using E = AudioEncoder;
        QTest::newRow("all") << QList<E>{E::Opus, E::AmrNb, E::AacLc} << QList<E>{} << "audio/opus" << 16000 << 16000 << 1;
        QTest::newRow("no opus") << QList<E>{E::AmrNb, E::AacLc} << QList<E>{} << "audio/3gpp" << 12200 << 8000 << 2;
        // Opus is listed as supported as well, so this row passes only if the failed question, and
        // not the list, decides.
        QTest::newRow("opus question fails") << QList<E>{E::Opus, E::AmrNb} << QList<E>{E::Opus} << "audio/3gpp" << 12200
                                             << 8000 << 2;
        QTest::newRow("only aac") << QList<E>{E::AacLc} << QList<E>{} << "audio/mp4" << 32000 << 16000 << 2;
        // Nothing is supported here, yet AAC is still chosen, because the last format is used
        // without asking.
        QTest::newRow("amr question fails") << QList<E>{} << QList<E>{E::AmrNb} << "audio/mp4" << 32000 << 16000 << 2;
    }
    void formatProbing()
    {
        QFETCH(QList<AudioEncoder>, supported);
        QFETCH(QList<AudioEncoder>, failing);
        QFETCH(QString, mime);
        QFETCH(int, bitRate);
        QFETCH(int, sampleRate);
        QFETCH(int, questions);
        open(QStringLiteral("g1"));
        m_recorder->supported = supported;
        m_recorder->failingQuestions = failing;
        startRecording();
        QVERIFY(voice().isRecording());
        QCOMPARE(voice().recordingMime(), mime);
        // Bit rate and sample rate must change with the format: a choice of AMR that kept the Opus
        // rates would fail here.
        QCOMPARE(m_recorder->config->bitRate, bitRate);
        QCOMPARE(m_recorder->config->sampleRate, sampleRate);
        QCOMPARE(m_recorder->config->channels, 1);
        QVERIFY(m_recorder->config->autoGain && m_recorder->config->echoCancel && m_recorder->config->noiseSuppress);
        QCOMPARE(m_recorder->asked.size(), questions);
        // The recording is written where the store expects it.
        QCOMPARE(m_recorder->path, voice().recordingPath());
        QCOMPARE(await(VoiceNoteFixture::storage().pathForId(voice().recordingId(), mime)), m_recorder->path);
        // The next recording asks again.
        await(voice().cancelRecording());
        startRecording();
        // The list still holds the first round, so a repeat of 2 questions gives 4. A remembered
        // answer would leave it at 2.
        QCOMPARE(m_recorder->asked.size(), 2 * questions);
    }

    // A refused permission or a recorder that does not start leaves the
    // composer as it was, with the snack bar saying so.
    void startRefusals_data()
    {
        QTest::addColumn<bool>("permission");
        QTest::addColumn<QString>("snack");
        QTest::newRow("permission") << false << ThreadVoiceRecorder::kPermissionDenied;
        QTest::newRow("start fails") << true << ThreadVoiceRecorder::kRecordingFailed;
    }
    void startRefusals()
    {
        QFETCH(bool, permission);
        QFETCH(QString, snack);
        open(QStringLiteral("g1"));
        m_recorder->permission = permission;
        // Set in both rows on purpose. In the permission row the start would fail too, so seeing
        // only the permission text shows that the refusal ends the attempt before start() is
        // reached.
        m_recorder->failStart = true;
        composer().voiceButton()->click();
        drainEvents();
        QVERIFY(!voice().isRecording());
        QVERIFY(!voice().isBusy());
        // An empty path shows that no half-begun recording is left to be stopped or deleted later.
        QVERIFY(voice().recordingPath().isEmpty());
        QCOMPARE(m_snacks, QStringList{snack});
        QVERIFY(row("composer-row")->isVisible());
        QVERIFY(!row("composer-recording")->isVisible());
    }

    // Recording: the row counts the seconds; the levels become the note's
    // waveform; stop-and-send stores the note under the recording's id as a
    // voice message with its reply, and queues it.
    void stopAndSendStoresTheVoiceMessage()
    {
        const ChatMessagePtr quoted =
            await(F::context().messageStore().addMessage(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("Say it")));
        open(QStringLiteral("g1"));
        composer().startReplyDraft(quoted);
        startRecording();
        QVERIFY(row("composer-recording")->isVisible());
        QVERIFY(!row("composer-row")->isVisible());
        QCOMPARE(label("composer-recording-text"), QStringLiteral("Recording 0:00"));
        // The three levels span the scale: -60 becomes 0.0, -30 becomes 0.5 and 0 becomes 1.0, as
        // the waveform check below expects.
        for (const double level : {-60.0, -30.0, 0.0})
            Q_EMIT m_recorder->amplitude(level);
        tick(3);
        QCOMPARE(voice().elapsedSeconds(), 3);
        QCOMPARE(label("composer-recording-text"), QStringLiteral("Recording 0:03"));
        // Read while recording, to be compared with the stored message's id once the recording is
        // over.
        const QString id = voice().recordingId();
        // Less than a full second, so the counter stays at 3 while the note's length becomes 3 x
        // 1000 + 400 = 3400 ms. The duration thus has to come from the clock and not from the
        // counted seconds.
        m_fixture->clock.advance(400);
        m_recorder->grow(4000);

        button("composer-recording-send")->click();
        QTRY_VERIFY(!voice().isBusy());
        QVERIFY(!voice().isRecording());
        const QList<ChatMessagePtr> sent = voiceMessages(QStringLiteral("g1"));
        QCOMPARE(sent.size(), 1);
        const ChatMessagePtr message = sent.first();
        QCOMPARE(message->id(), id);
        QCOMPARE(message->body(), QStringLiteral("Voice message"));
        QCOMPARE(message->voiceMime(), std::optional<QString>(QStringLiteral("audio/opus")));
        QCOMPARE(message->voiceDurationMs(), std::optional<qint64>(3400));
        QCOMPARE(message->voiceWaveform(), std::optional(QList<double>{0.0, 0.5, 1.0}));
        QVERIFY(message->replyTo());
        QCOMPARE(message->replyTo()->messageId(), quoted->id());
        // Sending uses up the reply draft; otherwise the next message would quote the same one.
        QVERIFY(!composer().replyTarget());
        // The note is sealed in the store; the recording is gone.
        QVERIFY(message->voicePath());
        QVERIFY(!QFileInfo::exists(m_recorder->path));
        // Reading needs the message id and the type as well as the path. Getting back the 4000
        // bytes shows the note was stored under this id and type, unaltered.
        QCOMPARE(await(VoiceNoteFixture::storage().readBytes(*message->voicePath(), id, QStringLiteral("audio/opus"))),
                 FakeRecorder::opus(4000));
        QVERIFY(row("composer-row")->isVisible());
        QVERIFY(m_snacks.isEmpty());
    }

    // At 555,008 bytes the recording stops by itself into a draft; the
    // snack bar's "Send" and the row's "Send" queue it.
    void sizeLimitStopLeavesADraftThatSends_data()
    {
        QTest::addColumn<bool>("fromSnackBar");
        QTest::newRow("row") << false;
        QTest::newRow("snack bar") << true;
    }
    void sizeLimitStopLeavesADraftThatSends()
    {
        QFETCH(bool, fromSnackBar);
        open(QStringLiteral("g1"));
        startRecording();
        Q_EMIT m_recorder->amplitude(-30);
        const QString id = voice().recordingId();
        // One byte under the limit, a tick must let the recording go on; at exactly the limit, the
        // next tick must end it. The two ticks also make the draft's length 2000 ms, shown as
        // 0:02.
        m_recorder->grow(ThreadVoiceRecorder::kSizeWatchBytes - 1);
        tick(1);
        QVERIFY(voice().isRecording());
        m_recorder->grow(ThreadVoiceRecorder::kSizeWatchBytes);
        tick(1);
        QTRY_VERIFY(!voice().isRecording());
        QTRY_VERIFY(!voice().isBusy());
        QVERIFY(voice().sizeLimitStopped() || !voice().isRecording());
        QVERIFY(voice().pendingDraft());
        QCOMPARE(voice().pendingDraft()->id, id);
        QCOMPARE(voice().pendingDraft()->durationMs, std::optional<qint64>(2000));
        QCOMPARE(voice().pendingDraft()->waveform, std::optional(QList<double>{0.5}));
        QCOMPARE(m_snacks, QStringList{ThreadVoiceRecorder::kMaxLengthReached});
        QVERIFY(row("composer-voice-draft")->isVisible());
        QVERIFY(!row("composer-row")->isVisible());
        QCOMPARE(label("composer-voice-draft-text"), QStringLiteral("Voice note ready \u2022 0:02"));
        // No new recording while the draft waits.
        await(voice().startRecording());
        QVERIFY(!voice().isRecording());
        QVERIFY(voiceMessages(QStringLiteral("g1")).isEmpty());

        if (fromSnackBar) {
            // The draft row has a "Send" of its own, so that row is excluded to make sure the
            // snack bar's button is the one clicked.
            QAbstractButton *action = findByText(&*m_frame, QStringLiteral("Send"), row("composer-voice-draft"));
            QVERIFY(action);
            action->click();
        } else {
            button("composer-voice-draft-send")->click();
        }
        QTRY_COMPARE(voiceMessages(QStringLiteral("g1")).size(), 1);
        // The message can be in the store before the send has finished, so the draft and the rows
        // are checked only after this second wait.
        QTRY_VERIFY(!voice().isBusy());
        QCOMPARE(voiceMessages(QStringLiteral("g1")).first()->id(), id);
        QCOMPARE(voiceMessages(QStringLiteral("g1")).first()->voiceDurationMs(), std::optional<qint64>(2000));
        QVERIFY(!voice().pendingDraft());
        QVERIFY(row("composer-row")->isVisible());
    }

    // Larger than a note may be at stop-and-send: kept as a draft, which
    // will not send and is discarded with its file.
    void oversizedNoteIsKeptAsADraftAndDiscarded()
    {
        open(QStringLiteral("g1"));
        startRecording();
        const QString path = voice().recordingPath();
        // One byte over is the smallest size that must be refused. No time is moved on between
        // growing the file and stopping, so the stop comes from stopAndSend().
        m_recorder->grow(ThreadVoiceRecorder::kMaxVoiceBytes + 1);
        await(voice().stopAndSend());
        QVERIFY(voice().pendingDraft());
        QCOMPARE(m_snacks, QStringList{ThreadVoiceRecorder::kExceededSizeLimit});
        await(voice().sendPendingDraft());
        // The list already holds the notice from the stop, so only the newest entry is compared.
        // The refused send must leave the draft in place.
        QCOMPARE(m_snacks.last(), ThreadVoiceRecorder::kExceedsSizeLimitNotQueued);
        QVERIFY(voice().pendingDraft());
        QVERIFY(voiceMessages(QStringLiteral("g1")).isEmpty());

        button("composer-discard-voice")->click();
        // The draft must be gone as soon as the click returns, while its file is deleted
        // asynchronously and has to be waited for.
        QVERIFY(!voice().pendingDraft());
        QTRY_VERIFY(!QFileInfo::exists(path));
        QVERIFY(row("composer-row")->isVisible());
    }

    // A draft whose file went is dropped by its send.
    void draftWithoutItsFileIsDropped()
    {
        open(QStringLiteral("g1"));
        startRecording();
        m_recorder->grow(ThreadVoiceRecorder::kSizeWatchBytes);
        // Calls the stop itself, without waiting for a tick to notice the file's size.
        await(voice().stopDueToSizeLimit());
        QVERIFY(voice().pendingDraft());
        // Checking the result proves that the file was there, so the draft is dropped because of
        // this removal.
        QVERIFY(QFile::remove(voice().pendingDraft()->path));
        await(voice().sendPendingDraft());
        QVERIFY(!voice().pendingDraft());
        QVERIFY(voiceMessages(QStringLiteral("g1")).isEmpty());
    }

    // Another chat while recording, or while a stop waits for the recorder:
    // the recording's file goes, nothing is sent in either chat, and the new
    // chat's composer is the plain one. A draft is discarded the same way.
    void chatSwitchAbandonsVoiceWork_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("recording") << QStringLiteral("recording");
        QTest::newRow("stopping") << QStringLiteral("stopping");
        QTest::newRow("draft") << QStringLiteral("draft");
    }
    void chatSwitchAbandonsVoiceWork()
    {
        QFETCH(QString, when);
        open(QStringLiteral("g1"));
        startRecording();
        // Kept now, since the switch clears the recording that the path belongs to.
        const QString path = voice().recordingPath();
        m_recorder->grow(4000);
        if (when == QLatin1String("stopping")) {
            // The gate has to exist before the click, as stop() looks for it only once, on entry.
            // Draining then lets the stop reach the gate, and isBusy() confirms it is held there.
            m_recorder->stopGate.emplace();
            button("composer-recording-send")->click();
            drainEvents();
            QVERIFY(voice().isBusy());
        } else if (when == QLatin1String("draft")) {
            await(voice().stopDueToSizeLimit());
            QVERIFY(voice().pendingDraft());
        }
        const int session = m_screen->voiceSession();
        m_screen->setParams(params(QStringLiteral("g2")));
        // The session number must change with the chat; it is how a stop begun in the old chat can
        // be told from work in the new one.
        QVERIFY(m_screen->voiceSession() != session);
        // Opened only after the switch, so the held stop resumes with the other chat on screen.
        // The recorder is still used here, so the test relies on the screen keeping it across
        // setParams().
        if (m_recorder->stopGate)
            m_recorder->stopGate->complete();
        QTRY_VERIFY(!voice().isBusy());
        QTRY_VERIFY(!QFileInfo::exists(path));
        QVERIFY(!voice().isRecording());
        QVERIFY(!voice().pendingDraft());
        QVERIFY(voiceMessages(QStringLiteral("g1")).isEmpty());
        QVERIFY(voiceMessages(QStringLiteral("g2")).isEmpty());
        QVERIFY(row("composer-row")->isVisible());
        // Only the draft's own notice was ever shown.
        QCOMPARE(m_snacks, when == QLatin1String("draft") ? QStringList{ThreadVoiceRecorder::kMaxLengthReached} : QStringList{});
    }

    // From the keyboard alone: the microphone starts, focus lands on "Send",
    // which sends, and comes back to the field.
    void keyboardCarriesThroughTheRows()
    {
        open(QStringLiteral("g1"));
        // QApplication::focusWidget() gives null unless a window of the application is active, so
        // the focus checks need this wait.
        m_frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&*m_frame));
        QAbstractButton *microphone = composer().voiceButton();
        microphone->setFocus(Qt::TabFocusReason);
        QTest::keyClick(microphone, Qt::Key_Space);
        QTRY_VERIFY(voice().isRecording());
        QTRY_VERIFY(!voice().isBusy());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button("composer-recording-send")));
        m_recorder->grow(4000);
        // Sent to whatever has the focus rather than to a named button, so the flow breaks if
        // focus landed elsewhere.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_COMPARE(voiceMessages(QStringLiteral("g1")).size(), 1);
        QTRY_VERIFY(!voice().isBusy());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(composer().textField()));
    }

    // The screen goes while recording: the recorder is cancelled and
    // nothing is sent, also by a stop that was waiting for it.
    void closingTheScreenAbandonsTheRecording()
    {
        open(QStringLiteral("g1"));
        startRecording();
        m_recorder->grow(4000);
        m_recorder->stopGate.emplace();
        button("composer-recording-send")->click();
        drainEvents();
        QVERIFY(voice().isBusy());
        // The recorder owns the gate and goes with the screen, so a copy is taken first.
        // Completing the copy resumes the stop after its recorder is gone, which is the case the
        // guard in stop() covers.
        Completer<void> gate = *m_recorder->stopGate;
        delete m_screen;
        gate.complete();
        drainEvents(10);
        // From here on only the store can be asked: voice(), composer() and the row helpers all go
        // through the deleted screen.
        QVERIFY(voiceMessages(QStringLiteral("g1")).isEmpty());
    }

    // "Cancel recording" throws the recording away.
    void cancelDeletesTheRecording()
    {
        open(QStringLiteral("g1"));
        startRecording();
        const QString path = voice().recordingPath();
        QVERIFY(QFileInfo::exists(path));
        button("composer-cancel-recording")->click();
        QTRY_VERIFY(!QFileInfo::exists(path));
        QVERIFY(!voice().isRecording());
        QVERIFY(!voice().isBusy());
        // Exactly one cancel shows that the button reached the recorder and did so once.
        QCOMPARE(m_recorder->cancels, 1);
        QVERIFY(row("composer-row")->isVisible());
    }

    // A real recording from the test source, through the screen: the note
    // stored and queued is Opus in Ogg, as its type says, with a waveform.
    void realRecordingIsSentAsItsType()
    {
        // A GStreamer source description: a live sine tone in place of a microphone. It is set
        // before the screen and its recorder are made.
        qputenv("OSKEL_TEST_AUDIO_SOURCE", "audiotestsrc is-live=true wave=sine volume=0.3");
        // Read by open(), so it must be set first. m_recorder stays null in this test, and nothing
        // here may use it.
        m_realRecorder = true;
        open(QStringLiteral("g1"));
        startRecording();
        QVERIFY(voice().isRecording());
        QCOMPARE(voice().recordingMime(), QStringLiteral("audio/opus"));
        // Real time and not the fixture's clock, because the recorder has to capture actual sound.
        // It must be long enough for the three or more levels expected below.
        QTest::qWait(800);
        button("composer-recording-send")->click();
        QTRY_COMPARE_WITH_TIMEOUT(voiceMessages(QStringLiteral("g1")).size(), 1, 10000);
        QTRY_VERIFY(!voice().isBusy());
        qunsetenv("OSKEL_TEST_AUDIO_SOURCE");
        const ChatMessagePtr message = voiceMessages(QStringLiteral("g1")).first();
        QVERIFY(message->voiceWaveform());
        QVERIFY(message->voiceWaveform()->size() >= 3);
        const QByteArray bytes = await(VoiceNoteFixture::storage().readBytes(*message->voicePath(), message->id(),
                                                                              QStringLiteral("audio/opus")));
        // Detects the type from the stored bytes themselves, so a wrong type label on the message
        // could not hide another format.
        QCOMPARE(AttachmentContentPolicy::detectVoiceType(bytes), std::optional<QString>(QStringLiteral("audio/opus")));
    }

    // The recorder's rows as they look: recording, and a draft ready.
    void recorderRowsRender_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("recording") << QStringLiteral("recording");
        QTest::newRow("draft") << QStringLiteral("draft");
    }
    void recorderRowsRender()
    {
        QFETCH(QString, mode);
        open(QStringLiteral("g1"));
        startRecording();
        // Past one minute, so the label has to carry over: 75 seconds is shown as 1:15.
        tick(75);
        if (mode == QLatin1String("draft")) {
            m_recorder->grow(ThreadVoiceRecorder::kSizeWatchBytes);
            await(voice().stopDueToSizeLimit());
            // Takes the length notice away so that it isn't in the picture of the draft row.
            m_frame->layer->hideSnackBar();
        }
        drainEvents(10);
        const QString dir =
            qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("thread_voice_render")));
        QVERIFY(QDir().mkpath(dir));
        // Writes voice-recording.png or voice-draft.png to be looked at. The test compares no
        // pixels; besides the save succeeding, only the label's text is checked.
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(QStringLiteral("voice-%1.png").arg(mode))));
        const QString expected = mode == QLatin1String("draft") ? QStringLiteral("Voice note ready \u2022 1:15")
                                                                 : QStringLiteral("Recording 1:15");
        QCOMPARE(label(mode == QLatin1String("draft") ? "composer-voice-draft-text" : "composer-recording-text"), expected);
    }

private:
    // These helpers go through m_screen without a check, so they are valid only between open() and
    // the screen's deletion.
    ThreadComposer &composer() const { return m_screen->composer(); }
    ThreadVoiceRecorder &voice() const { return m_screen->voiceRecorder(); }
    // Looks up by object name in the whole screen and gives null when there is no such widget, so
    // renaming a row in the composer breaks these tests.
    QWidget *row(const char *name) const { return m_screen->findChild<QWidget *>(QString::fromLatin1(name)); }
    QAbstractButton *button(const char *name) const
    {
        return m_screen->findChild<QAbstractButton *>(QString::fromLatin1(name));
    }
    QString label(const char *name) const { return m_screen->findChild<QLabel *>(QString::fromLatin1(name))->text(); }

    static ThreadScreenParams params(const QString &chatId)
    {
        ThreadScreenParams p;
        p.chatId = chatId;
        return p;
    }
    // Takes the application's own services and replaces only what a test must control: capture
    // protection, the helper's configured state and, unless the real one is wanted, the recorder.
    void open(const QString &chatId)
    {
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return true; };
        if (!m_realRecorder) {
            services.makeAudioRecorder = [this] {
                auto recorder = std::make_unique<FakeRecorder>();
                // Only observed: ownership passes to the caller with the returned pointer, so this
                // one is good no longer than that owner keeps the recorder.
                m_recorder = recorder.get();
                return recorder;
            };
        }
        m_screen = new ThreadScreen(services, params(chatId), &*m_frame);
        m_screen->setGeometry(m_frame->rect());
        m_screen->show();
        // The screen was added to the frame after the layer and would cover it, so the layer is
        // raised to keep snack bars visible and clickable.
        m_frame->layer->raise();
        drainEvents(10);
    }
    void startRecording()
    {
        composer().voiceButton()->click();
        // Waits for the start to finish, not for it to succeed; a test that needs a running
        // recording checks isRecording() itself. The wait relies on the click having marked the
        // recorder busy, or finished, before it returns.
        QTRY_VERIFY(!voice().isBusy());
    }
    // Seconds of recording go by.
    void tick(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            m_fixture->clock.advance(1000);
            drainEvents();
        }
    }
    static QList<ChatMessagePtr> voiceMessages(const QString &chatId)
    {
        QList<ChatMessagePtr> all = F::context().messageStore().getMessagesForChat(chatId);
        // Leaves out ordinary texts such as the quoted one, so a test can count voice notes alone.
        // The list is a local copy and the store is not changed.
        all.removeIf([](const ChatMessagePtr &m) { return m->type() != QLatin1String("voice"); });
        return all;
    }
    static QAbstractButton *findByText(QWidget *root, const QString &text, QWidget *outside)
    {
        for (auto *button : root->findChildren<QAbstractButton *>()) {
            // Skips hidden buttons and those anywhere inside the given widget; the first match
            // wins, and null means there is none.
            if (button->text() == text && button->isVisible() && !outside->isAncestorOf(button))
                return button;
        }
        return nullptr;
    }

    // Optional so that init() can build each one afresh and cleanup() can end them in a fixed
    // order.
    std::optional<ChatListFixture> m_fixture;
    std::optional<VoiceNoteFixture> m_voice;
    std::optional<UiTest::Frame> m_frame;
    // The services hold a plain pointer to this, so it belongs to the test object, which outlives
    // every screen.
    QuietProtection m_protection;
    QPointer<ThreadScreen> m_screen;
    // Not owned. Null until open() has made a fake recorder, and it must not be used after the
    // screen is gone.
    FakeRecorder *m_recorder = nullptr;
    bool m_realRecorder = false;
    QStringList m_snacks;
};

// Supplies main() with a QApplication, which the widgets need. The .moc include has to follow the
// class, because a Q_OBJECT class defined in a .cpp gets its generated code that way.
QTEST_MAIN(TstThreadVoiceRecorder)
#include "tst_thread_voice_recorder.moc"
