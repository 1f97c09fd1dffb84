/*
 * Drives one audio player for a conversation's voice notes and keeps the state their bubbles draw
 * from. Taps in the history arrive through attach as tasks; toggle pauses or resumes the loaded
 * note, or goes on to select, which lets one load run at a time. Once configure has connected
 * them, the player's signals write position, duration and playing into the state, and changed
 * repaints the view. Loads, seeks and speed changes note the voice session before they wait and
 * compare it afterwards, since a chat change or removed media bumps that number.
 */
#include "screens/conversation/thread_voice_playback.h"

#include "core/async/task_scope.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "screens/conversation/message_history_delegate.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen.h"
#include "state/message_store.h"
#include "state/voice_note_storage.h"
#include "state/voice_notes_store.h"
#include "widgets/media_voice_audio_player.h"
#include "widgets/voice_note_player.h"

#include <QFileInfo>

namespace {

const QString kFileMissing = QStringLiteral("Voice note file is missing");
const QString kPlaybackError = QStringLiteral("Voice playback could not be updated.");

// Closes the source without waiting; a failure there changes nothing (the
// player wipes its copy when it goes).
QCoro::Task<void> closeQuietly(VoicePlaybackSource *source)
{
    // The call runs before the first suspension; afterwards only the
    // source's shared steps are touched.
    QCoro::Task<void> closing = source->close();
    try {
        co_await std::move(closing);
    } catch (...) {
    }
}

// Exact comparison is sound here because 1.0, 1.5 and 2.0 have exact binary forms; a value such as
// 1.25 is refused.
bool isPlaybackSpeed(double speed)
{
    return speed == 1.0 || speed == 1.5 || speed == 2.0;
}

} // namespace

ThreadVoicePlayback::ThreadVoicePlayback(ThreadScreen &screen, MessageStore &messages, VoiceNoteStorage &storage,
                                         VoiceNotesStore &preferences, const PlayerFactory &player)
    : QObject(&screen)
    , m_screen(screen)
    , m_messages(messages)
    , m_storage(storage)
    , m_preferences(preferences)
    , m_player(player ? player() : std::make_unique<MediaVoiceAudioPlayer>())
{
}

ThreadVoicePlayback::~ThreadVoicePlayback()
{
    // The bubbles show notes at rest from now on.
    if (m_view)
        m_view->delegate()->setVoiceBubble({});
    // Members are destroyed before the QObject base drops its connections, and m_state goes before
    // m_player. Cut here, the player's signals cannot reach state that is already gone.
    for (const QMetaObject::Connection &connection : std::as_const(m_subscriptions))
        disconnect(connection);
}

void ThreadVoicePlayback::attach(MessageHistoryView &view)
{
    // Held as a QPointer, since the view may go first; the destructor then has no delegate to
    // reset.
    m_view = &view;
    // The callback captures this, which is why the destructor replaces it with an empty one.
    view.delegate()->setVoiceBubble([this](const ChatMessage &message) { return bubbleFor(message); });
    // The empty qOverload picks the update without arguments, so each change repaints the whole
    // viewport.
    connect(this, &ThreadVoicePlayback::changed, view.viewport(), qOverload<>(&QWidget::update));
    MessageHistoryModel *model = &view.historyModel();
    // The note of a row in view, its work started in the screen's scope.
    const auto onNote = [this, model](const QString &id, auto work) {
        // A tap names its note by id only. If the row is no longer loaded, the index is negative
        // and the tap does nothing.
        const int row = model->loadedRowOf(id);
        if (ChatMessagePtr message = row < 0 ? nullptr : model->messageAt(row))
            m_screen.taskScope().start(work(std::move(message)), QStringLiteral("voice note"));
    };
    connect(&view, &MessageHistoryView::voiceToggleTapped, this, [this, onNote](const QString &id) {
        onNote(id, [this](ChatMessagePtr message) { return toggle(std::move(message)); });
    });
    connect(&view, &MessageHistoryView::voiceSeekRequested, this, [this, onNote](const QString &id, qint64 positionMs) {
        onNote(id, [this, positionMs](ChatMessagePtr message) { return seek(std::move(message), positionMs); });
    });
    connect(&view, &MessageHistoryView::voiceSpeedTapped, this, [this, onNote](const QString &id) {
        // The note itself is not used, as the speed is shared by all notes; the tap still needs
        // its row to be loaded.
        onNote(id, [this](ChatMessagePtr) { return changeSpeed(VoiceNotePlayer::nextSpeed(VoiceNotePlayer::shownSpeed(m_state.speed))); });
    });
}

bool ThreadVoicePlayback::sessionMatches(const QString &chatId, int session) const
{
    // The screen keeps the session number and the voice recorder compares against the same one, so
    // a bump made here is also seen by recording work that waits.
    return m_screen.voiceSessionMatches(chatId, session);
}

VoiceBubble ThreadVoicePlayback::bubbleFor(const ChatMessage &message) const
{
    // selectedId holds a trimmed id, so the message's id is trimmed before comparing. Loading,
    // speakerphone and speed go to every bubble; playing and position only to the selected one.
    const bool selected = m_state.selectedId && *m_state.selectedId == message.id().trimmed();
    VoiceBubble bubble;
    bubble.playing = selected && m_state.playing;
    bubble.loading = m_state.loading;
    bubble.speakerphone = m_state.speakerphone;
    // The player's length wins once it is known: a note stored as 4000 ms that the player reports
    // as 4120 shows 4120 while selected and 4000 otherwise. With neither, it is 0.
    bubble.durationMs = selected && m_state.durationMs > 0 ? m_state.durationMs : message.voiceDurationMs().value_or(0);
    bubble.positionMs = selected ? m_state.positionMs : 0;
    bubble.speed = m_state.speed;
    bubble.samples = message.voiceWaveform();
    return bubble;
}

void ThreadVoicePlayback::setLoading(bool loading)
{
    m_state.loading = loading;
    emit changed();
}

void ThreadVoicePlayback::showPlaybackError()
{
    if (!m_screen.isRemoving())
        m_screen.showSnack(kPlaybackError, kSnackMs);
}

VoiceAudioPlayer::AudioContext ThreadVoicePlayback::voiceOutputContext(bool speaker)
{
    VoiceAudioPlayer::AudioContext context;
    // Only the route and the speakerphone flag depend on the argument; the other settings are the
    // same for both outputs.
    context.route = speaker ? VoiceAudioPlayer::Route::Loudspeaker : VoiceAudioPlayer::Route::Earpiece;
    context.gainFocus = true;
    context.playInSilentMode = true;
    context.stayAwake = false;
    context.speakerphone = speaker;
    context.communicationMode = true;
    context.speechContent = true;
    context.voiceCommunicationUsage = true;
    return context;
}

QCoro::Task<void> ThreadVoicePlayback::setVoiceOutput(bool speaker)
{
    co_await m_player->setAudioContext(voiceOutputContext(speaker));
}

QCoro::Task<void> ThreadVoicePlayback::configure()
{
    const QPointer<ThreadVoicePlayback> self(this);
    // The player is owned by this object and may go during any wait, so both pointers are tested
    // again before the next step.
    const QPointer<VoiceAudioPlayer> player(m_player.get());
    try {
        co_await player->setVolume(1.0);
        if (player)
            co_await player->setReleaseMode(VoiceAudioPlayer::ReleaseMode::Stop);
        // The earpiece context holds only until a note is loaded; load sets the context again from
        // the state's speakerphone flag.
        if (player)
            co_await player->setAudioContext(voiceOutputContext(false));
    } catch (...) {
        // The rest of the set-up is skipped; the player plays as it is.
    }
    if (!self || !player || m_screen.isRemoving())
        co_return;
    // Dropping earlier connections first keeps a repeated call from handling each signal twice.
    for (const QMetaObject::Connection &connection : std::as_const(m_subscriptions))
        disconnect(connection);
    m_subscriptions = {
        connect(player, &VoiceAudioPlayer::completed, this, &ThreadVoicePlayback::handleComplete),
        connect(player, &VoiceAudioPlayer::playingChanged, this,
                [this](bool playing) {
                    // exchange stores the new value and returns the old one, so a repeated report
                    // causes no repaint.
                    if (std::exchange(m_state.playing, playing) != playing)
                        emit changed();
                }),
        connect(player, &VoiceAudioPlayer::positionChanged, this,
                [this](qint64 position) {
                    // While a seek runs, the position already shows its target; a report from
                    // before the jump would pull it back. Without a selected note, late reports
                    // are dropped.
                    if (!m_state.selectedId || m_state.seekRunning)
                        return;
                    m_state.positionMs = position;
                    emit changed();
                }),
        connect(player, &VoiceAudioPlayer::durationChanged, this,
                [this](qint64 duration) {
                    if (!m_state.selectedId)
                        return;
                    m_state.durationMs = duration;
                    emit changed();
                }),
    };
}

QCoro::Task<void> ThreadVoicePlayback::toggle(ChatMessagePtr message)
{
    if (!message || !message->isVoiceNote() || m_state.loading || m_screen.localMediaRemoved(*message))
        co_return;
    // For the note already in the player only pause or resume is asked, with no new load. The
    // playing flag is not set here; it follows from the player's playingChanged signal.
    if (m_state.selectedId && *m_state.selectedId == message->id().trimmed()) {
        const QPointer<ThreadVoicePlayback> self(this);
        try {
            if (m_state.playing)
                co_await m_player->pause();
            else
                co_await m_player->resume();
        } catch (...) {
            if (self)
                showPlaybackError();
        }
        co_return;
    }
    co_await select(std::move(message), true, 0);
}

QCoro::Task<void> ThreadVoicePlayback::select(ChatMessagePtr message, bool autoplay, qint64 positionMs)
{
    // A request made during another load is dropped, not queued.
    if (m_state.loading || !message || !message->isVoiceNote() || m_screen.localMediaRemoved(*message))
        co_return;
    const QString chatId = m_screen.params().chatId;
    // The note must belong to the open chat and have both an id and a stored path; otherwise
    // nothing is loaded and no message is shown.
    if (message->chatId() != chatId || message->id().trimmed().isEmpty() || message->voicePath().value_or(QString()).trimmed().isEmpty())
        co_return;
    // Taken before the first wait, so that everything after it can tell whether the user has moved
    // on.
    const int session = m_screen.voiceSession();
    setLoading(true);

    const QPointer<ThreadVoicePlayback> self(this);
    std::exception_ptr failure;
    try {
        co_await load(message, autoplay, positionMs, chatId, session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A failure that belongs to an earlier session stays silent and leaves the newer selection
    // alone.
    if (failure && sessionMatches(chatId, session)) {
        m_state.selectedId.reset();
        emit changed();
        showPlaybackError();
    }
    // Not tied to the session: resetForChatChange leaves loading set, so the load it overtook must
    // clear the flag here or no further note could be loaded.
    if (!m_screen.isRemoving())
        setLoading(false);
}

QCoro::Task<void> ThreadVoicePlayback::load(ChatMessagePtr message, bool autoplay, qint64 positionMs, QString chatId, int session)
{
    const QPointer<ThreadVoicePlayback> self(this);
    const QPointer<VoiceAudioPlayer> player(m_player.get());
    const QString id = message->id().trimmed();
    // Still the same session, and the note still has its media.
    const auto current = [self, message, chatId, session] {
        return self && self->sessionMatches(chatId, session) && !self->m_screen.localMediaRemoved(*message);
    };

    const std::optional<QString> file = co_await m_storage.resolveReadableFile(id, message->voiceMime(), message->voicePath());
    if (!current())
        co_return;
    // Checked before the player is stopped, so a missing file leaves the note that was loaded
    // before untouched.
    if (!file || !QFileInfo::exists(*file)) {
        m_screen.showSnack(kFileMissing, kSnackMs);
        co_return;
    }

    co_await player->stop();
    if (!self || !sessionMatches(chatId, session))
        co_return;
    // The state moves to the new note only after the old one has stopped. The position starts at
    // the requested point, so the bubble shows it before the player has sought there.
    m_state.selectedId = id;
    m_state.positionMs = positionMs;
    m_state.durationMs = message->voiceDurationMs().value_or(0);
    m_state.playing = false;
    emit changed();

    co_await setVoiceOutput(m_state.speakerphone);
    if (!self || !sessionMatches(chatId, session))
        co_return;

    QByteArray bytes = co_await m_storage.readBytes(*file, id, message->voiceMime().value_or(QString()));
    bool prepared = false;
    // A failure is kept until the bytes have been wiped and then rethrown, so that select can show
    // it.
    std::exception_ptr failure;
    try {
        prepared = co_await m_source.prepare(player, bytes, message->voiceMime().value_or(QStringLiteral("audio/mp4")), current);
    } catch (...) {
        failure = std::current_exception();
    }
    // The player holds its own copy now; ours goes at once.
    Bytes::wipe(bytes);
    if (failure)
        std::rethrow_exception(failure);
    if (!prepared || !self || !sessionMatches(chatId, session))
        co_return;

    // The speed may have been chosen with no note loaded, when changeSpeed only stores it; this is
    // where it reaches the player.
    co_await player->setPlaybackRate(m_state.speed);
    if (!self || !sessionMatches(chatId, session))
        co_return;
    // A start at 0 skips the seek and its extra wait.
    if (positionMs > 0) {
        co_await player->seek(positionMs);
        if (!self || !sessionMatches(chatId, session))
            co_return;
    }
    // Without autoplay the note stays loaded and waits for toggle to resume it.
    if (autoplay)
        co_await player->resume();
}

QCoro::Task<void> ThreadVoicePlayback::seek(ChatMessagePtr message, qint64 targetMs)
{
    if (m_state.loading || !message || m_screen.localMediaRemoved(*message))
        co_return;
    const QString id = message->id().trimmed();
    // A drag on a note that is not loaded loads it at the target without playing it.
    if (!m_state.selectedId || *m_state.selectedId != id) {
        co_await select(std::move(message), false, targetMs);
        co_return;
    }
    // Only the latest target is kept. If 1000 is being sought while 2000 and 3000 arrive, both
    // calls store their value and return, and the loop goes on with 3000; 2000 is never sent.
    m_state.pendingSeek = targetMs;
    m_state.positionMs = targetMs;
    emit changed();
    if (m_state.seekRunning)
        co_return;

    m_state.seekRunning = true;
    const QPointer<ThreadVoicePlayback> self(this);
    const QString chatId = m_screen.params().chatId;
    const int session = m_screen.voiceSession();
    while (self && m_state.pendingSeek && !m_screen.isRemoving()) {
        // Tested before each seek, so a target meant for one note is never applied to another.
        if (!sessionMatches(chatId, session) || m_state.selectedId != std::optional<QString>(id))
            break;
        // Taken out before the wait, so a value found there afterwards is a newer request.
        const qint64 target = *std::exchange(m_state.pendingSeek, std::nullopt);
        try {
            co_await m_player->seek(target);
        } catch (...) {
            if (self && sessionMatches(chatId, session))
                showPlaybackError();
            break;
        }
    }
    // With a changed session the flag is left alone: the reset has cleared it already, and a seek
    // of the new session may have set it again.
    if (self && sessionMatches(chatId, session))
        m_state.seekRunning = false;
}

QCoro::Task<void> ThreadVoicePlayback::changeSpeed(double speed)
{
    if (!isPlaybackSpeed(speed) || m_state.loading)
        co_return;
    const QPointer<ThreadVoicePlayback> self(this);
    const QString chatId = m_screen.params().chatId;
    const int session = m_screen.voiceSession();
    try {
        // Without a selected note the player is not asked; the value is stored and load applies it
        // later.
        if (m_state.selectedId)
            co_await m_player->setPlaybackRate(speed);
        if (!self || !sessionMatches(chatId, session))
            co_return;
        // Stored only after the player has accepted the rate, so a failure leaves the shown speed
        // as it was.
        m_state.speed = speed;
        emit changed();
    } catch (...) {
        if (self && sessionMatches(chatId, session))
            showPlaybackError();
    }
}

void ThreadVoicePlayback::handleComplete()
{
    m_screen.taskScope().start(closeQuietly(&m_source), QStringLiteral("voice close"));
    clearVoiceOutput();
    // Read before the selection is cleared, because playNext needs the id to find its place in the
    // chat.
    const QString finished = m_state.selectedId.value_or(QString()).trimmed();
    if (finished.isEmpty())
        return;
    m_state.selectedId.reset();
    if (!m_screen.isRemoving())
        emit changed();
    if (m_preferences.autoplayNext())
        m_screen.taskScope().start(playNext(finished), QStringLiteral("voice next"));
}

QCoro::Task<void> ThreadVoicePlayback::playNext(QString finishedId)
{
    // The setting and the screen are looked at again, as this runs in a task of its own.
    if (m_screen.isRemoving() || !m_preferences.autoplayNextNotifier().value())
        co_return;
    const QList<ChatMessagePtr> messages = m_messages.getMessagesForChat(m_screen.params().chatId);
    const auto finished = std::find_if(messages.cbegin(), messages.cend(),
                                       [&finishedId](const ChatMessagePtr &m) { return m && m->id() == finishedId; });
    if (finished == messages.cend())
        co_return;
    // The store's order decides what comes next. After voice A in the list A, text, voice B with
    // its media removed, voice C, the loop passes over the text and B, plays C and ends.
    for (auto it = std::next(finished); it != messages.cend(); ++it) {
        const ChatMessagePtr &next = *it;
        if (next && next->messageType() == MessageType::Voice && !next->localMediaRemoved()
            && !next->voicePath().value_or(QString()).trimmed().isEmpty()) {
            co_await toggle(next);
            co_return;
        }
    }
}

void ThreadVoicePlayback::abandonPlayback()
{
    // Neither waits for the other: the stop need not wait for a hand-over
    // still under way.
    m_screen.taskScope().start(closeQuietly(&m_source), QStringLiteral("voice close"));
    // The lambda captures nothing and takes the player as a parameter: parameters are kept in the
    // coroutine's frame, while captures would go with the temporary lambda at the end of this
    // statement.
    m_screen.taskScope().start(
        [](QPointer<VoiceAudioPlayer> player) -> QCoro::Task<void> {
            try {
                if (player)
                    co_await player->stop();
            } catch (...) {
            }
        }(m_player.get()),
        QStringLiteral("voice stop"));
}

void ThreadVoicePlayback::resetForChatChange()
{
    // Bumped before anything else, so a load or seek that resumes later finds a mismatch and
    // leaves the cleared state alone.
    m_screen.bumpVoiceSession();
    // The overtaken seek loop will not clear this itself, and left set it would keep the next
    // chat's seeks from starting.
    m_state.seekRunning = false;
    m_state.pendingSeek.reset();
    m_state.selectedId.reset();
    m_state.playing = false;
    m_state.positionMs = 0;
    m_state.durationMs = 0;
    abandonPlayback();
    emit changed();
}

void ThreadVoicePlayback::resetForRemovedMedia()
{
    if (!m_state.selectedId)
        return;
    const ChatMessagePtr selected = m_messages.getMessage(m_screen.params().chatId, *m_state.selectedId);
    // Only removed media leads to a reset; a selected note that the store no longer returns
    // changes nothing here.
    if (!selected || !m_screen.localMediaRemoved(*selected))
        return;
    m_screen.bumpVoiceSession();
    m_state.selectedId.reset();
    m_state.playing = false;
    m_state.loading = false;
    m_state.pendingSeek.reset();
    m_state.seekRunning = false;
    abandonPlayback();
    emit changed();
}

QCoro::Task<void> ThreadVoicePlayback::dispose()
{
    // Cut first, so that signals sent during the release no longer change the state or start the
    // next note.
    for (const QMetaObject::Connection &connection : std::as_const(m_subscriptions))
        disconnect(connection);
    m_subscriptions.clear();
    clearVoiceOutput();
    const QPointer<ThreadVoicePlayback> self(this);
    co_await m_player->release();
    // The source is a member, so it may be touched only if this object outlived the release.
    if (self)
        co_await m_source.close();
}
