/*
 * Takes photos, videos, GIFs and stickers from the user's choice to a recorded message in the
 * outbox. Picked images go through reviewPhotoBatch(), a single other file or a GIF through
 * sendAttachment(); both then run prepareAndQueueAttachment() inside the outbound limiter, which
 * encrypts, records and calls queuePreparedAttachment(). Stickers have no file and go straight to
 * the message store and the outbox. Each file flow notes the chat id and the draft generation when
 * it begins and checks them again after waits, since the user may have left the chat. The flow
 * object dies with its screen, so the coroutines hold weak pointers and copies of the services.
 */
#include "screens/conversation/thread_attachment_flow.h"

#include "core/async/completer.h"
#include "core/async/off_loop.h"
#include "core/async/task_scope.h"
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_layout.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/attachments/attachment_work_limiter.h"
#include "core/attachments/image_send_preparation.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/messages/message_preview.h"
#include "core/normalized_id.h"
#include "core/oskel/outbox_service.h"
#include "main/screen_placeholder.h"
#include "platform/app_lifecycle.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/chat_draft_store.h"
#include "state/interrupted_attachment_preparation.h"
#include "state/media_cipher.h"
#include "state/media_policy_store.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/security_store.h"
#include "state/stand_ins/sticker_store.h"
#include "widgets/attachment_options_sheet.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/photo_batch_review_sheet.h"
#include "widgets/photo_caption_sheet.h"
#include "widgets/undo_send_bar.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

// Shown as a snack by openAttachmentPicker() before anything has been read or stored.
const QString ThreadAttachmentFlow::kTooManyFiles =
    QStringLiteral("Choose up to 10 photos, or one video at a time. Nothing was sent.");
const QString ThreadAttachmentFlow::kPhotoOptionsFailed =
    QStringLiteral("Could not process this attachment with the selected photo options.");
const QString ThreadAttachmentFlow::kConversationGone = QStringLiteral("This conversation is no longer available.");
const QString ThreadAttachmentFlow::kFileNotOpened = QStringLiteral("A selected file could not be opened.");
const QString ThreadAttachmentFlow::kPhotoNotSaved = QStringLiteral("The photo could not be saved.");
// Recorded as the reason on the message itself, by queuePreparedAttachment(), and not shown as a
// snack.
const QString ThreadAttachmentFlow::kPhotoNotQueued =
    QStringLiteral("The photo was saved but could not be queued. Retry from the chat.");
const QString ThreadAttachmentFlow::kComposerBusy = QStringLiteral("Composer is busy");
const QString ThreadAttachmentFlow::kStickerNotSaved = QStringLiteral("Sticker could not be saved");
const QString ThreadAttachmentFlow::kStickerNotSent = QStringLiteral("Sticker could not be sent. Try again.");
const QString ThreadAttachmentFlow::kGifDisplayName = QStringLiteral("GIF.gif");
// Each of these has a row in guessMimeType(). An extension added here alone would be taken for
// application/octet-stream and so not count as an image.
const QStringList ThreadAttachmentFlow::kPickableExtensions = {
    QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp"), QStringLiteral("gif"),
    QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv"), QStringLiteral("webm")};

namespace {

// Bounds the file as picked as well as the bytes after preparation, which can differ in size.
constexpr qint64 kMaxBytes = AttachmentLimits::kMaxPlaintextBytes;

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The length of the file, 1 to 16 MiB; else "invalid_plaintext_size".
qint64 requireFileLength(const QString &path)
{
    // QFileInfo gives 0 for a file that doesn't exist, so a vanished file is refused here like an
    // empty one.
    const qint64 length = QFileInfo(path).size();
    if (length < 1 || length > kMaxBytes)
        throw AttachmentLimitException(QStringLiteral("invalid_plaintext_size"));
    return length;
}

// The caption, or "Attachment: <name>" without one.
QString bodyFor(const QString &caption, const QString &displayName)
{
    return caption.isEmpty() ? QStringLiteral("Attachment: ") + displayName : caption;
}

// The name with its last extension replaced by ".png".
QString pngName(const QString &name)
{
    // "holiday.jpeg" becomes "holiday.png", "a.b.webp" becomes "a.b.png", and a name without a dot
    // just gets the ending.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? name : name.left(dot)) + QStringLiteral(".png");
}

// The thumbnail of the photo at `path`, made in the outbound limiter; the
// bytes read are zero-filled whether or not it worked.
QCoro::Task<std::optional<QByteArray>> thumbnailOf(AttachmentWorkLimiter &limiter, QString path, QString mime, qint64 length)
{
    // The length is passed to the limiter along with the work, and also to the read, which is told
    // what size to expect.
    co_return co_await limiter.run<std::optional<QByteArray>>(
        [path, mime, length]() -> QCoro::Task<std::optional<QByteArray>> {
            QByteArray bytes = co_await AttachmentLimits::readFileBounded(path, kMaxBytes, length);
            std::optional<QByteArray> thumbnail;
            std::exception_ptr failure;
            try {
                thumbnail = co_await Async::offLoop([bytes, mime] { return ImageSendPreparation::photoCaptionThumbnail(bytes, mime); });
            } catch (...) {
                failure = std::current_exception();
            }
            Bytes::wipe(bytes);
            if (failure)
                std::rethrow_exception(failure);
            co_return thumbnail;
        },
        length);
}

} // namespace

struct ThreadAttachmentFlow::Private
{
    Private(ThreadScreenServices s, ThreadScreen &screen) : services(std::move(s)), screen(&screen) { }

    ThreadScreenServices services;
    // Weak, because coroutines copy it and may resume after the screen is gone; each use after a
    // wait has to test it first.
    QPointer<ThreadScreen> screen;
};

// Whether a flow of `chatId` begun under `token` may go on; works without
// the flow object, which goes with its screen.
static bool flowActive(const QPointer<ThreadScreen> &screen, const ThreadScreenServices &s, const QString &chatId,
                       const QString &token)
{
    if (!screen || !screen->showsChat(chatId))
        return false;
    // The token is the chat's draft generation as it was when the flow began. Once the store gives
    // another one, the flow belongs to a state of the chat that is over.
    if (s.chatDraftStore().generationFor(NormalizedId(chatId)) != token)
        return false;
    const AppLifecycleState state = s.appLifecycle().state();
    // Paused, hidden and detached stop a flow; any other state, such as a window that has merely
    // lost the focus, lets it go on.
    return state != AppLifecycleState::Paused && state != AppLifecycleState::Hidden && state != AppLifecycleState::Detached;
}

// The weaker test, for steps that touch the screen after the message is recorded: it looks neither
// at the draft generation nor at the application's state.
static bool screenShows(const QPointer<ThreadScreen> &screen, const QString &chatId)
{
    return screen && screen->showsChat(chatId);
}

// Deletes a file the attachment store staged (a downloaded GIF); any other
// file is refused by the store and stays. Never fails.
static void deleteOwnedAttachmentStage(const ThreadScreenServices &s, const QString &path)
{
    if (!s.attachments.platformStorage)
        return;
    try {
        AttachmentStorageLayout::openProduction(*s.attachments.platformStorage).deleteOwnedStagingFile(path);
    } catch (...) {
        // Not the store's, or already gone.
    }
}

// Callers take this before their first wait, so the message answers what was being replied to when
// the flow began, whatever the composer holds later.
static std::optional<MessageReplyPreview> replyPreviewOf(const QPointer<ThreadScreen> &screen)
{
    if (!screen)
        return std::nullopt;
    const ChatMessagePtr target = screen->composer().replyTarget();
    return target ? std::optional(MessagePreview::replyPreviewFor(*target)) : std::nullopt;
}

// The screen is the QObject parent and destroys the flow, which is why the coroutines below keep a
// QPointer to it and test that before calling its methods.
ThreadAttachmentFlow::ThreadAttachmentFlow(ThreadScreenServices services, ThreadScreen &screen)
    : QObject(&screen), d(std::make_unique<Private>(std::move(services), screen))
{
}

ThreadAttachmentFlow::~ThreadAttachmentFlow() = default;

// Goes by the ending alone, in any letter case: "IMG.JPG" gives image/jpeg. The answer serves to
// choose the flow and the preview; prepareAndQueueAttachment() later inspects the bytes
// themselves.
QString ThreadAttachmentFlow::guessMimeType(const QString &fileName)
{
    static const QList<std::pair<QString, QString>> table = {
        {QStringLiteral(".png"), QStringLiteral("image/png")},   {QStringLiteral(".jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral(".jpeg"), QStringLiteral("image/jpeg")}, {QStringLiteral(".webp"), QStringLiteral("image/webp")},
        {QStringLiteral(".gif"), QStringLiteral("image/gif")},   {QStringLiteral(".mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral(".mov"), QStringLiteral("video/quicktime")}, {QStringLiteral(".mkv"), QStringLiteral("video/x-matroska")},
        {QStringLiteral(".webm"), QStringLiteral("video/webm")},
    };
    const QString lower = fileName.toLower();
    for (const auto &[ending, mime] : table) {
        if (lower.endsWith(ending))
            return mime;
    }
    return QStringLiteral("application/octet-stream");
}

// Videos are not inline, so their messages are recorded with attachmentInline false.
bool ThreadAttachmentFlow::isInlineMedia(const QString &mime)
{
    return mime.startsWith(QLatin1String("image/"));
}

bool ThreadAttachmentFlow::attachmentFlowActive(const QString &chatId, const QString &draftToken) const
{
    return flowActive(d->screen, d->services, chatId, draftToken);
}

// --- Picking ---------------------------------------------------------------

QCoro::Task<std::optional<QList<AttachmentSelection>>> ThreadAttachmentFlow::pickAttachmentSelections()
{
    const ThreadScreenServices s = d->services;
    if (!s.attachments.pickFiles)
        co_return std::nullopt;
    QPointer<QWidget> parent(d->screen.data());
    FilePickRequest request;
    request.title = QStringLiteral("Choose photos or a video");
    QStringList patterns;
    for (const QString &extension : kPickableExtensions)
        patterns.append(QStringLiteral("*.") + extension);
    // Builds a filter in Qt's form, a label followed by the patterns in brackets: "Photos and
    // videos (*.png *.jpg ...)".
    request.filter = QStringLiteral("Photos and videos (%1)").arg(patterns.join(QLatin1Char(' ')));
    request.multiple = true;
    const FilePicker picker = s.attachments.pickFiles;
    // The system's file dialog takes the user away from the window for as long as they like, so
    // the automatic lock is held off until it closes. The lambda works on copies and a weak
    // parent, not on this object.
    const std::optional<PickedFile> picked = co_await s.securityStore().runWithAutoLockSuppressed<std::optional<PickedFile>>(
        [picker, parent, request]() -> QCoro::Task<std::optional<PickedFile>> { co_return co_await picker(parent, request); });
    const QList<PickedFile> files = allPickedFiles(picked);
    // A cancelled dialog gives no files and is reported as no selection, not as an error.
    if (files.isEmpty())
        co_return std::nullopt;
    QList<AttachmentSelection> selections;
    for (const PickedFile &file : files) {
        const QString path = file.path.trimmed();
        // One entry without a path fails the whole selection, so the user isn't left with part of
        // it sent.
        if (path.isEmpty())
            throw StateError(kFileNotOpened);
        selections.append(AttachmentSelection{file.name, path});
    }
    co_return selections;
}

QCoro::Task<void> ThreadAttachmentFlow::openAttachmentPicker()
{
    // One picker flow at a time: a second call while the dialog, a sheet or a send is still open
    // returns at once.
    if (m_pickerFlowActive)
        co_return;
    m_pickerFlowActive = true;
    QPointer<ThreadAttachmentFlow> self(this);
    // Copied to locals because the code after the waits, the clean-up at the end included, runs
    // even if this object has gone.
    const ThreadScreenServices s = d->services;
    const QPointer<ThreadScreen> screen = d->screen;
    const QString chatId = screen ? screen->params().chatId : QString();
    const QString token = s.chatDraftStore().generationFor(NormalizedId(chatId));
    QList<AttachmentSelection> selections;
    try {
        const std::optional<QList<AttachmentSelection>> picked = co_await pickAttachmentSelections();
        selections = picked.value_or(QList<AttachmentSelection>());
        // The dialog may have been open for long, so the screen, the chat and the draft are
        // checked again before anything is shown.
        if (self && screen && !screen->isRemoving() && !selections.isEmpty() && flowActive(screen, s, chatId, token)) {
            bool allImages = true;
            for (const AttachmentSelection &selection : selections)
                allImages = allImages && guessMimeType(selection.displayName).startsWith(QLatin1String("image/"));
            // Ten photos pass and eleven don't. One video passes, but two videos, or a photo with
            // a video, are refused because a selection of several must be all images.
            if (selections.size() > 10 || (selections.size() > 1 && !allImages)) {
                screen->showSnack(kTooManyFiles, 4000);
            } else {
                // Closing the options without a choice gives no policy, and nothing is sent.
                const std::optional<MediaSendPolicy> policy = co_await showAttachmentOptions(allImages);
                if (self && policy && flowActive(screen, s, chatId, token)) {
                    // A single photo takes the batch path too, so a picked image is reviewed in
                    // the same sheet however many there are.
                    if (allImages)
                        co_await reviewPhotoBatch(selections, *policy);
                    else
                        co_await sendAttachment(selections.first().path.trimmed(), *policy, selections.first().displayName);
                }
            }
        }
    } catch (const CancelledError &) {
        // The screen went.
    } catch (...) {
        if (screen && !screen->isRemoving())
            screen->composer().showSendFailureSnackBar();
    }
    // Reached after success, cancellation and failure alike, as both handlers above swallow what
    // they catch. The send path may have deleted a staged file already; a second attempt does no
    // harm.
    for (const AttachmentSelection &selection : selections)
        deleteOwnedAttachmentStage(s, selection.path);
    // The flag falls here and nowhere else, so a return added above, after it was raised, would
    // block the picker for good.
    if (self)
        self->m_pickerFlowActive = false;
}

QCoro::Task<std::optional<MediaSendPolicy>> ThreadAttachmentFlow::showAttachmentOptions(bool allImages)
{
    MediaPolicyStore *store = d->services.attachments.mediaPolicy;
    // Without a policy store the switch starts off and the save function below does nothing; the
    // choice then holds for this send alone.
    const bool wifiOnly = store ? store->policy().wifiOnly : false;
    const auto save = [store](bool value) -> QCoro::Task<void> {
        if (store)
            co_await store->setWifiOnly(value);
    };
    co_return co_await AttachmentOptionsSheet::show(d->screen.data(), allImages, wifiOnly, save);
}

// --- Photos ----------------------------------------------------------------

QCoro::Task<void> ThreadAttachmentFlow::reviewPhotoBatch(QList<AttachmentSelection> selections, MediaSendPolicy policy)
{
    QPointer<ThreadAttachmentFlow> self(this);
    const ThreadScreenServices s = d->services;
    const QPointer<ThreadScreen> screen = d->screen;
    if (!screen)
        co_return;
    const QString chatId = screen->params().chatId;
    const QString token = s.chatDraftStore().generationFor(NormalizedId(chatId));
    const QString senderId = screen->currentSenderId();
    const std::optional<MessageReplyPreview> replyTo = replyPreviewOf(screen);
    QList<PhotoBatchReviewItem> items;
    // Maps the id of each review item to its file. Shared, because the send function keeps its own
    // hold on it for as long as the sheet may call it.
    auto paths = std::make_shared<QHash<QString, QString>>();
    // Holds the completer of the latest send, so that this method can wait for a send still
    // running after the sheet has closed.
    auto lastSend = std::make_shared<std::optional<Completer<void>>>();
    AttachmentWorkLimiter &limiter = s.attachments.transfers->outbound();

    for (const AttachmentSelection &selection : selections) {
        // A flow that ended during the thumbnails shows no sheet either: the test after the loop
        // fails for the same reason.
        if (!flowActive(screen, s, chatId, token))
            break;
        QByteArray thumbnail;
        try {
            // A file that is empty or too large still gets its card, without a thumbnail. The same
            // check runs again when it is sent, and there the failure reaches the sheet.
            const qint64 length = requireFileLength(selection.path);
            if (std::optional<QByteArray> made =
                    co_await thumbnailOf(limiter, selection.path, guessMimeType(selection.displayName), length))
                thumbnail = *made;
        } catch (...) {
            // No thumbnail: the card shows an icon.
        }
        // This id later becomes that of the message and of the attachment. A photo sent again from
        // the sheet keeps it, so prepareAndQueueAttachment() finds the earlier record and doesn't
        // add a second message.
        const QString id = newId();
        paths->insert(id, selection.path);
        items.append(PhotoBatchReviewItem{id, selection.displayName, thumbnail});
    }

    if (self && flowActive(screen, s, chatId, token) && !screen->isRemoving()) {
        const PhotoBatchReviewSheet::SendFunction onSend = [self, s, screen, chatId, token, senderId, replyTo, policy, paths,
                                                            lastSend](PhotoBatchReviewItem item, QString caption) -> QCoro::Task<void> {
            // Copies of a completer are used here on the footing that they share one future: the
            // copy in lastSend is waited on, and this one is completed below.
            Completer<void> done;
            *lastSend = done;
            std::exception_ptr failure;
            try {
                // Throws instead of returning, so that the sheet learns that the photo was not
                // sent.
                if (!self || !flowActive(screen, s, chatId, token))
                    throw StateError(kConversationGone);
                const QString path = paths->value(item.id);
                const QString name = AttachmentLimits::requireDisplayFilename(item.fileName);
                const QString mime = AttachmentLimits::requireMime(guessMimeType(name));
                // Measured again and not taken from the thumbnail step, because the file may have
                // changed while the sheet was open.
                const qint64 length = requireFileLength(path);
                PrepareRequest request{caption, chatId, mime, path, token, name, policy, replyTo, senderId, length, item.id};
                co_await s.attachments.transfers->outbound().run<void>(
                    [self, request]() -> QCoro::Task<void> {
                        // Waiting for a turn in the limiter can take a while, and the flow object
                        // may have been destroyed in the meantime.
                        if (!self)
                            throw StateError(kConversationGone);
                        co_await self->prepareAndQueueAttachment(request);
                    },
                    length);
            } catch (...) {
                failure = std::current_exception();
            }
            // Completed on failure as well, and before the rethrow; otherwise the wait at the end
            // of reviewPhotoBatch() would never end.
            done.complete();
            if (failure)
                std::rethrow_exception(failure);
        };
        auto *footer = new UndoSendBar(s.outboxService(), chatId);
        co_await PhotoBatchReviewSheet::show(screen.data(), items, onSend, footer, &s.appLifecycle());
    }
    // The sheet can close during a send. The picker flow deletes staged files as soon as this
    // method returns, so the send must have finished with its file first.
    if (lastSend->has_value())
        co_await (*lastSend)->future();
    for (PhotoBatchReviewItem &item : items)
        Bytes::wipe(item.thumbnailBytes);
}

// Sends one file and reports failures on the screen instead of throwing them. Images pass through
// the caption sheet, other files go out without a caption. In the flows here it serves a picked
// video and a chosen GIF.
QCoro::Task<void> ThreadAttachmentFlow::sendAttachment(QString path, MediaSendPolicy policy, QString displayName)
{
    QPointer<ThreadAttachmentFlow> self(this);
    const ThreadScreenServices s = d->services;
    const QPointer<ThreadScreen> screen = d->screen;
    if (!screen)
        co_return;
    const QString chatId = screen->params().chatId;
    const QString token = s.chatDraftStore().generationFor(NormalizedId(chatId));
    const QString senderId = screen->currentSenderId();
    const std::optional<MessageReplyPreview> replyTo = replyPreviewOf(screen);
    // A path that is missing or names a folder ends the flow without a message to the user.
    if (!QFileInfo(path).isFile())
        co_return;
    QString name = displayName.trimmed();
    if (name.isEmpty())
        name = path.split(QRegularExpression(QStringLiteral("[\\\\/]+"))).last();
    try {
        name = AttachmentLimits::requireDisplayFilename(name);
        const QString mime = AttachmentLimits::requireMime(guessMimeType(name));
        const qint64 length = requireFileLength(path);
        QString caption;
        bool send = true;
        if (mime.startsWith(QLatin1String("image/"))) {
            // A thumbnail that can't be made ends this send with an error, unlike in the batch,
            // where the card is shown without one. A result without a thumbnail opens the sheet
            // with empty bytes.
            QByteArray thumbnail =
                (co_await thumbnailOf(s.attachments.transfers->outbound(), path, mime, length)).value_or(QByteArray());
            if (!screenShows(screen, chatId) || s.chatDraftStore().generationFor(NormalizedId(chatId)) != token) {
                send = false;
            } else {
                const std::optional<QString> chosen = co_await PhotoCaptionSheet::show(screen.data(), thumbnail, name);
                // An empty caption still sends, and the body then names the file; a closed sheet
                // gives no value and sends nothing.
                if (chosen)
                    caption = *chosen;
                else
                    send = false;
            }
            Bytes::wipe(thumbnail);
        }
        // The caption sheet may have stayed open for long, so the chat and the draft are checked
        // once more before the work is queued in the limiter.
        if (send && self && screenShows(screen, chatId) && s.chatDraftStore().generationFor(NormalizedId(chatId)) == token) {
            // No message id is passed, so each call makes a new message. The lookup of an earlier
            // record applies to the batch alone.
            const PrepareRequest request{caption, chatId, mime, path, token, name, policy, replyTo, senderId, length, std::nullopt};
            co_await s.attachments.transfers->outbound().run<void>(
                [self, request]() -> QCoro::Task<void> {
                    if (!self)
                        throw StateError(kConversationGone);
                    co_await self->prepareAndQueueAttachment(request);
                },
                length);
        }
    } catch (const ImagePreparationException &) {
        // Told apart from other failures because another choice of photo options may help here.
        if (screen && !screen->isRemoving())
            screen->showSnack(kPhotoOptionsFailed, 4000);
    } catch (const CancelledError &) {
        // The screen went.
    } catch (...) {
        if (screen && !screen->isRemoving())
            screen->composer().showSendFailureSnackBar();
    }
    // Removes the downloaded GIF whether it was sent, declined or failed. The store refuses files
    // that it didn't stage, so a video picked from the user's own folders stays.
    deleteOwnedAttachmentStage(s, path);
}

// --- Storing and queueing --------------------------------------------------

QCoro::Task<void> ThreadAttachmentFlow::prepareAndQueueAttachment(PrepareRequest r)
{
    // Turns a file into a recorded, encrypted attachment message and queues it. The order matters:
    // the encrypted file is stored first, then the message that refers to it, then the outbox
    // entry. When the flow ends in between, each stage undoes or marks what the earlier ones left:
    // a file without a message is deleted, and a message that was not queued is marked as
    // interrupted.
    QPointer<ThreadAttachmentFlow> self(this);
    const ThreadScreenServices s = d->services;
    const QPointer<ThreadScreen> screen = d->screen;
    const auto active = [&] { return flowActive(screen, s, r.chatId, r.draftToken); };
    const auto interrupted = [&](const QString &id) {
        return markInterruptedAttachmentPreparation(s.chatDraftStore(), *s.attachments.outboxQueue, s.messageStore(), r.chatId,
                                                    r.draftToken, id);
    };
    // Checked first because the request may have waited for its turn in the limiter since it was
    // made.
    if (!active())
        throw StateError(kConversationGone);

    MessageStore &messages = s.messageStore();
    if (r.messageId) {
        // The file was stored and the message recorded by the earlier try, so nothing is read or
        // encrypted again.
        if (const ChatMessagePtr existing = messages.getMessage(r.chatId, *r.messageId)) {
            // An earlier try recorded it: only the caption changes.
            ChatMessage::Changes changes;
            changes.body = bodyFor(r.caption, r.displayName);
            const ChatMessagePtr renamed = std::make_shared<const ChatMessage>(existing->copyWith(changes));
            co_await messages.replaceMessage(renamed);
            if (active() && self) {
                // Prefers the store's own object after the replacement and falls back to the copy
                // made above if the store no longer has the message.
                const ChatMessagePtr stored = messages.getMessage(r.chatId, *r.messageId);
                co_await self->queuePreparedAttachment(stored ? stored : renamed);
                co_return;
            }
            co_await interrupted(*r.messageId);
            throw StateError(kConversationGone);
        }
    }

    QByteArray plaintext = co_await AttachmentLimits::readFileBounded(r.path, kMaxBytes, r.byteLength);
    QByteArray prepared;
    QByteArray key;
    // Held back until the key and the buffers have been dealt with at the end, then thrown on to
    // the caller.
    std::exception_ptr failure;
    try {
        // From here on the type found by inspecting the bytes replaces the one guessed from the
        // name.
        const QString detected = AttachmentContentPolicy::inspectAttachment(plaintext, r.mime).mime;
        const MediaSendPolicy policy = r.policy;
        const PreparedImage image = co_await Async::offLoop(
            [plaintext, detected, policy] { return ImageSendPreparation::prepareImageForSending(plaintext, detected, policy); });
        prepared = image.bytes;
        QString displayName = r.displayName;
        // A changed type means that the photo was converted, so "holiday.jpg" is renamed
        // "holiday.png" to match its new content. This relies on preparation giving PNG whenever
        // it changes the type.
        if (image.mime != detected)
            displayName = AttachmentLimits::requireDisplayFilename(pngName(displayName));
        // Conversion can make a photo larger than its file, so the limit that the source passed is
        // applied again to the result.
        if (prepared.size() < 1 || prepared.size() > kMaxBytes)
            throw AttachmentLimitException(QStringLiteral("invalid_plaintext_size"));
        // Inspected a second time because the message must describe the bytes that are stored, not
        // those that were picked.
        const AttachmentContentInspection inspection = AttachmentContentPolicy::inspectAttachment(prepared, image.mime);
        const bool inline_ = inspection.previewable && isInlineMedia(inspection.mime);
        if (!active())
            throw StateError(kConversationGone);
        // One id names both the attachment and its message, which is what lets the clean-up below
        // look up the message by the attachment's id.
        const QString attachmentId = r.messageId.value_or(newId());
        key = MediaCipher::generateAttachmentKey();
        const QString storedPath = co_await s.attachments.media->storeEncryptedBytes(prepared, attachmentId, key);
        // No message refers to the stored file yet, so it would stay behind unnoticed if it were
        // not deleted here.
        if (!active()) {
            co_await s.attachments.media->deleteEncryptedAttachment(attachmentId, storedPath);
            throw StateError(kConversationGone);
        }

        MessageDraft draft;
        draft.type = QStringLiteral("attachment");
        draft.id = attachmentId;
        draft.attachmentId = attachmentId;
        draft.attachmentName = displayName;
        draft.attachmentMime = inspection.mime;
        // The size of the prepared bytes before encryption, not that of the file on disk.
        draft.attachmentSize = prepared.size();
        draft.attachmentPath = storedPath;
        draft.attachmentInline = inline_;
        draft.replyTo = r.replyTo;
        ChatMessagePtr message;
        std::exception_ptr recordFailure;
        try {
            message = co_await messages.addMessage(r.chatId, r.senderId, bodyFor(r.caption, displayName), draft);
            // A store that answers with no message is treated as a failure, so it takes the same
            // clean-up as an exception.
            if (!message)
                throw StateError(kPhotoNotSaved);
        } catch (...) {
            // C++ doesn't allow co_await inside a catch block, so the failure is kept and the
            // clean-up follows after it.
            recordFailure = std::current_exception();
        }
        if (recordFailure) {
            // An exception doesn't tell whether the message was recorded, so the store is asked.
            // Without a record the file is deleted; with one the file must stay, as the message
            // refers to it, and the message is marked instead.
            if (!messages.getMessage(r.chatId, attachmentId))
                co_await s.attachments.media->deleteEncryptedAttachment(attachmentId, storedPath);
            else
                co_await interrupted(attachmentId);
            std::rethrow_exception(recordFailure);
        }
        // From here the message exists and is kept: a flow that ends now leaves it marked as
        // interrupted and reports the failure.
        if (!active() || !self) {
            co_await interrupted(attachmentId);
            throw StateError(kConversationGone);
        }
        // Cleared once the message holds the reply, not earlier, so that a failed try leaves the
        // user's reply target in place.
        if (screenShows(screen, r.chatId))
            screen->composer().clearReplyDraft();
        co_await self->queuePreparedAttachment(message);
        // Tested again, because the screen may have gone or moved to another chat while the
        // message was being queued.
        if (screenShows(screen, r.chatId))
            screen->historyController().scheduleScrollToBottom(false, false);
    } catch (...) {
        failure = std::current_exception();
    }
    Bytes::wipe(key);
    if (prepared.constData() != plaintext.constData())
        Bytes::wipe(prepared);
    Bytes::wipe(plaintext);
    if (failure)
        std::rethrow_exception(failure);
}

// Puts a recorded message in the outbox and makes sure that it can't stay waiting without an entry
// there. Failures are written on the message and not thrown, so the callers carry on as after a
// success.
QCoro::Task<void> ThreadAttachmentFlow::queuePreparedAttachment(ChatMessagePtr message)
{
    const ThreadScreenServices s = d->services;
    const QString chatId = message->chatId();
    const QString id = message->id();
    bool markFailed = false;
    try {
        co_await s.outboxService().enqueueChatMessage(message, true);
        // The enqueue may return without an entry to show for it, so the queue is read back.
        const QList<OutboxEntry> entries = co_await s.attachments.outboxQueue->loadAll();
        const bool queued = std::any_of(entries.begin(), entries.end(),
                                        [&](const OutboxEntry &entry) { return entry.chatId == chatId && entry.messageId == id; });
        const ChatMessagePtr stored = s.messageStore().getMessage(chatId, id);
        // A missing entry alone is no failure, since the message may already have gone out. It is
        // marked when it is still stored and has no failed, submitted, delivered or read time,
        // which means that nothing would ever move it on.
        markFailed = !queued && stored && !stored->failedAt() && !stored->submittedAt() && !stored->deliveredAt() && !stored->readAt();
    } catch (...) {
        markFailed = true;
    }
    if (!markFailed)
        co_return;
    try {
        // Gives the user a failed message to retry from the chat, since the file and the record
        // are both in place.
        co_await s.messageStore().markFailed(chatId, id, kPhotoNotQueued, 0);
    } catch (...) {
        // The message stays as it is.
    }
}

// --- GIFs --------------------------------------------------------------------

void ThreadAttachmentFlow::openGifPicker()
{
    const QPointer<ThreadScreen> screen = d->screen;
    if (!screen)
        return;
    QPointer<ThreadAttachmentFlow> self(this);
    // The lambda takes its pointers as parameters and captures nothing. Parameters are copied into
    // the coroutine, while captures would live in this local object and be gone after the first
    // wait.
    const auto open = [](QPointer<ThreadAttachmentFlow> self, QPointer<ThreadScreen> screen) -> QCoro::Task<void> {
        const QVariant result = co_await pushOrPresentDesktopCard(
            screen.data(), [] { return new ScreenPlaceholder(QStringLiteral("GiphySearchScreen"), QString()); }, 720,
            RouteSettings{QStringLiteral("/gifs"), QVariant()}, 0.82);
        // The card answers with the path of the chosen GIF; closing it without a choice gives an
        // empty string and sends nothing.
        const QString path = result.toString().trimmed();
        if (path.isEmpty() || !self || !screen || screen->isRemoving())
            co_return;
        co_await self->sendGifAttachment(path);
    };
    // Run in the screen's task scope, because this method is not a coroutine and returns while the
    // card is still open.
    screen->taskScope().start(open(self, screen), QStringLiteral("gif picker"));
}

QCoro::Task<void> ThreadAttachmentFlow::sendGifAttachment(QString stagedPath)
{
    const QString path = stagedPath.trimmed();
    if (path.isEmpty() || !d->screen || d->screen->isRemoving())
        co_return;
    const bool wifiOnly = d->services.attachments.mediaPolicy ? d->services.attachments.mediaPolicy->policy().wifiOnly : false;
    // The fixed name decides the type: "GIF.gif" gives image/gif whatever the staged file is
    // called, so the caption sheet is shown. The quality is set to original without asking, and
    // the stored Wi-Fi choice is kept.
    co_await sendAttachment(path, MediaSendPolicy{MediaQualityPreset::original, false, wifiOnly}, kGifDisplayName);
}

// --- Stickers ----------------------------------------------------------------

QCoro::Task<void> ThreadAttachmentFlow::sendSticker(StickerAsset sticker)
{
    // Unlike the file flows, this one throws its failures to the caller; sendChosenSticker() turns
    // them into a message on the composer.
    const ThreadScreenServices s = d->services;
    const QPointer<ThreadScreen> screen = d->screen;
    if (!screen)
        throw StateError(kConversationGone);
    ThreadComposer &composer = screen->composer();
    // A sticker can't replace the text of a message being edited, nor overtake a send that holds
    // the composer.
    if (composer.editTarget() || composer.isBusy())
        throw StateError(kComposerBusy);
    const QString chatId = screen->params().chatId;
    // Compared after the waits to see whether the user has changed the composer in the meantime.
    const quint64 revision = composer.revision();
    const std::optional<MessageReplyPreview> replyTo = replyPreviewOf(screen);
    // From here every way out has to pass the setBusy(false) below, so failures are caught and
    // held until then.
    composer.setBusy(true);
    std::exception_ptr failure;
    try {
        MessageDraft draft;
        draft.type = QStringLiteral("sticker");
        draft.stickerPackId = sticker.packId;
        draft.stickerId = sticker.stickerId;
        draft.replyTo = replyTo;
        const ChatMessagePtr message = co_await s.messageStore().addMessage(chatId, screen ? screen->currentSenderId() : QString(),
                                                                             sticker.title, draft);
        if (!message)
            throw StateError(kStickerNotSaved);
        // If this throws, the message is already recorded and stays in the chat, while the caller
        // is told that sending failed.
        co_await s.outboxService().enqueueChatMessage(message, true);
        if (s.attachments.stickers) {
            try {
                co_await s.attachments.stickers->addRecent(StickerRef{sticker.packId, sticker.stickerId});
            } catch (...) {
                // Recents are a convenience.
            }
        }
        if (screenShows(screen, chatId)) {
            // If the composer has changed since the start, it may hold a new reply target, which
            // is left alone.
            if (screen->composer().revision() == revision)
                screen->composer().clearReplyDraft();
            screen->historyController().scheduleScrollToBottom(false, false);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Released whether or not the send worked, and even if the screen now shows another chat,
    // since the composer is the same one.
    if (screen && !screen->isRemoving())
        screen->composer().setBusy(false);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ThreadAttachmentFlow::sendChosenSticker(StickerAsset sticker)
{
    // Copied before the wait, as this object may be gone when the failure has to be shown.
    const QPointer<ThreadScreen> screen = d->screen;
    try {
        co_await sendSticker(sticker);
    } catch (const CancelledError &) {
        // The screen is going, so there is nobody to tell; the task that awaits this one gets the
        // cancellation.
        throw;
    } catch (...) {
        // A busy composer, a sticker that was not saved and a failed enqueue all end in the same
        // request to try again.
        if (screen && !screen->isRemoving())
            screen->composer().showComposerFailure(kStickerNotSent);
    }
}
