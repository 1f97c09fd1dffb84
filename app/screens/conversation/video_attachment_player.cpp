/*
 * Turns an attachment into a playable temporary file, plays it in a 16:9 frame with a progress bar
 * and a play button, and deletes the file afterwards. The constructor builds all widgets and
 * starts prepare(), which fetches the file, has startPlayer() load it and ends in showPlayer() or
 * fail(), both of which emit prepared(). From then on the player's signals drive
 * refreshControls(), while taps and seeks go only to the player and show when it reports back.
 * m_player and m_previewPath hold what must be released, and each is emptied as its cleanup
 * begins. Coroutines hold the widget through a QPointer and test it after waits, because it can be
 * closed meanwhile.
 */
#include "screens/conversation/video_attachment_player.h"

#include "core/async/async.h"
#include "core/async/completer.h"
#include "core/errors.h"
#include "core/ui/media_text.h"
#include "screens/conversation/attachment_bubble_painter.h"
#include "screens/conversation/media_busy_spinner.h"

#include <QAudioOutput>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QVideoWidget>

namespace {

const QString kVideoUnavailable = QStringLiteral("Video unavailable.");
const QString kCouldNotPrepare = QStringLiteral("Could not prepare this video.");
const QString kCouldNotPlay = QStringLiteral("This video could not be played.");

// A frame that keeps 16:9 within the width it is given.
class SixteenByNine : public QWidget
{
public:
    using QWidget::QWidget;
    bool hasHeightForWidth() const override { return true; }
    // Integer division rounds down: a width of 640 gives 360, a width of 100 gives 56.
    int heightForWidth(int width) const override { return width * 9 / 16; }
    QSize sizeHint() const override { return QSize(640, 360); }

protected:
    // No layout is used: each child widget is stretched over the whole frame, so the video and the
    // play symbol overlap exactly.
    void resizeEvent(QResizeEvent *) override
    {
        for (QObject *child : children()) {
            if (auto *widget = qobject_cast<QWidget *>(child))
                widget->setGeometry(rect());
        }
    }
};

// The play symbol laid over the video; it takes no taps.
class PlaySymbol : public QWidget
{
public:
    // Presses pass through to the frame beneath, where the player's event filter picks them up.
    explicit PlaySymbol(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(width() / 2.0 - 32, height() / 2.0 - 32, 64, 64);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 140));
        painter.drawEllipse(circle);
        AttachmentBubblePainter::paintSymbol(painter, AttachmentBubblePainter::Symbol::Play, circle.adjusted(18, 18, -18, -18),
                                             Qt::white);
    }
};

// The video's progress: the buffered and played parts over a track; a press
// or drag seeks.
class ProgressBar : public QWidget
{
public:
    // Radius of the knob, and also the inset of the track at both ends, so the knob is not cut off
    // at the start or the end. Painting and seekTo() must use the same inset, or the knob would
    // not land under the pointer.
    static constexpr int kKnob = 6;

    explicit ProgressBar(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("video-progress"));
        setFixedHeight(24);
        setCursor(Qt::PointingHandCursor);
    }
    void setState(qint64 position, qint64 duration, double buffered)
    {
        m_position = position;
        m_duration = duration;
        m_buffered = buffered;
        update();
    }
    // Receives the target position in milliseconds. The bar doesn't move its own knob: that
    // follows when the player reports the new position through setState().
    std::function<void(qint64)> seek;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track(kKnob, height() / 2.0 - 2, std::max(0, width() - 2 * kKnob), 4);
        // With no known duration both parts are drawn empty; otherwise the share is kept within 0
        // to 1, so a position past the end cannot overrun the track.
        const auto share = [this](double part) { return m_duration > 0 ? std::clamp(part, 0.0, 1.0) : 0.0; };
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 50));
        painter.drawRoundedRect(track, 2, 2);
        painter.setBrush(QColor(255, 255, 255, 110));
        painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * share(m_buffered), track.height()), 2, 2);
        const double played = share(m_duration > 0 ? double(m_position) / double(m_duration) : 0);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * played, track.height()), 2, 2);
        painter.drawEllipse(QPointF(track.left() + track.width() * played, track.center().y()), kKnob, kKnob);
    }
    void mousePressEvent(QMouseEvent *event) override { seekTo(event->position().x()); }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (event->buttons() & Qt::LeftButton)
            seekTo(event->position().x());
    }

private:
    // Maps a pointer position to a time. With a width of 212 the span is 200, so x = 56 gives (56
    // - 6) / 200 = 0.25, and a duration of 80000 ms seeks to 20000. Positions outside the track,
    // as in a drag beyond the widget, clamp to the start or the end.
    void seekTo(double x)
    {
        const int span = width() - 2 * kKnob;
        if (m_duration <= 0 || span <= 0 || !seek)
            return;
        seek(qint64(std::clamp((x - kKnob) / span, 0.0, 1.0) * double(m_duration)));
    }
    qint64 m_position = 0;
    qint64 m_duration = 0;
    double m_buffered = 0;
};

// Wraps the shared future in a task, the form startPlayer() hands to the scope's interruptible
// wait. The future is taken by value so that the coroutine keeps its own copy while suspended.
QCoro::Task<bool> awaitShared(SharedFuture<bool> future)
{
    co_return co_await future;
}

} // namespace

VideoAttachmentPlayer::VideoAttachmentPlayer(AttachmentContent content, AttachmentPreviewServices services, QWidget *parent)
    : QWidget(parent)
    , m_content(std::move(content))
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("video-attachment-player"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_spinner = new MediaBusySpinner(Qt::white, this);
    // The spinner, the error label and the player column share the same stretch, and only one of
    // them is visible at a time, so each fills the widget in turn.
    column->addWidget(m_spinner, 1);
    m_errorLabel = new QLabel(this);
    m_errorLabel->setObjectName(QStringLiteral("video-error"));
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
    m_errorLabel->hide();
    column->addWidget(m_errorLabel, 1);

    m_playerColumn = new QWidget(this);
    auto *inner = new QVBoxLayout(m_playerColumn);
    inner->setContentsMargins(12, 0, 12, 12);
    inner->addStretch(1);
    auto *frame = new SixteenByNine(m_playerColumn);
    frame->setObjectName(QStringLiteral("video-frame"));
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_video = new QVideoWidget(frame);
    m_video->setAutoFillBackground(true);
    m_video->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_playSymbol = new PlaySymbol(frame);
    // showPlayer() and refreshControls() cast this effect back without a check, so it must remain
    // a QGraphicsOpacityEffect.
    m_playSymbol->setGraphicsEffect(new QGraphicsOpacityEffect(m_playSymbol));
    // The video and the symbol let mouse events through, so a tap anywhere on the picture reaches
    // the frame and is handled in eventFilter().
    frame->installEventFilter(this);
    inner->addWidget(frame);
    auto *progress = new ProgressBar(m_playerColumn);
    // The bar can outlast the player, for instance after a failed start, hence the test.
    progress->seek = [this](qint64 position) {
        if (m_player)
            m_player->setPosition(position);
    };
    m_progress = progress;
    inner->addWidget(m_progress);
    auto *row = new QHBoxLayout;
    m_toggle = new QToolButton(m_playerColumn);
    m_toggle->setObjectName(QStringLiteral("video-toggle"));
    m_toggle->setAutoRaise(true);
    m_toggle->setIconSize(QSize(22, 22));
    m_toggle->setFixedSize(40, 40);
    m_toggle->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    connect(m_toggle, &QToolButton::clicked, this, &VideoAttachmentPlayer::togglePlayback);
    row->addWidget(m_toggle);
    m_time = new QLabel(m_playerColumn);
    m_time->setObjectName(QStringLiteral("video-time"));
    m_time->setTextFormat(Qt::PlainText);
    m_time->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    row->addWidget(m_time, 1);
    inner->addLayout(row);
    inner->addStretch(1);
    m_playerColumn->hide();
    column->addWidget(m_playerColumn, 1);

    // Started last, because prepare() may reach fail() or showPlayer(), which use the widgets
    // built above. It gets copies of the content and services, so it doesn't read them from a
    // widget that may be gone.
    m_scope.start(prepare(QPointer<VideoAttachmentPlayer>(this), m_content, m_services), QStringLiteral("prepare video"));
}

// The order matters: preparation is cancelled first so that it stops working on this object, then
// playback is stopped, and only then is the file deleted. The deletion runs outside the scope with
// its own copies, since it may finish after the widget is destroyed.
VideoAttachmentPlayer::~VideoAttachmentPlayer()
{
    m_scope.cancel();
    releasePlayer();
    if (const std::optional<QString> path = std::exchange(m_previewPath, std::nullopt))
        Async::startLogged(deletePreview(m_services, m_content.attachmentId, *path), QStringLiteral("VideoAttachmentPlayer"),
                           QStringLiteral("delete preview"));
}

QString VideoAttachmentPlayer::errorText() const
{
    return m_error.value_or(QString());
}

// Runs the whole preparation. Each step that fails ends in a message, except when the widget has
// gone, and then only the temporary file still matters.
QCoro::Task<void> VideoAttachmentPlayer::prepare(QPointer<VideoAttachmentPlayer> self, AttachmentContent content,
                                                 AttachmentPreviewServices services)
{
    if (content.path.trimmed().isEmpty()) {
        if (self)
            self->fail(kVideoUnavailable);
        co_return;
    }
    std::optional<QString> temporary;
    try {
        temporary = co_await services.materializeTempFile(content.attachmentId, content.path, content.mime);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        temporary.reset();
    }
    if (!temporary) {
        if (self)
            self->fail(kCouldNotPrepare);
        co_return;
    }
    if (!self) {
        // Closed while it was prepared: the file goes at once.
        co_await deletePreview(services, content.attachmentId, *temporary);
        co_return;
    }
    // From here the player owns the file: going away deletes it.
    self->m_previewPath = temporary;
    bool started = false;
    try {
        // If this is cancelled, m_previewPath is still set, so the destructor deletes the file.
        started = co_await startPlayer(self, *temporary);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        started = false;
    }
    if (!self)
        co_return;
    if (!started) {
        self->releasePlayer();
        // Cleared before the wait below, so that a widget closed during the deletion doesn't
        // delete the same file a second time. The local copy still names it.
        self->m_previewPath.reset();
        co_await deletePreview(services, content.attachmentId, *temporary);
        if (self)
            self->fail(kCouldNotPlay);
        co_return;
    }
    self->m_loading = false;
    self->showPlayer();
}

// Creates the player, waits until the media is loaded or rejected, and starts playback. False
// covers every ordinary failure; prepare() then releases the player.
QCoro::Task<bool> VideoAttachmentPlayer::startPlayer(QPointer<VideoAttachmentPlayer> self, QString path)
{
    auto *player = new QMediaPlayer(self);
    // Stored before the first early return, so that releasePlayer() can find the player whichever
    // step fails.
    self->m_player = player;
    if (!player->isAvailable())
        co_return false;
    player->setAudioOutput(new QAudioOutput(player));
    player->setVideoOutput(self->m_video);
    // One outcome shared by the two handlers and the status check after setSource(): loaded or
    // buffering media means true, invalid media or an error means false.
    Completer<bool> loaded;
    // Connected before setSource(), so a status change during that call is not missed. The player
    // itself is the context, so the handlers last as long as it does and don't touch this widget.
    connect(player, &QMediaPlayer::mediaStatusChanged, player, [loaded](QMediaPlayer::MediaStatus status) mutable {
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::BufferingMedia)
            loaded.complete(true);
        else if (status == QMediaPlayer::InvalidMedia)
            loaded.complete(false);
    });
    connect(player, &QMediaPlayer::errorOccurred, player, [loaded](QMediaPlayer::Error error, const QString &) mutable {
        if (error != QMediaPlayer::NoError)
            loaded.complete(false);
    });
    player->setSource(QUrl::fromLocalFile(path));
    if (player->error() != QMediaPlayer::NoError)
        co_return false;
    // The status may already be final when setSource() returns, so it is also read directly.
    const QMediaPlayer::MediaStatus now = player->mediaStatus();
    if (now == QMediaPlayer::LoadedMedia || now == QMediaPlayer::BufferedMedia)
        loaded.complete(true);
    const bool ok = co_await self->m_scope.interruptible(awaitShared(loaded.future()));
    // During the wait the widget may have been destroyed or the player released, which sets
    // m_player to null; the local pointer may be used only after both are ruled out.
    if (!ok || !self || self->m_player != player)
        co_return false;
    player->play();
    co_return player->error() == QMediaPlayer::NoError;
}

// Takes everything by value because the destructor starts it and doesn't wait. With no delete
// function set it does nothing, and no exception leaves it, so callers can go on to show their own
// error.
QCoro::Task<void> VideoAttachmentPlayer::deletePreview(AttachmentPreviewServices services, QString attachmentId, QString path)
{
    try {
        if (services.deletePreview)
            co_await services.deletePreview(attachmentId, path);
    } catch (...) {
        // Nothing to tell: a leftover is swept at the next start.
    }
}

void VideoAttachmentPlayer::releasePlayer()
{
    // m_player is emptied first and the signals to this widget are cut before stop(), so the state
    // change that stopping causes doesn't run the handlers from showPlayer(). A second call finds
    // null and does nothing.
    if (QMediaPlayer *player = std::exchange(m_player, nullptr)) {
        player->disconnect(this);
        player->stop();
        // Deletion is deferred to the event loop, so the video widget is detached now and may be
        // destroyed before the player. The cast selects the overload.
        player->setVideoOutput(static_cast<QObject *>(nullptr));
        player->deleteLater();
    }
}

void VideoAttachmentPlayer::fail(const QString &text)
{
    m_loading = false;
    m_error = text;
    m_spinner->hide();
    m_playerColumn->hide();
    // m_error keeps the text as given; only the label falls back to a general message when it is
    // empty.
    m_errorLabel->setText(text.isEmpty() ? kCouldNotPlay : text);
    m_errorLabel->show();
    Q_EMIT prepared();
}

void VideoAttachmentPlayer::showPlayer()
{
    m_spinner->hide();
    m_errorLabel->hide();
    m_playerColumn->show();
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this] {
        // Fully there while paused or stopped; gone within 160 ms while it plays.
        auto *effect = static_cast<QGraphicsOpacityEffect *>(m_playSymbol->graphicsEffect());
        const bool playing = m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
        if (!playing) {
            effect->setOpacity(1);
        } else {
            auto *fade = new QVariantAnimation(m_playSymbol);
            fade->setDuration(kPlaySymbolFadeMs);
            // Starts from the present opacity, so a fade that begins part-way doesn't jump back to
            // full.
            fade->setStartValue(effect->opacity());
            fade->setEndValue(0.0);
            connect(fade, &QVariantAnimation::valueChanged, effect, [effect](const QVariant &v) { effect->setOpacity(v.toDouble()); });
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
        refreshControls();
    });
    connect(m_player, &QMediaPlayer::positionChanged, this, &VideoAttachmentPlayer::refreshControls);
    connect(m_player, &QMediaPlayer::durationChanged, this, &VideoAttachmentPlayer::refreshControls);
    connect(m_player, &QMediaPlayer::bufferProgressChanged, this, &VideoAttachmentPlayer::refreshControls);
    // Fills the button, bar and time from the player's present state, without waiting for its next
    // signal.
    refreshControls();
    Q_EMIT prepared();
}

// Rebuilds all controls from the player on each signal, keeping no playback state of its own, so
// it can be called at any moment.
void VideoAttachmentPlayer::refreshControls()
{
    if (!m_player)
        return;
    const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState;
    // Sized in device pixels but drawn in logical ones: at a ratio of 2 the pixmap is 88 by 88,
    // while the painter still works in 44 by 44, where a 24-wide symbol at 10 is centred.
    QPixmap symbol(QSize(44, 44) * devicePixelRatioF());
    symbol.setDevicePixelRatio(devicePixelRatioF());
    symbol.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is made into an icon.
        QPainter painter(&symbol);
        AttachmentBubblePainter::paintSymbol(painter, playing ? AttachmentBubblePainter::Symbol::Pause
                                                              : AttachmentBubblePainter::Symbol::Play,
                                             QRectF(10, 10, 24, 24), Qt::white);
    }
    m_toggle->setIcon(QIcon(symbol));
    m_toggle->setToolTip(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    m_toggle->setAccessibleName(m_toggle->toolTip());
    static_cast<ProgressBar *>(m_progress)->setState(m_player->position(), m_player->duration(), m_player->bufferProgress());
    m_time->setText(timeText());
    if (!playing)
        static_cast<QGraphicsOpacityEffect *>(m_playSymbol->graphicsEffect())->setOpacity(1);
}

QString VideoAttachmentPlayer::timeText() const
{
    if (!m_player)
        return QString();
    return MediaText::formatMediaDuration(m_player->position()) + QStringLiteral(" / ")
        + MediaText::formatMediaDuration(m_player->duration());
}

// Paused and stopped both lead to play(). The controls aren't touched here; they follow from the
// player's state signal.
void VideoAttachmentPlayer::togglePlayback()
{
    if (!m_player)
        return;
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        m_player->pause();
    else
        m_player->play();
}

bool VideoAttachmentPlayer::eventFilter(QObject *watched, QEvent *event)
{
    // Acts on the release of the left button, and recognises the frame by the object name set in
    // the constructor, so the two names must stay equal. Returning true consumes the event;
    // everything else goes on as usual.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton
        && watched->objectName() == QLatin1String("video-frame")) {
        togglePlayback();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
