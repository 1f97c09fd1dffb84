#pragma once

#include <QString>
#include <QtGlobal>

class ChatMessage;

// What an attachment message shows in its bubble: the values read from the
// message (trimmed, with their fallbacks), the kind of content and the keys
// its preview and thumbnail loads are cached under.
struct AttachmentContent
{
    enum class Kind {
        // The message's media went from this device: the removed placeholder.
        RemovedMedia,
        // "image/..." with a stored path.
        Image,
        // "video/..." with a stored path.
        Video,
        // Everything else: a card with the name and size.
        File,
    };

    Kind kind = Kind::File;
    QString mime;            // "" when absent
    QString name;            // "Attachment" when absent
    qint64 size = 0;         // 0 when absent
    QString path;            // "" when absent
    QString attachmentId;    // the message id when absent
    QString messageId;

    // `removed`: the message's media is gone from this device (its own flag
    // or the screen's removed set).
    static AttachmentContent of(const ChatMessage &message, bool removed);

    // An image or video with a stored path opens the preview card.
    bool opensPreview() const { return kind == Kind::Image || kind == Kind::Video; }
    // id|path|MIME type and path|id|MIME type.
    QString previewKey() const;
    QString thumbnailKey() const;
    static QString previewKey(const QString &attachmentId, const QString &path, const QString &mime);
    static QString thumbnailKey(const QString &path, const QString &attachmentId, const QString &mime);
};

// The sizes of media content for a screen `width` logical pixels wide: the
// media width (40 % of the width, 164..212), an image's height (88 % of the
// media width, 126..188) and a video thumbnail's (58 %, 98..148).
struct AttachmentMediaSizes
{
    qreal mediaWidth = 0;
    qreal imageHeight = 0;
    qreal thumbnailHeight = 0;

    static AttachmentMediaSizes forWidth(qreal width);
};
