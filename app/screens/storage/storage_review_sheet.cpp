/*
 * Shows one local file with its size and the messages that use it, and asks a second time before
 * its removal. The constructor lays the page out from the item; an image is fetched on the first
 * show, a player is made on the first press of the play button. The slow steps are coroutines
 * started in m_scope, so after a wait they check through a QPointer that the sheet still exists
 * before they touch it. No file is deleted here: the sheet only closes its modal layer with true
 * or false. Teardown stops the steps first, then closes the voice source.
 */
#include "screens/storage/storage_review_sheet.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "screens/storage/storage_manager_screen.h"
#include "screens/storage/storage_row.h"
#include "state/voice_note_storage.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/settings_sections.h"
#include "widgets/voice_audio_player.h"
#include "widgets/voice_playback_source.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstring>

namespace {

// The starting text of the preview label; it simply stays when the preview has no bytes or they do
// not decode.
const QString kNoPreview = QStringLiteral("Image preview is unavailable.");
const QString kPlayFailed = QStringLiteral("The voice note could not be played.");

// Zeroes the buffer in place. data() detaches, so if another QByteArray still shares the buffer,
// only this one's new copy is zeroed: call it on the last holder.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
}

// The view only lends its font and theme; the label is made without a parent and gets one when a
// layout takes it. The confirm dialog relies on this, since its labels are styled from the sheet.
QLabel *textLabel(QWidget *view, const QString &text, double pixels, int weight, const QString &key, bool soft = false)
{
    auto *l = new QLabel(text);
    l->setObjectName(key);
    l->setWordWrap(true);
    l->setFont(settingsFont(view, pixels, weight));
    QPalette palette = l->palette();
    const OskelThemeColors colors = settingsTheme(view);
    palette.setColor(QPalette::WindowText, soft ? colors.textSoft : colors.text);
    l->setPalette(palette);
    return l;
}

// Stops and lets go of a player once its source has closed.
QCoro::Task<void> releasePlayer(std::shared_ptr<VoicePlaybackSource> source, QPointer<VoiceAudioPlayer> player)
{
    // The coroutine owns its arguments, so it can finish after the sheet is gone. The player is
    // checked again after each wait because it may be deleted meanwhile.
    co_await source->close();
    if (player) {
        co_await player->release();
        if (player)
            player->deleteLater();
    }
}

} // namespace

// Builds the page from top to bottom. The image and voice parts exist only for their kind of item,
// so m_previewView and m_playButton may stay null and later code checks for that or runs only for
// that kind.
StorageReviewSheet::StorageReviewSheet(StorageMediaItem item, std::shared_ptr<StorageManagerService> service,
                                       std::function<QString(const QString &)> chatTitle, StorageManagerServices services,
                                       QWidget *parent)
    : QWidget(parent)
    , m_item(std::move(item))
    , m_service(std::move(service))
    , m_services(std::move(services))
    , m_source(std::make_shared<VoicePlaybackSource>())
{
    setObjectName(QStringLiteral("storage-review"));
    const OskelThemeColors colors = settingsTheme(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(10);

    auto *head = new QHBoxLayout;
    head->addWidget(textLabel(this, m_item.title(), 22, 700, QStringLiteral("storage-review-title")), 1);
    auto *close = new QToolButton;
    close->setObjectName(QStringLiteral("storage-review-close"));
    close->setToolTip(QStringLiteral("Close review"));
    close->setAccessibleName(QStringLiteral("Close review"));
    close->setAutoRaise(true);
    close->setFixedSize(40, 40);
    close->setIconSize(QSize(24, 24));
    close->setIcon(StorageGlyphs::icon(QStringLiteral("close"), colors.textSoft));
    // Closing with false tells the opener that nothing was confirmed.
    connect(close, &QToolButton::clicked, this, [this] {
        if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
            layer->close(this, false);
    });
    head->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(head);
    column->addWidget(textLabel(this, storageByteLabel(m_item.bytes()) + QStringLiteral(" on this device"), 15, 500,
                                QStringLiteral("storage-review-size"), true));

    // The label starts with the fallback text and a height of 180, the same height loadPreview()
    // scales into, so the page does not jump when the picture arrives.
    if (isImage()) {
        m_previewView = textLabel(this, kNoPreview, 14, 400, QStringLiteral("storage-review-preview"), true);
        m_previewView->setMinimumHeight(180);
        m_previewView->setAlignment(Qt::AlignCenter);
        column->addWidget(m_previewView);
    }
    if (isVoice()) {
        m_playButton = settingsActionButton(QStringLiteral("Play voice note"), QString(), QStringLiteral("storage-review-play"), false, this);
        // Taken off the sheet here; the addWidget below makes it a child again at its place in the
        // column.
        m_playButton->setParent(nullptr);
        // play() makes the same busy check, as it is public and can be called without the button.
        connect(m_playButton, &QPushButton::clicked, this, [this] {
            if (!m_playBusy)
                m_scope.start(play(), QStringLiteral("play"));
        });
        column->addWidget(m_playButton, 0, Qt::AlignLeft);
        m_playErrorLabel = textLabel(this, QString(), 13, 400, QStringLiteral("storage-review-play-error"));
        QPalette palette = m_playErrorLabel->palette();
        palette.setColor(QPalette::WindowText, colors.danger);
        m_playErrorLabel->setPalette(palette);
        m_playErrorLabel->hide();
        column->addWidget(m_playErrorLabel);
        showPlayState();
    }

    column->addWidget(textLabel(this, usageLine(int(m_item.messages.size()), int(m_item.chatIds().size())), 14, 500,
                                QStringLiteral("storage-review-usage")));
    for (const ChatMessagePtr &message : std::as_const(m_item.messages)) {
        QString line = timeLabel(message->createdAt());
        // A body of nothing but white space adds no second line, just the time remains.
        if (!message->body().trimmed().isEmpty())
            line += QLatin1Char('\n') + message->body();
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("storage-review-message-") + message->id());
        auto *rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 4, 0, 4);
        rowColumn->setSpacing(2);
        // An empty chatTitle function is allowed and gives the general name.
        rowColumn->addWidget(textLabel(this, chatTitle ? chatTitle(message->chatId()) : QStringLiteral("Conversation"), 14, 600,
                                       QStringLiteral("storage-review-chat")));
        rowColumn->addWidget(textLabel(this, line, 13, 400, QStringLiteral("storage-review-when"), true));
        column->addWidget(row);
    }
    column->addWidget(textLabel(this,
                                QStringLiteral("Only local media is removed. Text, captions, receipt history and other people’s copies "
                                               "stay intact. A removed file may not be available to download again."),
                                13, 400, QStringLiteral("storage-review-note"), true));
    if (m_item.isProtected)
        column->addWidget(textLabel(this,
                                    QStringLiteral("This file is protected because a pending send may need it, or its send state could "
                                                   "not be confirmed."),
                                    13, 500, QStringLiteral("storage-review-protected")));
    QPushButton *remove = settingsActionButton(QStringLiteral("Remove from this device"), QString(), QStringLiteral("storage-review-remove"),
                                               true, this);
    remove->setParent(nullptr);
    remove->setIcon(StorageGlyphs::icon(QStringLiteral("delete"), colors.buttonText));
    // A protected item keeps the button in view but disabled, so a click cannot start confirm().
    remove->setEnabled(!m_item.isProtected);
    connect(remove, &QPushButton::clicked, this, [this] { m_scope.start(confirm(), QStringLiteral("confirm")); });
    column->addWidget(remove);
    column->addStretch(1);
}

// m_closed is set before the cancel, so a step that still resumes finds stillShown() false. The
// closing task gets its own shared pointer to the source and may end after the sheet is gone.
StorageReviewSheet::~StorageReviewSheet()
{
    m_closed = true;
    m_scope.cancel();
    // The player goes once its source closed; the decrypted preview is
    // wiped with the sheet.
    if (m_player)
        Async::startLogged(releasePlayer(m_source, m_player), QStringLiteral("StorageReview"), QStringLiteral("release player"));
    else
        Async::startLogged(m_source->close(), QStringLiteral("StorageReview"), QStringLiteral("close source"));
    // The label gives up its pixmap before the pixels are zeroed: bits() detaches a shared image,
    // and then only a copy would be overwritten.
    if (m_previewView)
        m_previewView->clear();
    if (!m_preview.isNull())
        std::memset(m_preview.bits(), 0, size_t(m_preview.sizeInBytes()));
}

// Decided by the first message alone, and the empty check must come before first(). A missing MIME
// type counts as an empty string and gives false; "image/png" gives true.
bool StorageReviewSheet::isImage() const
{
    return !m_item.messages.isEmpty() && m_item.messages.first()->isAttachment()
        && m_item.messages.first()->attachmentMime().value_or(QString()).startsWith(QStringLiteral("image/"));
}

// True also means the list has a first message, which play() takes without a check of its own.
bool StorageReviewSheet::isVoice() const
{
    return !m_item.messages.isEmpty() && m_item.messages.first()->isVoiceNote();
}

// Only a count of exactly 1 drops the "s", so zeros read "Used by 0 messages in 0 conversations."
QString StorageReviewSheet::usageLine(int messages, int chats)
{
    return QStringLiteral("Used by ") + QString::number(messages) + QStringLiteral(" message") + (messages == 1 ? QString() : QStringLiteral("s"))
        + QStringLiteral(" in ") + QString::number(chats) + QStringLiteral(" conversation") + (chats == 1 ? QString() : QStringLiteral("s"))
        + QStringLiteral(".");
}

QString StorageReviewSheet::timeLabel(const Timestamp &time)
{
    const qint64 micros = time.micros();
    // Integer division rounds toward zero, so a negative remainder takes one more off to round
    // down and keep the rest within 0 to 999. For -1500 microseconds: -1 - 1 = -2 milliseconds,
    // and the rest is -1500 + 2000 = 500.
    const qint64 millis = micros / 1000 - (micros % 1000 < 0 ? 1 : 0);
    const int extra = int(micros - millis * 1000);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime);
    QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // The rest is padded to three digits to continue the milliseconds: 1234567 microseconds give
    // 1234 ms and 567, so the fraction reads ".234567"; a rest of 7 is written "007".
    if (extra != 0)
        text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    return text;
}

int StorageReviewSheet::heightForWidth(int width) const
{
    // The layout answers -1 when its height does not depend on the width; the size hint then
    // stands in.
    int height = layout() ? layout()->totalHeightForWidth(width) : -1;
    if (height < 0)
        height = sizeHint().height();
    // The floor applies only inside another window, otherwise the sheet's own height would feed
    // its wanted height. In a window 1000 high, content of 600 gives 850 and content of 1200 stays
    // 1200.
    if (const QWidget *top = window(); top && top != this)
        height = std::max(height, int(top->height() * 0.85));
    return height;
}

void StorageReviewSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The flag is set before the task starts, so hiding and showing the sheet again does not fetch
    // the image twice.
    if (isImage() && !m_previewAsked) {
        m_previewAsked = true;
        m_scope.start(loadPreview(), QStringLiteral("preview"));
    }
}

// Fetches the image bytes, decodes them into m_preview and shows a scaled copy. Every early return
// leaves the fallback text in place.
QCoro::Task<void> StorageReviewSheet::loadPreview()
{
    QPointer<StorageReviewSheet> self(this);
    // Held in the coroutine's frame, so the service lives through the wait even if the sheet and
    // its m_service do not.
    const std::shared_ptr<StorageManagerService> service = m_service;
    std::optional<QByteArray> bytes = co_await service->preview(m_item);
    if (!bytes)
        co_return;
    // self is tested first; with the sheet destroyed, stillShown() would read a dead object.
    if (!self || !stillShown()) {
        // Arrived after the sheet closed.
        wipe(*bytes);
        co_return;
    }
    QImage image = QImage::fromData(*bytes);
    // The encoded bytes go before the null check, so a failed decode leaves none behind either.
    wipe(*bytes);
    if (image.isNull())
        co_return;
    m_preview = std::move(image);
    const QPixmap pixmap = QPixmap::fromImage(m_preview);
    // The picture fits a box of the label's width by 180 and is enlarged if smaller. With a label
    // 300 wide, 1200x600 becomes 300x150. The floor of 40 covers a label that has hardly any width
    // yet.
    const int available = std::max(40, m_previewView->width());
    m_previewView->setPixmap(pixmap.scaled(QSize(available, 180), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Brings the button and error line in step with m_playing, m_playBusy and m_playError; call it
// after changing them. The error label is made together with the button, so one null check covers
// both.
void StorageReviewSheet::showPlayState()
{
    if (!m_playButton)
        return;
    const OskelThemeColors colors = settingsTheme(this);
    m_playButton->setText(m_playing ? QStringLiteral("Stop preview") : QStringLiteral("Play voice note"));
    m_playButton->setIcon(StorageGlyphs::icon(m_playing ? QStringLiteral("stop") : QStringLiteral("play"), colors.accent));
    m_playButton->setEnabled(!m_playBusy);
    m_playErrorLabel->setText(m_playError.value_or(QString()));
    m_playErrorLabel->setVisible(m_playError.has_value());
}

// Starts or stops the voice note, depending on m_playing. m_playBusy is up from here to the end,
// so a second press during a wait does nothing.
QCoro::Task<void> StorageReviewSheet::play()
{
    if (m_playBusy)
        co_return;
    QPointer<StorageReviewSheet> self(this);
    m_playBusy = true;
    m_playError.reset();
    // Made once and reused for later presses. Without a factory the player stays null, which
    // throws below and ends as the shown play error.
    if (!m_player && m_services.makePlayer)
        m_player = m_services.makePlayer();
    showPlayState();
    // Local copies, because the members may be gone after any of the waits below.
    const std::shared_ptr<StorageManagerService> service = m_service;
    const std::shared_ptr<VoicePlaybackSource> source = m_source;
    const QPointer<VoiceAudioPlayer> player = m_player;
    try {
        if (!player)
            throw StateError(QStringLiteral("No audio player."));
        if (!m_playing) {
            const ChatMessagePtr first = m_item.messages.first();
            const std::optional<QString> path = co_await service->voicePreviewPath(m_item);
            // No path is not an error: nothing plays, no message appears and the button is enabled
            // again.
            if (path && self && stillShown()) {
                const QString mime = first->voiceMime().value_or(QString());
                QByteArray bytes = co_await m_services.voice->readBytes(*path, first->id(), mime);
                bool prepared = false;
                try {
                    // The callback lets prepare() ask whether the sheet is still open. An empty
                    // MIME type is passed on as audio/mp4.
                    prepared = co_await source->prepare(player, bytes, mime.isEmpty() ? QStringLiteral("audio/mp4") : mime,
                                                        [self] { return self && self->stillShown(); });
                } catch (...) {
                    // Zeroed on the failing path as well, before the exception goes on to the
                    // outer handler.
                    wipe(bytes);
                    throw;
                }
                wipe(bytes);
                if (prepared) {
                    // The sheet closed while the audio was being prepared, so the source is closed
                    // again and playback does not start.
                    if (!self || !stillShown()) {
                        co_await source->close();
                    } else {
                        co_await player->resume();
                        // Set only after resume() succeeded, so a failed start still offers "Play
                        // voice note".
                        if (self)
                            m_playing = true;
                    }
                }
            }
        } else {
            // The player stops before its source is closed under it. If either call throws,
            // m_playing stays true and the button keeps offering the stop.
            co_await player->stop();
            co_await source->close();
            if (self)
                m_playing = false;
        }
    } catch (const std::exception &) {
        if (self)
            m_playError = kPlayFailed;
    }
    // With the sheet closed there is no button left to update, and with it destroyed the members
    // must not be touched.
    if (!self || !stillShown())
        co_return;
    m_playBusy = false;
    showPlayState();
}

// Asks the second question and, on a clear yes, closes the sheet with true. Without a modal layer
// there is nowhere to ask, so nothing happens.
QCoro::Task<void> StorageReviewSheet::confirm()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(this);
    if (!layer)
        co_return;
    QPointer<StorageReviewSheet> self(this);
    if (m_player) {
        // Playback is silenced before the dialog appears. m_playing drops to false even when the
        // stop failed.
        if (m_playing) {
            try {
                co_await m_player->stop();
            } catch (const std::exception &) {
                // The dialog still asks; the stop is best effort.
            }
            if (!self)
                co_return;
            m_playing = false;
            showPlayState();
        }
    }
    auto *dialog = new QWidget;
    dialog->setObjectName(QStringLiteral("storage-confirm"));
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(textLabel(this, QStringLiteral("Remove this local copy?"), 19, 700, QStringLiteral("storage-confirm-title")));
    column->addWidget(textLabel(this,
                                QStringLiteral("This removes the file from this device for every message listed. The messages and "
                                               "captions remain. Other people’s copies are unchanged. The Oskel may not be able to "
                                               "download this file again."),
                                14, 400, QStringLiteral("storage-confirm-text"), true));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *keep = settingsActionButton(QStringLiteral("Keep file"), QString(), QStringLiteral("storage-confirm-keep"), false, dialog);
    QPushButton *yes = settingsActionButton(QStringLiteral("Remove local copy"), QString(), QStringLiteral("storage-confirm-remove"), true,
                                            dialog);
    buttons->addWidget(keep);
    buttons->addWidget(yes);
    column->addLayout(buttons);
    // The dialog is the context of both connections, so they end with it. The value given to
    // close() is what showDialog() hands back below.
    connect(keep, &QPushButton::clicked, dialog, [layer, dialog] { layer->close(dialog, false); });
    connect(yes, &QPushButton::clicked, dialog, [layer, dialog] { layer->close(dialog, true); });
    const QVariant answer = co_await m_scope.guard(layer->showDialog(dialog));
    // Only a QVariant holding the bool true counts as consent; an empty or differently typed
    // answer keeps the file.
    if (!self || !stillShown() || answer.typeId() != QMetaType::Bool || !answer.toBool())
        co_return;
    // The only place where the sheet closes with true; the removal is left to whoever opened it.
    layer->close(this, true);
}
