/*
 * Assembles the conversation page from its parts (header, body, history, composer, relay poll,
 * voice, search and settings) and routes their signals to one another. The constructor builds and
 * connects the parts, fills them from the stores and ends in create(), which starts the chat's
 * work and leaves the first read marking and search to a later frame. A new chat id arrives
 * through setParams() and goes to repoint(), which closes the old chat before it opens the new one
 * in the same widgets. The destructor runs remove() while the parts still exist, then deletes
 * parts in a fixed order. Shared state decides what late work may do: the removing flag, the chat
 * generation, the voice session and the task scope.
 */
#include "screens/conversation/thread_screen.h"

#include "core/async/task_scope.h"
#include "core/chat/thread_titles.h"
#include "core/errors.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/typing_indicator_service.h"
#include "features/identity/identity_store.h"
#include "models/chat_message.h"
#include "platform/app_lifecycle.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/attachment_preview_screen.h"
#include "screens/conversation/attachment_previews.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_actions.h"
#include "screens/conversation/message_search.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_delegate.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_attachment_flow.h"
#include "screens/conversation/thread_body.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_header.h"
#include "screens/conversation/thread_relay_poll.h"
#include "screens/conversation/thread_settings_flow.h"
#include "screens/conversation/thread_typing_line.h"
#include "screens/conversation/thread_voice_recorder.h"
#include "screens/conversation/thread_voice_playback.h"
#include "state/chat_draft_store.h"
#include "state/chat_readability_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/date_time_format_store.h"
#include "state/read_receipts_store.h"
#include "state/security_store.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/stand_ins/push_store.h"
#include "widgets/chat_mute_options.h"
#include "widgets/conversation_snack.h"
#include "widgets/kit/after_frame.h"
#include "widgets/kit/orientation_lock.h"
#include "widgets/kit/route_activity.h"

#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The handler of the controller's snackBar signal compares the whole text with this one. A
// controller text that differed by a single character would be shown as a plain snack instead of a
// composer failure.
const QString kOriginalMessageGone = QStringLiteral("The original message is no longer on this device.");

} // namespace

// Without a helper the answer is false and the helper is not asked.
bool ThreadScreenServices::isBridgeConfigured() const
{
    return helper && helper->isConfiguredSync();
}

struct ThreadScreen::Private
{
    Private(ThreadScreenServices s, ThreadScreenParams p) : services(std::move(s)), params(std::move(p)) { }

    // Names a step to the observer, if one was given. The names are sent in the order the steps
    // run, so moving a call also changes the sequence an observer sees.
    void note(const QString &step) const
    {
        if (services.stepObserver)
            services.stepObserver(step);
    }

    // The parts are constructed from this stored copy, and the methods below read it, not the
    // constructor's argument.
    ThreadScreenServices services;
    ThreadScreenParams params;
    ThreadHeader *header = nullptr;
    ThreadBody *body = nullptr;
    MessageHistoryModel *model = nullptr;
    MessageHistoryView *view = nullptr;
    HistoryController *controller = nullptr;
    ThreadComposer *composer = nullptr;
    MessageActions *actions = nullptr;
    MessageSearch *search = nullptr;
    // Null unless both the voice notes and the voice preferences were supplied, so each use has to
    // test it.
    ThreadVoicePlayback *playback = nullptr;
    ThreadVoiceRecorder *recorder = nullptr;
    AttachmentPreviews *previews = nullptr;
    ThreadAttachmentFlow *attachments = nullptr;
    ThreadRelayPoll *poll = nullptr;
    ThreadSettingsFlow *settings = nullptr;
    std::unique_ptr<RouteActivity> route;
    // Kept so that remove() can cut this one connection by its handle.
    QMetaObject::Connection lifecycleConnection;
    // Raised with each chat the screen shows; work waiting for a frame
    // drops out when it moved.
    quint64 chatGeneration = 0;
    // Compared for equality only: a task notes the number when it begins, and a different number
    // later means that its voice work is out of date.
    int voiceSession = 0;
    // Set at the start of remove() and not lowered again. Handlers that touch the parts or the
    // stores return early once it is true.
    bool removing = false;
    // The capture protection asked for, the one last switched, and whether
    // a switch is under way (switches run one after the other).
    bool protectionWanted = false;
    // Empty until the first switch, which makes it differ from both true and false. The first
    // setting is therefore applied even when it asks for no protection.
    std::optional<bool> protectionApplied;
    bool protectionRunning = false;
    // A screen made before it is put in its window waits until it is shown.
    bool protectionWaitsForWindow = false;
    // Declared after the other data members, so it is destroyed before them.
    TaskScope scope{QStringLiteral("ThreadScreen")};

    // Switches the window's capture protection until it is as asked.
    static QCoro::Task<void> runProtection(QPointer<ThreadScreen> self)
    {
        // Runs until the applied value equals the wanted one. Say protection is wanted: true is
        // recorded and switched. If the setting flips during the wait, the next turn finds true
        // against false and switches again; the turn after that finds both false and stops. The
        // screen may be destroyed during the wait, so the guarded pointer is tested and the
        // private data fetched afresh on each turn.
        while (self) {
            Private &p = *self->d;
            if (p.protectionApplied == std::optional<bool>(p.protectionWanted))
                break;
            // A copy, because protectionWanted may change during the wait; the value recorded and
            // the value switched must be the same.
            const bool excluded = p.protectionWanted;
            // Recorded before the result is known. A refused switch thus counts as done and the
            // loop ends, where otherwise it would ask for the same refused value without end.
            p.protectionApplied = excluded;
            p.note(excluded ? QStringLiteral("protectionOn") : QStringLiteral("protectionOff"));
            try {
                co_await p.scope.guard(p.services.screenCaptureProtection().setExcludedFromCapture(self->window(), excluded));
            } catch (const CancelledError &) {
                // Cancellation has to leave the coroutine. It is caught ahead of the catch-all,
                // which would swallow it and let the loop go on.
                throw;
            } catch (...) {
                // Unsupported here, or refused: the screen works without it.
            }
        }
        // Nothing is awaited between the last comparison and this line, so a new request cannot
        // fall in between: it comes either before the comparison and is seen by the loop, or after
        // the flag is down and starts a run of its own.
        if (self)
            self->d->protectionRunning = false;
    }

    // Gives the scope a task without a result; anything the store's own call yields is dropped.
    static QCoro::Task<void> ensureReady(OskelStore *oskel) { co_await oskel->ensureReady(); }
};

ThreadScreen::ThreadScreen(ThreadScreenServices services, ThreadScreenParams params, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(std::move(services), std::move(params)))
{
    setObjectName(QStringLiteral("ThreadScreen"));
    setAutoFillBackground(true);
    // The argument has been moved from by now, so the rest of the constructor must read the stored
    // services.
    const ThreadScreenServices &s = d->services;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    d->header = new ThreadHeader(s, d->params.embedded, this);
    d->model = new MessageHistoryModel(s, this);
    d->view = new MessageHistoryView(*d->model, this);
    d->body = new ThreadBody(s, d->params.chatId, d->params.embedded, d->view, this);
    column->addWidget(d->header);
    column->addWidget(d->body, 1);
    // The callback may be held before the controller and the route exist. mayReportReads() is
    // harmless that early because a screen under construction is not visible, and that test comes
    // before the ones that use those two pointers.
    d->controller = new HistoryController(*d->model, *d->view, s.chatUnreadStore(), s.identityStore(),
                                          [this] { return mayReportReads(); }, this);
    d->model->setSenderLabel([this](const QString &senderId) { return senderLabelForId(senderId); });
    d->recorder = new ThreadVoiceRecorder(s, *this, this);
    // The composer is created on the body and placed in its composer area, so the body must come
    // first.
    d->composer = new ThreadComposer(s, *this, d->body);
    d->body->composerArea()->addWidget(d->composer);
    d->actions = new MessageActions(s, *this);
    d->search = new MessageSearch(s, *this);
    d->attachments = new ThreadAttachmentFlow(s, *this);
    // The tone callback leads back through the screen to the settings flow, which is created only
    // on the next line. It must not be called while the poll is being constructed.
    d->poll = new ThreadRelayPoll(*this, s, [this] { playNotificationTone(); });
    d->settings = new ThreadSettingsFlow(s, *this);
    d->route = std::make_unique<RouteActivity>(this);
    if (s.voiceNotes && s.voicePreferences) {
        d->playback = new ThreadVoicePlayback(*this, s.messageStore(), *s.voiceNotes, *s.voicePreferences, s.voicePlayer);
        d->playback->attach(*d->view);
    }
    // Without a media service the previews get an empty set of loaders, so the object exists in
    // either case and the delegate and the screen need no null test.
    d->previews = new AttachmentPreviews(s.media ? AttachmentPreviews::over(*s.media) : AttachmentPreviews::Loaders{}, d->scope, this);
    d->view->delegate()->setAttachmentPreviews(d->previews);
    // A changed preview repaints the viewport and leaves the model alone. The overload has to be
    // named because QWidget::update exists in several forms.
    connect(d->previews, &AttachmentPreviews::changed, d->view->viewport(), qOverload<>(&QWidget::update));

    // What the header, the body and the history ask for (the header's back
    // control closes the page or card itself).
    connect(d->header, &ThreadHeader::menuChosen, this, &ThreadScreen::headerMenuChosen);
    connect(d->header, &ThreadHeader::searchRequested, this, &ThreadScreen::openSearch);
    connect(d->header, &ThreadHeader::settingsRequested, this, &ThreadScreen::openSettings);
    connect(d->header, &ThreadHeader::editDisplayNameRequested, this, &ThreadScreen::editDisplayName);
    connect(d->body, &ThreadBody::latestMessagesRequested, this, [this] { d->controller->showLatestMessages(); });
    connect(d->body, &ThreadBody::undoneMessagesRestored, this, &ThreadScreen::restoreUndoneText);
    connect(d->view, &MessageHistoryView::quoteTapped, this, [this](const QString &id) { d->controller->jumpToMessage(id); });
    connect(d->view, &MessageHistoryView::replyRequested, this, &ThreadScreen::replyTo);
    connect(d->view, &MessageHistoryView::actionsRequested, this, &ThreadScreen::openMessageActions);
    connect(d->view, &MessageHistoryView::reactionTapped, this, [this](const QString &id, const QString &emoji) {
        // The view reports a message id, not a row, so the row is looked up when the tap arrives.
        // A message that is not loaded gives a row below zero and the tap is ignored. The status
        // and attachment handlers, replyTo() and openMessageActions() follow the same pattern.
        const int row = d->model->loadedRowOf(id);
        if (const ChatMessagePtr message = row < 0 ? nullptr : d->model->messageAt(row))
            d->scope.start(d->actions->toggleReaction(message, emoji), QStringLiteral("reaction"));
    });
    connect(d->view, &MessageHistoryView::statusTapped, this, [this](const QString &id) {
        const int row = d->model->loadedRowOf(id);
        if (const ChatMessagePtr message = row < 0 ? nullptr : d->model->messageAt(row))
            d->scope.start(d->actions->retryOutgoingMessage(message), QStringLiteral("retry"));
    });
    connect(d->view, &MessageHistoryView::attachmentTapped, this, [this](const QString &id) {
        const int row = d->model->loadedRowOf(id);
        if (const ChatMessagePtr message = row < 0 ? nullptr : d->model->messageAt(row))
            d->scope.start(openAttachmentPreview(message), QStringLiteral("attachment preview"));
    });
    connect(d->composer, &ThreadComposer::emojiPickerRequested, this, [this] { d->actions->showComposerEmojiPicker(); });
    connect(d->composer, &ThreadComposer::voiceRecordingRequested, this, [this] {
        d->note(QStringLiteral("startVoiceRecording"));
        d->scope.start(d->recorder->startRecording(), QStringLiteral("voice recording"));
    });
    connect(d->composer, &ThreadComposer::gifPickerRequested, this, [this] {
        d->note(QStringLiteral("openGifPicker"));
        d->attachments->openGifPicker();
    });
    connect(d->composer, &ThreadComposer::attachmentPickerRequested, this, [this] {
        d->note(QStringLiteral("openAttachmentPicker"));
        d->scope.start(d->attachments->openAttachmentPicker(), QStringLiteral("attachment picker"));
    });
    // A jump to a message that is gone says so as the composer's failures do.
    connect(d->controller, &HistoryController::snackBar, this, [this](const QString &text) {
        if (text == kOriginalMessageGone)
            d->composer->showComposerFailure(text);
        else
            showSnack(text);
    });
    connect(d->controller, &HistoryController::readSweepRequested, this, &ThreadScreen::sweepVisibleReadReceipts);
    connect(d->route.get(), &RouteActivity::changed, this, &ThreadScreen::dependenciesChanged);

    // A change of theme, readability, format or contacts refreshes the
    // texts and colours in place, the rows' too; one of the chats, the
    // header and banners only (the rows show nothing of the chat record).
    // The appearance map redraws the wallpaper; the typing map, the line.
    const auto refreshOn = [this](auto &notifier) { notifier.addListener(this, [this] { refresh(); }); };
    refreshOn(s.oskelThemeStore().themeNotifier());
    refreshOn(s.chatReadabilityStore().enabledNotifier());
    refreshOn(s.dateTimeFormatStore().formatNotifier());
    refreshOn(s.contactsStore().contactsNotifier());
    s.chatStore().chatsNotifier().addListener(this, [this] { refreshFrame(); });
    s.chatAppearanceStore().appearancesNotifier().addListener(this, [this] { refreshLook(); });
    s.typingIndicatorService().state().typingByChat().addListener(this, [this] { refreshTyping(); });

    // The header gets its full inputs before create() runs, because refreshHistoryState() there
    // changes only the unread flag in whatever inputs the header already holds.
    refreshFrame();
    refreshLook();
    refreshTyping();
    create();
}

ThreadScreen::~ThreadScreen()
{
    // Must come before the deletes: it still saves the draft through the composer, stops the poll
    // and releases the players and the recorder.
    remove();
    // The parts go before the screen's members do: nothing they say on the
    // way out reaches the screen.
    delete d->playback;
    // The poll goes before the settings flow, since its tone callback ends in a call on that flow.
    delete d->poll;
    delete d->settings;
    delete d->search;
    delete d->actions;
    delete d->recorder;
    // Built over the model and the view, the controller goes while the model and the body still
    // stand.
    delete d->controller;
    delete d->header;
    delete d->body;
    delete d->model;
}

const ThreadScreenParams &ThreadScreen::params() const
{
    return d->params;
}

// Takes new parameters for the same widget. A different chat id leads to repoint(); any other
// difference, such as a new title, only refreshes the texts in place; equal parameters do nothing.
void ThreadScreen::setParams(ThreadScreenParams params)
{
    // The header and the body were built for one value of embedded, so the first value is kept. It
    // is set before the comparison, so that a difference in this field alone does not count as a
    // change.
    params.embedded = d->params.embedded;
    if (params == d->params)
        return;
    // From here on the stored parameters name the new chat. The old ones survive only in the local
    // copy, which repoint() needs to close the old chat.
    const ThreadScreenParams previous = std::exchange(d->params, std::move(params));
    if (previous.chatId != d->params.chatId)
        repoint(previous);
    else
        refresh();
}

MessageHistoryModel &ThreadScreen::historyModel() const
{
    return *d->model;
}

MessageHistoryView &ThreadScreen::historyView() const
{
    return *d->view;
}

HistoryController &ThreadScreen::historyController() const
{
    return *d->controller;
}

ThreadHeader &ThreadScreen::header() const
{
    return *d->header;
}

ThreadComposer &ThreadScreen::composer() const
{
    return *d->composer;
}

MessageActions &ThreadScreen::messageActions() const
{
    return *d->actions;
}

MessageSearch &ThreadScreen::messageSearch() const
{
    return *d->search;
}

ThreadVoicePlayback *ThreadScreen::voicePlayback() const
{
    return d->playback;
}

ThreadSettingsFlow &ThreadScreen::settingsFlow() const
{
    return *d->settings;
}

ThreadVoiceRecorder &ThreadScreen::voiceRecorder() const
{
    return *d->recorder;
}

ThreadAttachmentFlow &ThreadScreen::attachmentFlow() const
{
    return *d->attachments;
}

ThreadRelayPoll &ThreadScreen::relayPoll() const
{
    return *d->poll;
}

TaskScope &ThreadScreen::taskScope() const
{
    return d->scope;
}

ThreadBody &ThreadScreen::body() const
{
    return *d->body;
}

// Only the width follows the contents. The height is a constant, so longer or shorter contents do
// not change the size the screen asks for.
QSize ThreadScreen::sizeHint() const
{
    return QSize(QWidget::sizeHint().width(), 4096);
}

// --- The chat's names ----------------------------------------------------

bool ThreadScreen::isDirectMessageThread() const
{
    return d->params.isDirectMessageThread();
}

namespace {

// The contact id is dereferenced on the word of isDirectMessageThread() alone, so that test must
// hold only when an id is set. displayTitle() and categoryLabel() rely on the same rule. Other
// threads give an empty string.
QString trimmedContactId(const ThreadScreenParams &params)
{
    return params.isDirectMessageThread() ? params.contactId->trimmed() : QString();
}

} // namespace

// The contact is looked up for a direct thread only, and a missing contact or chat is passed on as
// null. The two local pointers keep the records alive while ThreadTitles reads them through plain
// pointers.
QString ThreadScreen::displayTitle() const
{
    const bool direct = isDirectMessageThread();
    const ContactPtr contact = direct ? d->services.contactsStore().getById(NormalizedId(*d->params.contactId)) : nullptr;
    const ChatThreadPtr chat = d->services.chatStore().getChat(NormalizedId(d->params.chatId));
    return ThreadTitles::displayTitle(contact.get(), chat.get(), d->params.title, direct);
}

std::optional<QString> ThreadScreen::categoryLabel() const
{
    const bool direct = isDirectMessageThread();
    const ContactPtr contact = direct ? d->services.contactsStore().getById(NormalizedId(*d->params.contactId)) : nullptr;
    const ChatThreadPtr chat = d->services.chatStore().getChat(NormalizedId(d->params.chatId));
    return ThreadTitles::categoryLabel(contact.get(), chat.get(), direct);
}

// The contact lookup uses the trimmed id and is skipped when nothing is left of it, while
// ThreadTitles gets the id as it came. The title is worked out only for a direct thread. The
// history model and the typing line both take their names from here.
QString ThreadScreen::senderLabelForId(const QString &senderId) const
{
    const QString id = senderId.trimmed();
    const ContactPtr contact = id.isEmpty() ? nullptr : d->services.contactsStore().getById(NormalizedId(id));
    const bool direct = isDirectMessageThread();
    return ThreadTitles::senderLabel(senderId, d->services.identityStore().publicId(), contact.get(), direct,
                                     direct ? displayTitle() : QString());
}

QString ThreadScreen::currentSenderId() const
{
    return ThreadTitles::currentSenderId(d->services.identityStore().publicId());
}

bool ThreadScreen::isOutgoingMessage(const ChatMessage &message) const
{
    return d->services.identityStore().isSelfSender(message.senderId());
}

// The screen must be visible and staying, with no jump still settling and the application resumed.
// Rows that pass by during a jump are thus not reported as read.
bool ThreadScreen::mayReportReads() const
{
    if (d->removing || !isVisible() || d->controller->state().jumpSettling)
        return false;
    if (d->services.appLifecycle().state() != AppLifecycleState::Resumed)
        return false;
    // A route whose state is not known counts as current, as it does in dependenciesChanged() and
    // lifecycleChanged(); only a definite false blocks the reports.
    return d->route->isCurrent().value_or(true);
}

// False as soon as removal has begun, even for the chat still named in the parameters.
bool ThreadScreen::showsChat(const QString &chatId) const
{
    return !d->removing && d->params.chatId == chatId;
}

int ThreadScreen::voiceSession() const
{
    return d->voiceSession;
}

// The chat id alone is not enough. A task that noted chat A and session 3 would match again after
// a switch to B and back to A; once the session has moved to 4 it no longer does.
bool ThreadScreen::voiceSessionMatches(const QString &chatId, int session) const
{
    return showsChat(chatId) && d->voiceSession == session;
}

void ThreadScreen::bumpVoiceSession()
{
    ++d->voiceSession;
}

bool ThreadScreen::isRemoving() const
{
    return d->removing;
}

// Either source is enough: a message object whose own flag is not set still counts as removed when
// the model lists its id.
bool ThreadScreen::localMediaRemoved(const ChatMessage &message) const
{
    return message.localMediaRemoved() || d->model->removedMediaIds().contains(message.id());
}

AttachmentPreviews &ThreadScreen::attachmentPreviews() const
{
    return *d->previews;
}

// The message is taken by value, so the coroutine's frame keeps it alive while the bytes are being
// read. A null message gives no bytes.
QCoro::Task<std::optional<QByteArray>> ThreadScreen::readAttachmentPreviewBytes(ChatMessagePtr message)
{
    if (!message)
        co_return std::nullopt;
    co_return co_await d->previews->readPreviewBytes(AttachmentContent::of(*message, localMediaRemoved(*message)));
}

QCoro::Task<void> ThreadScreen::openAttachmentPreview(ChatMessagePtr message)
{
    d->note(QStringLiteral("openAttachmentPreview"));
    // The step has been noted by now, so an observer sees the request even when there is nothing
    // to open.
    if (!message || !d->services.media)
        co_return;
    co_await AttachmentPreviewScreen::open(this, message, localMediaRemoved(*message),
                                           AttachmentPreviewServices::over(*d->services.media));
}

void ThreadScreen::showSnack(const QString &text, qint64 durationMs)
{
    if (!d->removing)
        showConversationSnack(this, text, durationMs);
}

// --- Creation, re-pointing, removal ----------------------------------------

void ThreadScreen::create()
{
    const ThreadScreenServices &s = d->services;
    const QString chatId = d->params.chatId;

    // Upright or on either side, while the conversation is open.
    if (s.orientation)
        s.orientation->pushUnawaited({DeviceOrientation::PortraitUp, DeviceOrientation::LandscapeLeft, DeviceOrientation::LandscapeRight});
    d->note(QStringLiteral("observeLifecycle"));
    d->lifecycleConnection = connect(&s.appLifecycle(), &AppLifecycle::stateChanged, this, &ThreadScreen::lifecycleChanged);

    d->note(QStringLiteral("observeDrafts"));
    s.chatDraftStore().dataRevision().addListener(this, [this] { draftDataChanged(); });
    restoreTextDraft();
    d->note(QStringLiteral("observeRemovedMedia"));
    connect(d->model, &MessageHistoryModel::removedMediaChanged, this, &ThreadScreen::localMediaChanged);

    d->note(QStringLiteral("observeScroll"));
    // Connected before the unread anchor is captured, so a state change signalled by the capture
    // already reaches the header and the body.
    connect(d->controller, &HistoryController::stateChanged, this, &ThreadScreen::refreshHistoryState);

    // The controller shows the chat at its first unread message, or at the
    // end.
    d->note(QStringLiteral("captureUnreadAnchor"));
    // The anchor is captured before the unread store is told that the chat is open. repoint()
    // keeps the same order.
    d->controller->captureUnreadAnchor(chatId);

    d->note(QStringLiteral("trackChatOpen"));
    s.chatUnreadStore().trackChatOpen(NormalizedId(chatId));

    d->note(QStringLiteral("observeReadReceipts"));
    if (s.readReceipts)
        s.readReceipts->sendReadReceiptsNotifier().addListener(this, [this] { readReceiptsSettingChanged(); });
    d->note(QStringLiteral("observeScreenshots"));
    s.securityStore().screenshotsAllowedNotifier().addListener(this, [this] { applyScreenshotProtection(); });
    applyScreenshotProtection();

    configurePlayers();

    d->note(QStringLiteral("ensureReady"));
    // Only started, not waited for: the rest of create() runs without knowing whether the store is
    // ready.
    d->scope.start(Private::ensureReady(&s.oskelStore()), QStringLiteral("ensure ready"));

    schedulePollUnlessAutomatic();
    refreshHistoryState();
    // Makes this the active chat for the typing service. Called from the constructor, the screen
    // is not yet visible, so no read sweep comes of it; the first one is left to
    // afterFrameSteps().
    dependenciesChanged();

    // Ties the callback to the chat shown now. If the screen opens at generation 0 and changes
    // chat before the frame, this callback finds 1 and does nothing, while the one from repoint()
    // carries 1 and runs. Without the number the steps would run twice for the new chat.
    const quint64 generation = d->chatGeneration;
    AfterFrame::run(this, d->scope, [this, generation] {
        if (generation == d->chatGeneration)
            afterFrameSteps();
    });
}

// The steps that wait for a frame, run for a newly opened chat and again after each change of
// chat.
void ThreadScreen::afterFrameSteps()
{
    if (d->removing)
        return;
    d->note(QStringLiteral("markReadIfNearBottom"));
    d->controller->markThreadReadIfNearBottom(false);
    sweepVisibleReadReceipts();
    const ThreadScreenParams &p = d->params;
    // True for a query that is absent or only spaces. One usable criterion opens the search: a
    // query of two spaces with no sender and no dates opens nothing, while a date range alone is
    // enough.
    const bool blank = [](const std::optional<QString> &v) { return !v || v->trimmed().isEmpty(); }(p.initialQuery);
    const bool blankSender = !p.initialSenderId || p.initialSenderId->trimmed().isEmpty();
    if (!blank || !blankSender || p.initialDateRange)
        openInitialSearch();
}

void ThreadScreen::repoint(const ThreadScreenParams &previous)
{
    const ThreadScreenServices &s = d->services;
    const QString oldId = previous.chatId;
    const QString newId = d->params.chatId;
    // Raised before anything else is touched, so that a frame callback still waiting for the old
    // chat drops out.
    ++d->chatGeneration;

    d->note(QStringLiteral("leaveChat"));
    s.typingIndicatorService().leaveChat(oldId);
    d->note(QStringLiteral("setActiveChat"));
    s.typingIndicatorService().setActiveChat(newId);

    resetVoiceForChatChange();
    // Text still in the composer belongs to the old chat, though the parameters already name the
    // new one, so the old id is passed along. The order matters: save, then reset, then restore.
    // Resetting first would lose the text, and restoring first would mix the two drafts.
    saveDraftForChatChange(oldId);
    resetComposerForChatChange();
    restoreTextDraft();

    // Targets, highlight, both timers, the sticky record and settling go;
    // the scroll generation moves on.
    d->note(QStringLiteral("resetHistory"));
    d->controller->resetForChatChange();

    d->note(QStringLiteral("noteChatClosed"));
    s.chatUnreadStore().noteChatClosed(NormalizedId(oldId));
    d->note(QStringLiteral("trackChatOpen"));
    s.chatUnreadStore().trackChatOpen(NormalizedId(newId));

    // Needed even though the poll is scheduled again below: while the background sync is active
    // that call arms nothing, and a pass armed for the old chat would stay armed.
    cancelPoll();

    d->note(QStringLiteral("captureUnreadAnchor"));
    d->controller->captureUnreadAnchor(newId);

    // Done before the poll is armed again, so the first pass for the new chat starts without the
    // old chat's envelopes, receipts and read targets.
    clearReceiptState();
    resetPreviewCaches();
    schedulePollUnlessAutomatic();

    d->body->setChatId(newId);
    // These four calls are not the same as refresh(), which leaves out the wallpaper and the state
    // of the history.
    refreshFrame();
    refreshLook();
    refreshTyping();
    refreshHistoryState();

    const quint64 generation = d->chatGeneration;
    AfterFrame::run(this, d->scope, [this, generation] {
        if (generation == d->chatGeneration)
            afterFrameSteps();
    });
}

void ThreadScreen::remove()
{
    const ThreadScreenServices &s = d->services;
    const QString chatId = d->params.chatId;
    // Raised first, so that anything the following steps set off finds the screen already leaving
    // and returns.
    d->removing = true;

    d->note(QStringLiteral("leaveChat"));
    s.typingIndicatorService().leaveChat(chatId);
    d->note(QStringLiteral("unobserveLifecycle"));
    disconnect(d->lifecycleConnection);

    // The composer still holds its text and the parameters still name the chat, so the draft is
    // saved under the right id.
    saveTextDraft();

    d->note(QStringLiteral("stopListening"));
    // Null for the signal and the slot cuts each connection from this sender to the screen, the
    // lambdas included, because they were connected with the screen as their context.
    disconnect(d->model, nullptr, this, nullptr);
    disconnect(d->controller, nullptr, this, nullptr);
    disconnect(d->view, nullptr, this, nullptr);
    cancelPoll();

    d->note(QStringLiteral("noteChatClosed"));
    s.chatUnreadStore().noteChatClosed(NormalizedId(chatId));

    releasePlayers();
    // The screenshot setting and the stores stop reaching the screen with
    // it (their listeners hold it as their context). Capture protection is
    // left as the setting says.
    if (s.orientation)
        s.orientation->popUnawaited();
    d->note(QStringLiteral("cancelWork"));
    d->scope.cancel();
}

// --- Following the application --------------------------------------------

void ThreadScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Lowered before the call, which works it out anew. Qt already reports the widget as visible
    // when this event arrives, so this time the switch goes ahead.
    if (d->protectionWaitsForWindow) {
        d->protectionWaitsForWindow = false;
        applyScreenshotProtection();
    }
}

void ThreadScreen::dependenciesChanged()
{
    if (d->removing)
        return;
    const ThreadScreenServices &s = d->services;
    // Only a route known to be covered leaves the chat. An unknown state is treated as open and
    // makes the chat active.
    if (d->route->isCurrent() == std::optional<bool>(false)) {
        d->note(QStringLiteral("leaveChat"));
        s.typingIndicatorService().leaveChat(d->params.chatId);
    } else {
        d->note(QStringLiteral("setActiveChat"));
        s.typingIndicatorService().setActiveChat(d->params.chatId);
    }
    if (mayReportReads())
        sweepVisibleReadReceipts();
}

void ThreadScreen::lifecycleChanged()
{
    if (d->removing)
        return;
    const ThreadScreenServices &s = d->services;
    // Any state other than resumed saves the draft and does nothing more, so the text is stored
    // even if the application does not come back.
    if (s.appLifecycle().state() != AppLifecycleState::Resumed) {
        saveTextDraft();
        return;
    }
    if (d->route->isCurrent().value_or(true)) {
        d->note(QStringLiteral("setActiveChat"));
        s.typingIndicatorService().setActiveChat(d->params.chatId);
    }
    sweepVisibleReadReceipts();
    update();
}

void ThreadScreen::applyScreenshotProtection()
{
    if (d->removing)
        return;
    d->protectionWanted = !d->services.securityStore().screenshotsAllowedNotifier().value();
    // The window is the one the screen is shown in: a screen still on its
    // own is switched once it is shown, never as a window of its own.
    d->protectionWaitsForWindow = !parentWidget() && !isVisible();
    // With a run under way it is enough to have recorded the wish, because the loop compares again
    // after each switch. A second run would let two switches overlap.
    if (d->protectionRunning || d->protectionWaitsForWindow)
        return;
    // Raised before the start, because the task runs at once up to its first wait. When nothing
    // needs switching it ends there and lowers the flag; raising it afterwards would leave it up
    // and block later switches.
    d->protectionRunning = true;
    // One switch at a time, the newest setting last.
    d->scope.start(Private::runProtection(QPointer<ThreadScreen>(this)), QStringLiteral("screen capture protection"));
}

// The typing line is included because its names come from the contacts, which are among the causes
// of a refresh.
void ThreadScreen::refresh()
{
    if (d->removing)
        return;
    refreshFrame();
    d->model->refreshAll();
    d->composer->refresh();
    refreshTyping();
}

void ThreadScreen::refreshFrame()
{
    if (d->removing)
        return;
    const ThreadScreenServices &s = d->services;
    const OskelThemeColors colors = s.oskelThemeStore().activePalette().colors();
    // Starts from the present palette and replaces only the window colour, which the automatic
    // background fill paints; the other roles stay as they are.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, colors.background);
    setPalette(pal);

    const QString title = displayTitle();
    ThreadHeaderInputs inputs;
    inputs.displayTitle = title;
    inputs.categoryLabel = categoryLabel();
    inputs.direct = isDirectMessageThread();
    inputs.contactId = trimmedContactId(d->params);
    // Read from the controller each time. Left at its default, it would make any refresh of the
    // frame drop the header's unread mark.
    inputs.hasUnreadAnchor = d->controller->state().unreadAnchor.has_value();
    if (!(inputs == d->header->inputs()))
        d->header->setInputs(inputs);
    d->header->setColors(colors);

    d->body->setColors(colors);
    d->composer->setColors(colors);
    d->body->setContact(inputs.contactId, title);
    d->body->refreshTransportNotice(inputs.direct);
}

void ThreadScreen::refreshLook()
{
    if (d->removing)
        return;
    d->body->setLook(WallpaperBackdrop::lookFor(d->services.chatAppearanceStore().getForChat(d->params.chatId)));
}

void ThreadScreen::refreshTyping()
{
    if (d->removing)
        return;
    const TypingIndicatorState::TypingByChat &typing = d->services.typingIndicatorService().state().typingByChat().value();
    // A chat with nobody typing has no entry and yields an empty list, and passing that on clears
    // the line. The ids are copied out, so the sort does not touch the shared state.
    QStringList ids = typing.value(d->params.chatId).values();
    // A set has no order of its own: the line names them in id order.
    std::sort(ids.begin(), ids.end());
    QStringList labels;
    labels.reserve(ids.size());
    for (const QString &id : std::as_const(ids))
        labels.append(senderLabelForId(id));
    d->body->typingLine()->setTypingLabels(labels);
}

void ThreadScreen::refreshHistoryState()
{
    if (d->removing)
        return;
    d->body->setLatestMessagesShown(d->controller->latestButtonShown());
    const bool anchor = d->controller->state().unreadAnchor.has_value();
    // The history state may change without the anchor doing so, so the header is touched only on a
    // difference. The other inputs are kept as refreshFrame() last set them.
    if (d->header->inputs().hasUnreadAnchor != anchor) {
        ThreadHeaderInputs inputs = d->header->inputs();
        inputs.hasUnreadAnchor = anchor;
        d->header->setInputs(inputs);
    }
}

void ThreadScreen::headerMenuChosen(const QString &value)
{
    if (value == QLatin1String("unread")) {
        // The anchor may have gone since the menu was opened, in which case the choice does
        // nothing.
        if (const auto anchor = d->controller->state().unreadAnchor)
            d->controller->jumpToMessage(*anchor);
    } else if (value == QLatin1String("mute")) {
        d->scope.start(showChatMuteOptions(this, d->services.pushStore(), d->params.chatId), QStringLiteral("mute options"));
    } else if (value == QLatin1String("saved") || value == QLatin1String("media")) {
        // The menu value doubles as the name of the tab to open, so the two must stay spelled
        // alike. Values not listed here are ignored.
        openCollection(value);
    }
}

void ThreadScreen::localMediaChanged()
{
    // Previews already read may show media that has just been removed, so they are dropped along
    // with the playback state.
    resetPreviewCaches();
    resetVoiceForRemovedMedia();
}

void ThreadScreen::schedulePollUnlessAutomatic()
{
    if (!d->services.oskelMailboxSyncService().isAutomaticPollingActive())
        schedulePoll();
}

// --- Entries for the later parts -------------------------------------------

void ThreadScreen::restoreTextDraft()
{
    d->note(QStringLiteral("restoreTextDraft"));
    d->composer->restoreTextDraft();
}

void ThreadScreen::saveTextDraft()
{
    d->note(QStringLiteral("saveTextDraft"));
    d->composer->saveTextDraft();
}

void ThreadScreen::saveDraftForChatChange(const QString &oldChatId)
{
    d->note(QStringLiteral("saveDraftForChatChange"));
    d->composer->saveDraftForChatChange(oldChatId);
}

void ThreadScreen::resetComposerForChatChange()
{
    d->note(QStringLiteral("resetComposer"));
    d->composer->resetForChatChange();
}

void ThreadScreen::draftDataChanged()
{
    if (d->removing)
        return;
    d->note(QStringLiteral("draftDataChanged"));
    // The same reset as for a change of chat, although the chat stays: playback and recording
    // start afresh before the composer takes in the changed drafts.
    resetVoiceForChatChange();
    d->composer->draftDataChanged();
}

void ThreadScreen::restoreUndoneText(const QList<ChatMessagePtr> &messages)
{
    d->note(QStringLiteral("restoreUndoneText"));
    d->composer->restoreUndoneText(messages);
}

void ThreadScreen::replyTo(const QString &messageId)
{
    d->note(QStringLiteral("replyTo:") + messageId);
    const int row = d->model->loadedRowOf(messageId);
    if (const ChatMessagePtr message = row < 0 ? nullptr : d->model->messageAt(row))
        d->composer->startReplyDraft(message);
}

void ThreadScreen::openMessageActions(const QString &messageId)
{
    d->note(QStringLiteral("messageActions:") + messageId);
    const int row = d->model->loadedRowOf(messageId);
    if (const ChatMessagePtr message = row < 0 ? nullptr : d->model->messageAt(row))
        d->scope.start(d->actions->showMessageActions(message), QStringLiteral("message actions"));
}

void ThreadScreen::configurePlayers()
{
    d->note(QStringLiteral("configurePlayers"));
    d->settings->configureTonePlayer();
    if (d->playback)
        d->scope.start(d->playback->configure(), QStringLiteral("voice player"));
}

void ThreadScreen::releasePlayers()
{
    d->note(QStringLiteral("releasePlayers"));
    // Moved on before the players go, so voice work still under way holds an old number when it
    // returns.
    bumpVoiceSession();
    if (d->playback)
        d->scope.start(d->playback->dispose(), QStringLiteral("voice release"));
    d->recorder->release();
    d->settings->releaseTonePlayer();
}

void ThreadScreen::resetVoiceForChatChange()
{
    d->note(QStringLiteral("resetVoice"));
    // With a playback part, the reset is left to that part. Without one the screen moves the
    // session on itself, so that voice work begun earlier, such as a recording, stops matching.
    if (d->playback)
        d->playback->resetForChatChange();
    else
        bumpVoiceSession();
    d->recorder->resetForChatChange();
}

void ThreadScreen::resetPreviewCaches()
{
    d->note(QStringLiteral("resetPreviewCaches"));
    d->previews->reset();
}
void ThreadScreen::resetVoiceForRemovedMedia()
{
    d->note(QStringLiteral("resetVoiceForRemovedMedia"));
    // Only the playback is reset. A recording under way is left alone, unlike in
    // resetVoiceForChatChange().
    if (d->playback)
        d->playback->resetForRemovedMedia();
}

void ThreadScreen::schedulePoll()
{
    d->note(QStringLiteral("schedulePoll"));
    d->poll->schedule();
}

void ThreadScreen::cancelPoll()
{
    d->note(QStringLiteral("cancelPoll"));
    d->poll->cancel();
}

void ThreadScreen::sweepVisibleReadReceipts()
{
    d->note(QStringLiteral("readSweep"));
    // Scrolling, a route coming back, a resumed application and the first frame of a chat all end
    // here. The sweep itself waits for a frame, so the row positions it reads are settled ones.
    d->poll->scheduleReadSweep();
}

void ThreadScreen::readReceiptsSettingChanged()
{
    if (d->removing)
        return;
    d->note(QStringLiteral("readReceiptsSettingChanged"));
    d->poll->readReceiptsSettingChanged();
}

void ThreadScreen::clearReceiptState()
{
    d->note(QStringLiteral("clearReceiptState"));
    d->poll->clearForChatChange();
}

void ThreadScreen::openInitialSearch()
{
    d->note(QStringLiteral("openInitialSearch"));
    d->search->showInitialMessageSearch();
}

void ThreadScreen::openSearch()
{
    d->note(QStringLiteral("openSearch"));
    d->scope.start(d->search->showMessageSearch(), QStringLiteral("message search"));
}

void ThreadScreen::openCollection(const QString &tab)
{
    d->note(QStringLiteral("openCollection:") + tab);
    d->search->showMessageCollection(tab);
}
void ThreadScreen::openSettings()
{
    d->note(QStringLiteral("openSettings"));
    d->scope.start(d->settings->openSettingsSheet(), QStringLiteral("chat settings"));
}

void ThreadScreen::editDisplayName()
{
    d->note(QStringLiteral("editDisplayName"));
    d->scope.start(d->settings->showDisplayNameEditor(), QStringLiteral("display name"));
}

void ThreadScreen::playNotificationTone()
{
    d->note(QStringLiteral("playNotificationTone"));
    // Reached from the relay poll through the callback given to it in the constructor.
    d->settings->playNotificationTone();
}
