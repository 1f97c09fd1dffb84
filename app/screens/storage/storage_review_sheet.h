#pragma once

#include "core/async/task_scope.h"
#include "screens/storage/storage_manager_services.h"
#include "state/storage_manager_service.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class VoiceAudioPlayer;
class VoicePlaybackSource;

// The review of one local file: its size, a look at an image or a listen to
// a voice note, the messages that use it, and "Remove from this device",
// which asks once more. Closes its sheet with true only when the user
// confirmed the removal. Decrypted bytes live only while shown or handed to
// the player.
class StorageReviewSheet : public QWidget
{
    Q_OBJECT

public:
    StorageReviewSheet(StorageMediaItem item, std::shared_ptr<StorageManagerService> service,
                       std::function<QString(const QString &)> chatTitle, StorageManagerServices services,
                       QWidget *parent = nullptr);
    ~StorageReviewSheet() override;

    const StorageMediaItem &item() const { return m_item; }
    bool isImage() const;
    bool isVoice() const;
    bool isPlaying() const { return m_playing; }
    bool isPlayBusy() const { return m_playBusy; }
    const std::optional<QString> &playError() const { return m_playError; }
    bool hasPreview() const { return !m_preview.isNull(); }
    TaskScope &taskScope() { return m_scope; }

    // "Used by 2 messages in 1 conversation."
    static QString usageLine(int messages, int chats);
    // The creation time in local time, "YYYY-MM-DD HH:MM:SS.mmm" (three more
    // digits with microseconds).
    static QString timeLabel(const Timestamp &time);

    // The steps, as the sheet's buttons run them.
    QCoro::Task<void> play();
    QCoro::Task<void> confirm();

    // 85 per cent of the window's height, more when the content needs it
    // (the sheet then scrolls).
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<void> loadPreview();
    void showPlayState();
    bool stillShown() const { return !m_closed; }

    StorageMediaItem m_item;
    std::shared_ptr<StorageManagerService> m_service;
    StorageManagerServices m_services;
    bool m_previewAsked = false;
    QImage m_preview;
    QPointer<VoiceAudioPlayer> m_player;
    std::shared_ptr<VoicePlaybackSource> m_source;
    bool m_playing = false;
    bool m_playBusy = false;
    std::optional<QString> m_playError;
    bool m_closed = false;

    QLabel *m_previewView = nullptr;
    QPushButton *m_playButton = nullptr;
    QLabel *m_playErrorLabel = nullptr;
    TaskScope m_scope{QStringLiteral("StorageReview")};
};
