#pragma once

#include "core/async/task_scope.h"
#include "screens/conversation/attachment_content.h"
#include "screens/conversation/attachment_preview_services.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>

class QLabel;
class QMediaPlayer;
class QToolButton;
class QVideoWidget;

// A video attachment played in its preview. Made, it prepares on its own:
// the video is decrypted into a temporary preview file, a player is made
// for that file, loaded and started. A spinner shows meanwhile; a failure
// shows its text ("Video unavailable.", "Could not prepare this video.",
// "This video could not be played."). Playing, it shows the video in a
// 16:9 frame (a tap toggles playback; a play symbol over it fades out
// within 160 ms while it plays), a progress bar to seek on (played and
// buffered parts) and a row of the play/pause button and "position /
// duration". The temporary file lives until the player goes or the
// preparation fails, and is deleted then.
class VideoAttachmentPlayer : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kPlaySymbolFadeMs = 160;

    VideoAttachmentPlayer(AttachmentContent content, AttachmentPreviewServices services, QWidget *parent = nullptr);
    ~VideoAttachmentPlayer() override;

    bool isLoading() const { return m_loading; }
    // The failure shown, or empty.
    QString errorText() const;
    // The temporary file while it is held.
    std::optional<QString> previewPath() const { return m_previewPath; }
    QMediaPlayer *player() const { return m_player; }
    // Pauses while playing, else plays; nothing without a player.
    void togglePlayback();
    // The time row as shown ("0:07 / 1:15").
    QString timeText() const;

Q_SIGNALS:
    // Loading ended, with a player or a failure.
    void prepared();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QCoro::Task<void> prepare(QPointer<VideoAttachmentPlayer> self, AttachmentContent content,
                                     AttachmentPreviewServices services);
    // Loads and starts a player for the file; false when it cannot.
    static QCoro::Task<bool> startPlayer(QPointer<VideoAttachmentPlayer> self, QString path);
    static QCoro::Task<void> deletePreview(AttachmentPreviewServices services, QString attachmentId, QString path);
    void releasePlayer();
    void fail(const QString &text);
    void showPlayer();
    void refreshControls();

    AttachmentContent m_content;
    AttachmentPreviewServices m_services;
    bool m_loading = true;
    std::optional<QString> m_error;
    QMediaPlayer *m_player = nullptr;
    std::optional<QString> m_previewPath;
    QWidget *m_spinner = nullptr;
    QLabel *m_errorLabel = nullptr;
    QWidget *m_playerColumn = nullptr;
    QVideoWidget *m_video = nullptr;
    QWidget *m_playSymbol = nullptr;
    QWidget *m_progress = nullptr;
    QToolButton *m_toggle = nullptr;
    QLabel *m_time = nullptr;
    TaskScope m_scope{QStringLiteral("VideoAttachmentPlayer")};
};
