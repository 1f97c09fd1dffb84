#pragma once

#include "core/async/task_scope.h"
#include "models/chat_message.h"
#include "screens/conversation/attachment_content.h"
#include "screens/conversation/attachment_preview_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class VideoAttachmentPlayer;
class ZoomableImageView;

// The full-size preview of an attachment, on black under its name: an
// image (loaded anew each time, a spinner meanwhile, then zoomable up to 4
// times, or "Image unavailable."), a video's player, "Attachment
// unavailable." without a stored file and "Preview not available for this
// file type." for anything else. It owns no state of its own: closing it
// removes the video player, which deletes its temporary file.
class AttachmentPreviewScreen : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kCardWidth = 760;
    static constexpr double kCardHeightFactor = 0.82;

    AttachmentPreviewScreen(ChatMessagePtr message, AttachmentPreviewServices services, QWidget *parent = nullptr);
    ~AttachmentPreviewScreen() override;

    // Opens the preview of an image or video with a stored file as a card
    // "/attachment-preview/<message id>" (a page on narrow windows) and
    // waits until it closes; nothing for removed media or any other
    // attachment.
    static QCoro::Task<void> open(QWidget *context, ChatMessagePtr message, bool mediaRemoved, AttachmentPreviewServices services);

    const AttachmentContent &content() const { return m_content; }
    QString titleText() const;
    // The centred notice shown, or empty.
    QString noticeText() const;
    // Whichever is shown (null otherwise).
    ZoomableImageView *imageView() const { return m_image; }
    VideoAttachmentPlayer *videoPlayer() const { return m_video; }
    bool isLoading() const;

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

Q_SIGNALS:
    // The image load ended (shown or unavailable).
    void imageSettled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QCoro::Task<void> loadImage(QPointer<AttachmentPreviewScreen> self, AttachmentContent content,
                                       AttachmentPreviewServices services);
    void showNotice(const QString &text);
    void setBody(QWidget *body);
    void refreshTitle();

    ChatMessagePtr m_message;
    AttachmentContent m_content;
    AttachmentPreviewServices m_services;
    QLabel *m_title = nullptr;
    QWidget *m_bodyHolder = nullptr;
    QWidget *m_body = nullptr;
    QLabel *m_notice = nullptr;
    ZoomableImageView *m_image = nullptr;
    VideoAttachmentPlayer *m_video = nullptr;
    TaskScope m_scope{QStringLiteral("AttachmentPreviewScreen")};
};
