/*
 * Records a voice note and turns it into a chat message, or into a draft when it grows too large.
 * startRecording asks for permission, picks a format and starts the recorder; from then on a
 * one-second tick counts the time and watches the file's size. stopAndSend and sendPendingDraft
 * both check the file and end in finishAndSend, which stores the note, adds the message and queues
 * it. The busy flag keeps starts, stops and sends apart, and the voice session, shared with
 * playback through the screen, tells a resumed step whether its chat is still the open one.
 */
#include "screens/conversation/thread_voice_recorder.h"

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/messages/message_preview.h"
#include "core/oskel/outbox_service.h"
#include "models/voice_waveform_recorder.h"
#include "platform/gstreamer_audio_recorder.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/message_store.h"
#include "state/voice_note_storage.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QUuid>

const QString ThreadVoiceRecorder::kPermissionDenied = QStringLiteral("Microphone permission denied");
const QString ThreadVoiceRecorder::kRecordingFailed = QStringLiteral("Voice recording failed.");
const QString ThreadVoiceRecorder::kMaxLengthReached = QStringLiteral("Max voice note length reached. Review the draft.");
const QString ThreadVoiceRecorder::kExceededSizeLimit =
    QStringLiteral("Voice note exceeded the size limit. Record a shorter note or discard this draft.");
const QString ThreadVoiceRecorder::kExceedsSizeLimitNotQueued =
    QStringLiteral("Voice note exceeds the size limit and was not queued.");

namespace {

const QString kVoiceMessageBody = QStringLiteral("Voice message");

QString newRecordingId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// An empty string stands for "unknown" in this class, while the storage and the drafts take a
// missing value for it.
std::optional<QString> textOrNone(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// The arguments are taken by value because the coroutine's frame must own them while the snack bar
// is awaited.
QCoro::Task<void> showUnawaited(QPointer<ModalLayer> layer, QString text, QString action, std::function<void()> onAction)
{
    if (layer)
        co_await layer->showSnackBar(text, action, std::move(onAction));
}

// Deletes a recording, a stored note or a draft's file the store owns;
// every failure is ignored (the recording cache expires what is left).
QCoro::Task<void> deleteOwned(VoiceNoteStorage *storage, QString id, QString path, QString mime)
{
    // Without both an id and a path there is nothing to name to the store. The storage pointer is
    // a plain one, so the store must outlive this task.
    if (id.isEmpty() || path.isEmpty())
        co_return;
    try {
        co_await storage->deleteOwnedFile(id, textOrNone(mime), path);
    } catch (...) {
    }
}

} // namespace

const QList<ThreadVoiceRecorder::Format> &ThreadVoiceRecorder::formats()
{
    // The order is the preference: pickFormat takes the first encoder the recorder supports. The
    // last entry is the fallback, used without a check, so the list must never be empty.
    static const QList<Format> all = {
        {AudioEncoder::Opus, 16000, 16000, QStringLiteral("audio/opus")},
        {AudioEncoder::AmrNb, 12200, 8000, QStringLiteral("audio/3gpp")},
        {AudioEncoder::AacLc, 32000, 16000, QStringLiteral("audio/mp4")},
    };
    return all;
}

struct ThreadVoiceRecorder::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    ThreadScreenServices services;
    ThreadScreen &screen;
    std::unique_ptr<AudioRecorder> recorder;
    VoiceWaveformRecorder waveform;

    // Set by a start, a stop, a send or a cancel while it runs. The first three turn away when it
    // is already set; cancelRecording goes ahead regardless.
    bool busy = false;
    // Already true while the recorder is still starting; stopAndSend clears it before the recorder
    // has finished stopping.
    bool recording = false;
    QString recordingId;
    QString recordingMime;
    QString recordingPath;
    // The length of a note is worked out from this time and the clock, not from the counted ticks.
    std::optional<Timestamp> startedAt;
    int elapsedSeconds = 0;
    // Keeps a slow size check from overlapping with the one the next tick starts.
    bool sizeCheckRunning = false;
    bool sizeLimitStop = false;
    // A draft with a path blocks a new recording until it is sent or discarded.
    std::optional<PendingDraft> draft;

    // The one-second ticks run while their generation is current; the level
    // samples arrive through this connection.
    quint64 tickGeneration = 0;
    QMetaObject::Connection levels;

    TaskScope &scope() const { return screen.taskScope(); }
    VoiceNoteStorage &storage() const { return *services.voiceNotes; }
    bool shown() const { return !screen.isRemoving(); }
    bool matches(const QString &chatId, int session) const { return screen.voiceSessionMatches(chatId, session); }
    std::optional<qint64> durationSince(const std::optional<Timestamp> &start) const
    {
        if (!start)
            return std::nullopt;
        // Microseconds to whole milliseconds, cut off: a start at 2,000,000 and a clock at
        // 5,500,900 give 3500.
        return (services.clock().now().micros() - start->micros()) / 1000;
    }
};

ThreadVoiceRecorder::ThreadVoiceRecorder(ThreadScreenServices services, ThreadScreen &screen, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(std::move(services), screen))
{
    d->recorder = d->services.makeAudioRecorder ? d->services.makeAudioRecorder()
                                                : std::make_unique<GStreamerAudioRecorder>();
}

ThreadVoiceRecorder::~ThreadVoiceRecorder()
{
    // The private data is destroyed before the QObject base drops its connections, so a level
    // sample sent while the recorder goes down would otherwise reach a half-destroyed object.
    disconnect(d->levels);
    ++d->tickGeneration;
}

// --- State -------------------------------------------------------------------

bool ThreadVoiceRecorder::isRecording() const { return d->recording; }
bool ThreadVoiceRecorder::isBusy() const { return d->busy; }
QString ThreadVoiceRecorder::recordingId() const { return d->recordingId; }
QString ThreadVoiceRecorder::recordingMime() const { return d->recordingMime; }
QString ThreadVoiceRecorder::recordingPath() const { return d->recordingPath; }
int ThreadVoiceRecorder::elapsedSeconds() const { return d->elapsedSeconds; }
bool ThreadVoiceRecorder::sizeLimitStopped() const { return d->sizeLimitStop; }
const std::optional<ThreadVoiceRecorder::PendingDraft> &ThreadVoiceRecorder::pendingDraft() const { return d->draft; }
AudioRecorder *ThreadVoiceRecorder::recorder() const { return d->recorder.get(); }

void ThreadVoiceRecorder::resetRecordingState()
{
    // Covers only the current recording; busy, the draft and the running size check belong to
    // whoever set them.
    d->recording = false;
    d->recordingId.clear();
    d->recordingMime.clear();
    d->recordingPath.clear();
    d->startedAt.reset();
    d->elapsedSeconds = 0;
    d->sizeLimitStop = false;
}

void ThreadVoiceRecorder::stopTimerAndLevels()
{
    // The tick loop is not cancelled but outdated: at its next wake it finds another generation
    // and ends.
    ++d->tickGeneration;
    disconnect(d->levels);
}

std::optional<QList<double>> ThreadVoiceRecorder::takeRecordedWaveform()
{
    // Disconnected before finish, so no sample is added to a waveform already taken. Clearing it
    // afterwards leaves nothing for the next recording.
    disconnect(d->levels);
    std::optional<QList<double>> waveform = d->waveform.finish();
    d->waveform.clear();
    return waveform;
}

// --- Format ------------------------------------------------------------------

QCoro::Task<ThreadVoiceRecorder::Format> ThreadVoiceRecorder::pickFormat()
{
    QPointer<ThreadVoiceRecorder> self(this);
    const QList<Format> &all = formats();
    // The last format is taken without asking: it is what remains.
    for (qsizetype i = 0; i + 1 < all.size(); ++i) {
        // With three formats the loop asks about indexes 0 and 1; at 2 the condition 3 < 3 fails
        // and the entry is taken as it is.
        bool supported = false;
        try {
            supported = co_await self->d->recorder->isEncoderSupported(all[i].encoder);
        } catch (const CancelledError &) {
            // A cancelled task must end as cancelled. Swallowed here, it would pass for an
            // unsupported encoder and the search would go on.
            throw;
        } catch (...) {
            supported = false;
        }
        // Leaving by exception keeps the caller from going on with a format for a recorder that is
        // gone.
        if (!self)
            throw CancelledError();
        if (supported)
            co_return Format(all[i]);
    }
    co_return Format(all.last());
}

// --- Start -------------------------------------------------------------------

QCoro::Task<void> ThreadVoiceRecorder::startRecording()
{
    // An unsent draft also stops a new recording, since there is room for only one.
    if (d->recording || d->busy || (d->draft && !d->draft->path.isEmpty()))
        co_return;
    QPointer<ThreadVoiceRecorder> self(this);
    const QString chatId = d->screen.params().chatId;
    const int session = d->screen.voiceSession();
    TaskScope &scope = d->scope();
    d->busy = true;
    // Runs on every way out, exceptions included, so no early return can leave the recorder busy.
    // The QPointer makes it do nothing once the object is gone.
    const auto idle = qScopeGuard([self] {
        if (self) {
            self->d->busy = false;
            Q_EMIT self->changed();
        }
    });

    bool permitted = false;
    try {
        permitted = co_await scope.guard(d->recorder->hasPermission());
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        co_return;
    }
    // The permission question can stay open for long; if the chat changed meanwhile, the attempt
    // ends without a message.
    if (!self || !self->d->matches(chatId, session))
        co_return;
    if (!permitted) {
        if (self->d->shown())
            self->d->screen.showSnack(kPermissionDenied);
        co_return;
    }

    std::optional<Format> format;
    const QString id = newRecordingId();
    QString path;
    try {
        format = co_await scope.guard(self->pickFormat());
        path = co_await scope.guard(self->d->storage().pathForId(id, format->mime));
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // No place to record to: the attempt ends as it began.
        co_return;
    }
    if (!self || !self->d->matches(chatId, session))
        co_return;

    Private &p = *self->d;
    p.waveform.clear();
    // The state is set before the recorder starts, so the interface shows a recording at once; a
    // failed start takes it back below.
    p.recording = true;
    p.recordingId = id;
    p.recordingMime = format->mime;
    p.recordingPath = path;
    p.startedAt = p.services.clock().now();
    p.elapsedSeconds = 0;
    p.sizeLimitStop = false;
    Q_EMIT self->changed();

    try {
        AudioRecordConfig config;
        config.encoder = format->encoder;
        config.bitRate = format->bitRate;
        config.sampleRate = format->sampleRate;
        config.channels = 1;
        co_await scope.guard(self->d->recorder->start(config, path));
        if (!self)
            co_return;
        // The recorder runs by now, but for a chat that is no longer open, so it is cancelled
        // again.
        if (!self->d->matches(chatId, session)) {
            try {
                co_await scope.guard(self->d->recorder->cancel());
            } catch (const CancelledError &) {
                throw;
            } catch (...) {
            }
            co_return;
        }
        ThreadVoiceRecorder *recorder = self;
        // Drops the connection of an earlier recording, which would add each sample a second time.
        disconnect(self->d->levels);
        // With self as context, Qt drops the connection along with the object, so the plain
        // pointer in the lambda is not used after that.
        self->d->levels = connect(self->d->recorder.get(), &AudioRecorder::amplitude, self,
                                  [recorder, chatId, session](double decibels) {
                                      Private &q = *recorder->d;
                                      if (q.matches(chatId, session) && q.recording)
                                          q.waveform.addDecibels(decibels);
                                  });
        self->startTicks();
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // The roll-back is left out when the session has moved on, so it cannot wipe state that
        // belongs to a newer session.
        if (self && self->d->shown() && self->d->matches(chatId, session)) {
            self->stopTimerAndLevels();
            self->resetRecordingState();
            Q_EMIT self->changed();
            self->d->screen.showSnack(kRecordingFailed);
        }
    }
}

void ThreadVoiceRecorder::startTicks()
{
    // Each start gets its own number: if a loop with generation 4 is still waiting when 5 is given
    // out, it wakes, sees 5 and ends, so two loops never count together.
    const quint64 generation = ++d->tickGeneration;
    d->scope().start(runTicks(QPointer<ThreadVoiceRecorder>(this), generation), QStringLiteral("voice timer"));
}

QCoro::Task<void> ThreadVoiceRecorder::runTicks(QPointer<ThreadVoiceRecorder> self, quint64 generation)
{
    while (self) {
        co_await self->d->scope().delay(1000);
        // Both the object and the generation may have changed during the delay, so nothing is
        // counted before this test.
        if (!self || self->d->tickGeneration != generation)
            co_return;
        if (!self->d->shown() || !self->d->recording)
            co_return;
        ++self->d->elapsedSeconds;
        Q_EMIT self->changed();
        // Started as a task of its own, so a slow look at the file does not hold up the next tick.
        self->d->scope().start(self->checkRecordingFileSize(), QStringLiteral("voice size watch"));
    }
}

// --- Size watch ----------------------------------------------------------------

QCoro::Task<void> ThreadVoiceRecorder::checkRecordingFileSize()
{
    Private &p = *d;
    // Ticks can outlast what they watch: without a recording, after a limit stop or during another
    // check there is nothing to do.
    if (!p.recording || p.sizeLimitStop || p.sizeCheckRunning || p.recordingPath.trimmed().isEmpty()
        || p.recordingId.trimmed().isEmpty())
        co_return;
    QPointer<ThreadVoiceRecorder> self(this);
    p.sizeCheckRunning = true;
    const auto done = qScopeGuard([self] {
        if (self)
            self->d->sizeCheckRunning = false;
    });
    try {
        const std::optional<QString> file = co_await p.scope().guard(
            p.storage().resolveReadableFile(p.recordingId, textOrNone(p.recordingMime), p.recordingPath));
        if (!self || !file)
            co_return;
        // Reaching the threshold is enough, as the comparison includes equality. The stop is
        // awaited here, so sizeCheckRunning stays set until it is done.
        if (QFileInfo(*file).size() >= kSizeWatchBytes)
            co_await self->stopDueToSizeLimit();
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // The next tick looks again.
    }
}

QCoro::Task<void> ThreadVoiceRecorder::stopDueToSizeLimit()
{
    // If a stop or send by the user is already under way, that one decides what becomes of the
    // recording.
    if (!d->recording || d->busy || d->sizeLimitStop)
        co_return;
    QPointer<ThreadVoiceRecorder> self(this);
    d->sizeLimitStop = true;
    d->busy = true;
    const QString chatId = d->screen.params().chatId;
    const int session = d->screen.voiceSession();
    TaskScope &scope = d->scope();
    VoiceNoteStorage *storage = &d->storage();
    const auto idle = qScopeGuard([self] {
        if (self) {
            self->d->busy = false;
            Q_EMIT self->changed();
        }
    });

    // The waveform, id, type and start time are taken before the wait; afterwards the members may
    // describe another recording.
    const std::optional<QList<double>> waveform = takeRecordedWaveform();
    const QString id = d->recordingId.trimmed();
    const QString mime = d->recordingMime.trimmed();
    const std::optional<Timestamp> startedAt = d->startedAt;
    ++d->tickGeneration;

    QString result;
    try {
        const std::optional<QString> stopped = co_await scope.guard(d->recorder->stop());
        result = stopped ? stopped->trimmed() : QString();
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // A failed stop is treated like one without a file: the recording ends and no draft is
        // kept.
        result.clear();
    }
    if (!self)
        co_return;
    // With the chat gone there is nobody to offer a draft to, so the file is deleted instead of
    // being left in the store.
    if (!self->d->matches(chatId, session)) {
        co_await deleteOwned(storage, id, result, mime);
        co_return;
    }

    Private &p = *self->d;
    // The fields are cleared one by one, not through resetRecordingState, so that sizeLimitStop
    // stays true: sizeLimitStopped() reports the reason until the next start or reset.
    p.recording = false;
    p.recordingId.clear();
    p.recordingMime.clear();
    p.recordingPath.clear();
    p.startedAt.reset();
    p.elapsedSeconds = 0;
    if (!result.isEmpty())
        p.draft = PendingDraft{id.isEmpty() ? newRecordingId() : id, result, textOrNone(mime), p.durationSince(startedAt), waveform};
    else
        p.draft.reset();
    Q_EMIT self->changed();

    if (!result.isEmpty() && p.shown()) {
        // Without a modal layer the draft is still kept; only the snack bar with its Send action
        // is left out.
        const QPointer<ModalLayer> layer = ViewFrame::nearestModalLayer(&p.screen);
        if (layer) {
            ThreadVoiceRecorder *recorder = self;
            // The snack bar can outlive the recorder. The action tests this guarded pointer first
            // and uses the plain one only after that.
            const QPointer<ThreadVoiceRecorder> guard = self;
            p.scope().start(showUnawaited(layer, kMaxLengthReached, QStringLiteral("Send"),
                                          [guard, recorder] {
                                              if (guard)
                                                  recorder->d->scope().start(recorder->sendPendingDraft(),
                                                                             QStringLiteral("voice draft send"));
                                          }),
                            QStringLiteral("voice size limit"));
        }
    }
}

// --- Sending -----------------------------------------------------------------

namespace {

// What a send reads and checks before it stores the note: the bytes of the
// file, exactly as long as it was seen, of the voice type they claim. The
// bytes are zero-filled whether they pass or not.
QCoro::Task<void> readAndCheck(QString file, qint64 length, QString mime)
{
    QByteArray bytes = co_await AttachmentLimits::readFileBounded(file, ThreadVoiceRecorder::kMaxVoiceBytes, length);
    const auto wiped = qScopeGuard([&bytes] { Bytes::wipe(bytes); });
    // A file that grew or shrank since its size was taken is refused; the exception ends the send
    // before anything is stored.
    if (bytes.size() != length)
        throw StateError(QStringLiteral("The recording changed while it was read."));
    AttachmentContentPolicy::inspectVoice(bytes, textOrNone(mime));
}

} // namespace

QCoro::Task<void> ThreadVoiceRecorder::stopAndSend()
{
    if (!d->recording || d->busy)
        co_return;
    QPointer<ThreadVoiceRecorder> self(this);
    d->busy = true;
    const QString chatId = d->screen.params().chatId;
    const int session = d->screen.voiceSession();
    // Sender and reply target are read at the moment of the tap, so a change in the composer
    // during the waits does not alter this message.
    const QString senderId = d->screen.currentSenderId();
    const ChatMessagePtr replyTarget = d->screen.composer().replyTarget();
    const std::optional<MessageReplyPreview> replyTo =
        replyTarget ? std::optional(MessagePreview::replyPreviewFor(*replyTarget)) : std::nullopt;
    TaskScope &scope = d->scope();
    VoiceNoteStorage *storage = &d->storage();
    const auto idle = qScopeGuard([self] {
        if (self) {
            self->d->busy = false;
            Q_EMIT self->changed();
        }
    });
    const auto matches = [&self, chatId, session] { return self && self->d->matches(chatId, session); };

    const std::optional<QList<double>> waveform = takeRecordedWaveform();
    const QString id = d->recordingId.trimmed();
    const QString mime = d->recordingMime.trimmed();
    const std::optional<Timestamp> startedAt = d->startedAt;
    ++d->tickGeneration;
    // Reset before the recorder has stopped, so the recording disappears from the interface at
    // once. The copies above carry what the send still needs.
    resetRecordingState();
    Q_EMIT changed();

    try {
        const std::optional<QString> stopped = co_await scope.guard(d->recorder->stop());
        const QString result = stopped ? stopped->trimmed() : QString();
        // No file from the recorder means no message, and the user is not told.
        if (result.isEmpty() || !self)
            co_return;
        if (!matches()) {
            co_await deleteOwned(storage, id, result, mime);
            co_return;
        }
        if (id.isEmpty())
            co_return;
        const std::optional<QString> file = co_await scope.guard(storage->resolveReadableFile(id, textOrNone(mime), result));
        if (!self || !file)
            co_return;
        const QFileInfo info(*file);
        if (!info.exists() || info.size() <= 0)
            co_return;
        const qint64 length = info.size();
        // A file of exactly kMaxVoiceBytes still passes. A larger one is kept as a draft while the
        // chat is open, and deleted otherwise.
        if (length > kMaxVoiceBytes) {
            if (matches()) {
                Private &p = *self->d;
                p.draft = PendingDraft{id.isEmpty() ? newRecordingId() : id, result, textOrNone(mime),
                                       p.durationSince(startedAt), waveform};
                Q_EMIT self->changed();
                p.screen.showSnack(kExceededSizeLimit);
            } else {
                co_await deleteOwned(storage, id, result, mime);
            }
            co_return;
        }
        // The content is checked before finishAndSend, so a refused file never becomes a stored
        // note or a message.
        co_await scope.guard(readAndCheck(*file, length, mime));
        if (!self)
            co_return;
        const std::optional<qint64> duration = self->d->durationSince(startedAt);
        if (!matches()) {
            co_await deleteOwned(storage, id, result, mime);
            co_return;
        }
        co_await self->finishAndSend(chatId, session, senderId, id, mime, *file, duration, waveform, replyTo);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // Ends without a message.
    }
}

QCoro::Task<void> ThreadVoiceRecorder::finishAndSend(QString chatId, int session, QString senderId, QString id, QString mime,
                                                     QString path, std::optional<qint64> durationMs,
                                                     std::optional<QList<double>> waveform,
                                                     std::optional<MessageReplyPreview> replyTo)
{
    QPointer<ThreadVoiceRecorder> self(this);
    // A copy, so the remaining steps can still reach the services if this object goes during a
    // wait.
    const ThreadScreenServices services = d->services;
    TaskScope &scope = d->scope();
    // From here on a changed session no longer stops the send; it only skips the steps that touch
    // the screen.
    const auto matches = [&self, chatId, session] { return self && self->d->matches(chatId, session); };

    const std::optional<QString> stored = co_await scope.guard(services.voiceNotes->finishRecording(id, mime, path));
    if (!stored)
        co_return;
    MessageDraft draft;
    draft.type = QStringLiteral("voice");
    // The message takes the recording's id, so the stored file and the message are found under the
    // same one.
    draft.id = id;
    draft.voicePath = *stored;
    draft.voiceMime = textOrNone(mime);
    draft.voiceDurationMs = durationMs;
    draft.voiceWaveform = waveform;
    draft.replyTo = replyTo;
    // The message is added before it is queued, because the outbox is given the message the store
    // returns. If none comes back, nothing is queued.
    const ChatMessagePtr message =
        co_await scope.guard(services.messageStore().addMessage(chatId, senderId, kVoiceMessageBody, std::move(draft)));
    if (!message)
        co_return;
    // The reply is cleared only once the message carrying it exists, so an earlier failure leaves
    // it in the composer.
    if (matches())
        self->d->screen.composer().clearReplyDraft();
    co_await scope.guard(services.outboxService().enqueueChatMessage(message, true));
    if (matches()) {
        Q_EMIT self->changed();
        self->d->screen.historyController().scheduleScrollToBottom(false, false);
    }
}

QCoro::Task<void> ThreadVoiceRecorder::sendPendingDraft()
{
    if (d->busy || !d->draft || d->draft->path.trimmed().isEmpty())
        co_return;
    QPointer<ThreadVoiceRecorder> self(this);
    d->busy = true;
    const QString chatId = d->screen.params().chatId;
    const int session = d->screen.voiceSession();
    // A copy, as the member may be discarded or replaced during the waits.
    const PendingDraft draft = *d->draft;
    const QString senderId = d->screen.currentSenderId();
    const ChatMessagePtr replyTarget = d->screen.composer().replyTarget();
    const std::optional<MessageReplyPreview> replyTo =
        replyTarget ? std::optional(MessagePreview::replyPreviewFor(*replyTarget)) : std::nullopt;
    const QString id = draft.id.trimmed();
    const QString mime = draft.mime.value_or(QString()).trimmed();
    const QString path = draft.path.trimmed();
    TaskScope &scope = d->scope();
    VoiceNoteStorage *storage = &d->storage();
    const auto idle = qScopeGuard([self] {
        if (self) {
            self->d->busy = false;
            Q_EMIT self->changed();
        }
    });
    const auto matches = [&self, chatId, session] { return self && self->d->matches(chatId, session); };

    try {
        if (id.isEmpty())
            co_return;
        const std::optional<QString> file = co_await scope.guard(storage->resolveReadableFile(id, textOrNone(mime), path));
        if (!self)
            co_return;
        // A draft whose file is gone can never be sent, so it is dropped; the other refusals below
        // keep it.
        if (!file || !QFileInfo::exists(*file)) {
            if (matches())
                self->discardPendingDraft();
            co_return;
        }
        const qint64 length = QFileInfo(*file).size();
        if (length < 1)
            co_return;
        if (length > kMaxVoiceBytes) {
            if (self->d->shown())
                self->d->screen.showSnack(kExceedsSizeLimitNotQueued);
            co_return;
        }
        co_await scope.guard(readAndCheck(*file, length, mime));
        if (!matches())
            co_return;
        // Cleared only after the file has passed the check, so a refused draft stays where it was.
        // It goes before the send, so it cannot be sent a second time.
        self->d->draft.reset();
        co_await self->finishAndSend(chatId, session, senderId, id, mime, *file, draft.durationMs, draft.waveform, replyTo);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // Ends without a message.
    }
}

void ThreadVoiceRecorder::discardPendingDraft()
{
    if (!d->draft)
        return;
    // Copied before the reset, which destroys the strings these expressions read.
    const QString path = d->draft->path.trimmed();
    const QString id = d->draft->id.trimmed();
    const QString mime = d->draft->mime.value_or(QString()).trimmed();
    d->draft.reset();
    if (d->shown())
        Q_EMIT changed();
    if (!id.isEmpty() && !path.isEmpty())
        Async::startLogged(deleteOwned(&d->storage(), id, path, mime), QStringLiteral("VoiceRecorder"),
                           QStringLiteral("Draft delete"));
}

// --- Cancel and the screen's resets --------------------------------------------

QCoro::Task<void> ThreadVoiceRecorder::cancelRecording()
{
    if (!d->recording)
        co_return;
    QPointer<ThreadVoiceRecorder> self(this);
    // If a start or stop is already running, the flag is its own to clear; taking it away here
    // would let another action begin in the middle of it.
    const bool wasBusy = std::exchange(d->busy, true);
    stopTimerAndLevels();
    d->waveform.clear();
    // Saved before the reset empties them, for the deletion after the recorder has let go of the
    // file.
    const QString path = d->recordingPath.trimmed();
    const QString id = d->recordingId.trimmed();
    const QString mime = d->recordingMime.trimmed();
    VoiceNoteStorage *storage = &d->storage();
    resetRecordingState();
    Q_EMIT changed();
    try {
        co_await d->recorder->cancel();
    } catch (...) {
    }
    co_await deleteOwned(storage, id, path, mime);
    if (self && !wasBusy) {
        self->d->busy = false;
        Q_EMIT self->changed();
    }
}

void ThreadVoiceRecorder::resetForChatChange()
{
    // A QCoro task runs at once up to its first real wait, so the recording state is already
    // cleared when the draft is discarded.
    Async::startLogged(cancelRecording(), QStringLiteral("VoiceRecorder"), QStringLiteral("Cancel"));
    discardPendingDraft();
}

void ThreadVoiceRecorder::release()
{
    // Ticks and levels end before the recorder is cancelled, so neither changes the state while it
    // shuts down. The cancel is started without waiting for it.
    stopTimerAndLevels();
    d->waveform.clear();
    if (d->recorder)
        Async::startLogged(d->recorder->cancel(), QStringLiteral("VoiceRecorder"), QStringLiteral("Release"));
}
