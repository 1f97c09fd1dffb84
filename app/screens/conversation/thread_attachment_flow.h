#pragma once

#include "core/attachments/media_send_policy.h"
#include "models/chat_message.h"
#include "screens/conversation/thread_screen_services.h"
#include "state/stand_ins/sticker_catalog.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <optional>

class ThreadScreen;

// One picked file: the name the picker reports and its trimmed path.
struct AttachmentSelection
{
    QString displayName;
    QString path;
};

// Sending what is not typed text or a voice note from the conversation:
// photos and a video picked from disk (options sheet, then the batch review
// for photos or the single send for a video), a GIF from the GIF search and
// stickers. A picked file is read bounded, checked against its type,
// prepared by the chosen photo options, stored encrypted under a fresh key,
// recorded as an own message and handed to the outbox.
//
// Every flow belongs to the chat and its draft generation taken when it
// began; it goes on only while the screen still shows that chat, the
// generation is unchanged and the application is not paused, hidden or
// detached. The file work runs one at a time in the outbound attachment
// limiter; buffers holding plaintext, keys and thumbnails are zero-filled
// when done with.
class ThreadAttachmentFlow : public QObject
{
    Q_OBJECT

public:
    static const QString kTooManyFiles;
    static const QString kPhotoOptionsFailed;
    static const QString kConversationGone;
    static const QString kFileNotOpened;
    static const QString kPhotoNotSaved;
    static const QString kPhotoNotQueued;
    static const QString kComposerBusy;
    static const QString kStickerNotSaved;
    static const QString kStickerNotSent;
    static const QString kGifDisplayName;
    // The extensions the file picker offers.
    static const QStringList kPickableExtensions;

    ThreadAttachmentFlow(ThreadScreenServices services, ThreadScreen &screen);
    ~ThreadAttachmentFlow() override;

    // "Attach media": pick, options, then the batch review or the single
    // send. Does nothing while a picker flow runs.
    QCoro::Task<void> openAttachmentPicker();
    bool isPickerFlowActive() const { return m_pickerFlowActive; }

    // "GIFs": the GIF search; a GIF it returns is sent.
    void openGifPicker();
    // Sends a staged GIF at full quality as "GIF.gif" (through the caption
    // sheet, like every image).
    QCoro::Task<void> sendGifAttachment(QString stagedPath);

    // One sticker as an own message; StateError "Composer is busy" while an
    // edit is open or a send runs, "Sticker could not be saved" when the
    // store refuses it.
    QCoro::Task<void> sendSticker(StickerAsset sticker);
    // A sticker chosen in a picker: sent; a failure says "Sticker could not
    // be sent. Try again.".
    QCoro::Task<void> sendChosenSticker(StickerAsset sticker);

    // Whether a flow begun for `chatId` under `draftToken` may go on.
    bool attachmentFlowActive(const QString &chatId, const QString &draftToken) const;

    static QString guessMimeType(const QString &fileName);
    static bool isInlineMedia(const QString &mime);

    // The pieces of the picker flow, each on its own.
    QCoro::Task<std::optional<QList<AttachmentSelection>>> pickAttachmentSelections();
    QCoro::Task<std::optional<MediaSendPolicy>> showAttachmentOptions(bool allImages);
    QCoro::Task<void> reviewPhotoBatch(QList<AttachmentSelection> selections, MediaSendPolicy policy);
    QCoro::Task<void> sendAttachment(QString path, MediaSendPolicy policy, QString displayName);

    // What the core step stores and queues.
    struct PrepareRequest
    {
        QString caption;
        QString chatId;
        QString mime;
        QString path;
        QString draftToken;
        QString displayName;
        MediaSendPolicy policy;
        std::optional<MessageReplyPreview> replyTo;
        QString senderId;
        qint64 byteLength = 0;
        std::optional<QString> messageId;
    };
    // Reads, checks, prepares, stores, records and queues one attachment;
    // fails on any error, leaving no stored object unless its message was
    // recorded (which is then marked failed when it could not be queued).
    QCoro::Task<void> prepareAndQueueAttachment(PrepareRequest request);
    // Hands a recorded attachment message to the outbox; marks it failed
    // when it did not get there. Never fails.
    QCoro::Task<void> queuePreparedAttachment(ChatMessagePtr message);

private:
    struct Private;
    std::unique_ptr<Private> d;
    bool m_pickerFlowActive = false;
};
