/*
 * Builds a black page with a title bar over one body area, and chooses from the attachment's path
 * and kind whether that area holds a spinner, a video player or a text notice. The constructor
 * makes that choice once; for an image it also starts loadImage in m_scope, which reads the bytes
 * under a deadline, decodes them off the event loop and replaces the spinner. Body changes go
 * through setBody, and showNotice calls it first to clear the area, so the notice takes the body's
 * place. The load can outlive the widget, so it holds the screen by QPointer and tests it after
 * its awaits.
 */
#include "screens/conversation/attachment_preview_screen.h"

#include "core/async/async.h"
#include "core/async/off_loop.h"
#include "core/errors.h"
#include "screens/conversation/attachment_previews.h"
#include "screens/conversation/media_busy_spinner.h"
#include "screens/conversation/video_attachment_player.h"
#include "screens/conversation/zoomable_image_view.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"

#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Takes the bytes by value because it runs off the event loop; the buffer reads from that copy,
// which lives until the read ends. Bytes that cannot be decoded give a null image, which loadImage
// turns into a notice.
QImage decodeFull(QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file; without it a photo stored on its side would be
    // shown on its side.
    reader.setAutoTransform(true);
    return reader.read();
}

// Awaits a task for its end and drops its value, so that open() can wait for the card to close; an
// exception still reaches the caller.
QCoro::Task<void> ignoreResult(QCoro::Task<QVariant> task)
{
    co_await std::move(task);
}

} // namespace

// The message is dereferenced while the members are initialised, so it must not be null; open()
// checks that first. m_message is declared before m_content, which is worked out from it.
AttachmentPreviewScreen::AttachmentPreviewScreen(ChatMessagePtr message, AttachmentPreviewServices services, QWidget *parent)
    : QWidget(parent)
    , m_message(std::move(message))
    , m_content(AttachmentContent::of(*m_message, false))
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("AttachmentPreviewScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    auto *back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("attachment-preview-close"));
    back->setAutoRaise(true);
    back->setIcon(OskelIcons::icon(QStringLiteral("arrow_back"), Qt::white));
    back->setIconSize(QSize(22, 22));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    back->setToolTip(QStringLiteral("Back"));
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QToolButton::clicked, this, [this] { ViewFrame::maybePop(this); });
    barRow->addWidget(back);
    m_title = new QLabel(bar);
    m_title->setObjectName(QStringLiteral("attachment-preview-title"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setStyleSheet(QStringLiteral("color: white; font-size: 17px; font-weight: 600;"));
    // The name's own width is ignored, so a long one cannot force the window wider; the stretch
    // gives the label what is left of the row, and refreshTitle cuts the text to it.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The label's final width is known only after layout, so the name is cut again on each resize.
    m_title->installEventFilter(this);
    barRow->addWidget(m_title, 1);
    column->addWidget(bar);

    m_bodyHolder = new QWidget(this);
    auto *holder = new QVBoxLayout(m_bodyHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_bodyHolder, 1);
    m_notice = new QLabel(m_bodyHolder);
    m_notice->setObjectName(QStringLiteral("attachment-preview-notice"));
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setWordWrap(true);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
    m_notice->hide();
    holder->addWidget(m_notice);

    // The path is tested before the kind, so an image or video without a stored file gets a notice
    // and starts no load.
    if (m_content.path.isEmpty()) {
        showNotice(QStringLiteral("Attachment unavailable."));
    } else if (m_content.kind == AttachmentContent::Kind::Image) {
        setBody(new MediaBusySpinner(Qt::white, m_bodyHolder));
        m_scope.start(loadImage(QPointer<AttachmentPreviewScreen>(this), m_content, m_services), QStringLiteral("preview image"));
    } else if (m_content.kind == AttachmentContent::Kind::Video) {
        m_video = new VideoAttachmentPlayer(m_content, m_services, m_bodyHolder);
        setBody(m_video);
    } else {
        showNotice(QStringLiteral("Preview not available for this file type."));
    }
    refreshTitle();
}

AttachmentPreviewScreen::~AttachmentPreviewScreen()
{
    // Cancels while the members still exist; a load that resumes later finds its QPointer null.
    m_scope.cancel();
}

QCoro::Task<void> AttachmentPreviewScreen::open(QWidget *context, ChatMessagePtr message, bool mediaRemoved,
                                                AttachmentPreviewServices services)
{
    if (!context || !message || mediaRemoved)
        co_return;
    const AttachmentContent content = AttachmentContent::of(*message, false);
    if (!content.opensPreview())
        co_return;
    // The builder holds its own copies of the message and the services, so it does not depend on
    // when the card or page is made.
    const auto builder = [message, services]() -> QWidget * { return new AttachmentPreviewScreen(message, services); };
    co_await ignoreResult(pushOrPresentDesktopCard(context, builder, kCardWidth,
                                                   RouteSettings{QStringLiteral("/attachment-preview/") + message->id(), {}},
                                                   kCardHeightFactor));
}

// Static, with its parameters held by value in the coroutine's frame, so they stay valid across
// each wait even when the screen is gone.
QCoro::Task<void> AttachmentPreviewScreen::loadImage(QPointer<AttachmentPreviewScreen> self, AttachmentContent content,
                                                     AttachmentPreviewServices services)
{
    std::optional<QByteArray> bytes;
    try {
        if (services.readPreviewBytes)
            bytes = co_await Async::withDeadline(services.readPreviewBytes(content.path, content.attachmentId, content.mime),
                                                 AttachmentPreviews::kPreviewTimeoutMs,
                                                 QStringLiteral("Attachment load timed out"));
    } catch (const CancelledError &) {
        // Cancellation is passed on and sets no notice; a failure or a timeout falls through to
        // "Image unavailable." instead.
        throw;
    } catch (...) {
        bytes.reset();
    }
    QImage image;
    // Skips the decode when the screen has closed, or when there was no reader, no result or an
    // empty one.
    if (self && bytes && !bytes->isEmpty()) {
        try {
            image = co_await Async::offLoop([data = *bytes] { return decodeFull(data); });
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            image = QImage();
        }
    }
    // The decode was another wait in which the screen may have closed.
    if (!self)
        co_return;
    if (image.isNull()) {
        self->showNotice(QStringLiteral("Image unavailable."));
    } else {
        self->m_image = new ZoomableImageView(std::move(image), self->m_bodyHolder);
        self->setBody(self->m_image);
    }
    Q_EMIT self->imageSettled();
}

// Clears the body before showing the label, which stays in the layout for the life of the screen.
void AttachmentPreviewScreen::showNotice(const QString &text)
{
    setBody(nullptr);
    m_notice->setText(text);
    m_notice->show();
}

// Replaces the body. The old one is hidden at once, which takes it out of the layout, and deleted
// when the event loop comes round. Null leaves the area empty and the notice as it was; a widget
// hides the notice.
void AttachmentPreviewScreen::setBody(QWidget *body)
{
    if (m_body && m_body != body) {
        m_body->hide();
        m_body->deleteLater();
    }
    m_body = body;
    if (body) {
        m_notice->hide();
        m_bodyHolder->layout()->addWidget(body);
        body->show();
    }
}

QString AttachmentPreviewScreen::noticeText() const
{
    // Asks whether the label would show if the screen did, so the answer also holds before the
    // screen itself is visible.
    return m_notice->isVisibleTo(const_cast<AttachmentPreviewScreen *>(this)) ? m_notice->text() : QString();
}

// No flag is kept: an image with a path counts as loading until loadImage has set either the view
// or a notice text. The test therefore relies on the notice text staying empty until then.
bool AttachmentPreviewScreen::isLoading() const
{
    return m_content.kind == AttachmentContent::Kind::Image && !m_content.path.isEmpty() && !m_image
        && m_notice->text().isEmpty();
}

QString AttachmentPreviewScreen::titleText() const
{
    return m_content.name;
}

bool AttachmentPreviewScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_title && event->type() == QEvent::Resize)
        refreshTitle();
    return QWidget::eventFilter(watched, event);
}

QSize AttachmentPreviewScreen::sizeHint() const
{
    // As a card it takes all the height the window allows.
    return QSize(kCardWidth, 4096);
}

void AttachmentPreviewScreen::refreshTitle()
{
    // The width is kept at 1 or more for a label not yet given room. The accessible name keeps the
    // full name even where the text is cut.
    m_title->setText(QFontMetrics(m_title->font()).elidedText(m_content.name, Qt::ElideRight, std::max(1, m_title->width())));
    m_title->setAccessibleName(m_content.name);
}
