/*
 * Reads a chat message into the plain values a bubble shows, picks the kind of content from them,
 * and supplies the cache keys and media sizes that go with it. of() settles the values first,
 * because the kind depends on the trimmed path and MIME type.
 */
#include "screens/conversation/attachment_content.h"

#include "models/chat_message.h"

#include <algorithm>

namespace {

// The fallback stands in for an absent value only, and is returned untrimmed; a present but blank
// value becomes "".
QString trimmedOr(const std::optional<QString> &value, const QString &fallback)
{
    return value ? value->trimmed() : fallback;
}

} // namespace

AttachmentContent AttachmentContent::of(const ChatMessage &message, bool removed)
{
    AttachmentContent c;
    c.messageId = message.id();
    c.mime = trimmedOr(message.attachmentMime(), QString());
    c.name = trimmedOr(message.attachmentName(), QStringLiteral("Attachment"));
    c.size = message.attachmentSize().value_or(0);
    c.path = trimmedOr(message.attachmentPath(), QString());
    c.attachmentId = trimmedOr(message.attachmentId(), message.id().trimmed());
    const bool stored = !c.path.isEmpty();
    // Removal outranks the rest. An "image/png" without a stored path ends up as a file card, as
    // does "IMAGE/PNG", since the prefix match is case-sensitive.
    if (removed)
        c.kind = Kind::RemovedMedia;
    else if (stored && c.mime.startsWith(QLatin1String("image/")))
        c.kind = Kind::Image;
    else if (stored && c.mime.startsWith(QLatin1String("video/")))
        c.kind = Kind::Video;
    else
        c.kind = Kind::File;
    return c;
}

QString AttachmentContent::previewKey() const
{
    return previewKey(attachmentId, path, mime);
}

QString AttachmentContent::thumbnailKey() const
{
    return thumbnailKey(path, attachmentId, mime);
}

// Trims again, so callers passing raw values reach the same key as the member version.
QString AttachmentContent::previewKey(const QString &attachmentId, const QString &path, const QString &mime)
{
    return attachmentId.trimmed() + QLatin1Char('|') + path.trimmed() + QLatin1Char('|') + mime.trimmed();
}

QString AttachmentContent::thumbnailKey(const QString &path, const QString &attachmentId, const QString &mime)
{
    return path.trimmed() + QLatin1Char('|') + attachmentId.trimmed() + QLatin1Char('|') + mime.trimmed();
}

AttachmentMediaSizes AttachmentMediaSizes::forWidth(qreal width)
{
    AttachmentMediaSizes s;
    // The limits take hold below a width of 410 and above 530. The heights follow from the clamped
    // width: 450 gives 180, 158.4 and 104.4.
    s.mediaWidth = std::clamp(0.4 * width, 164.0, 212.0);
    s.imageHeight = std::clamp(0.88 * s.mediaWidth, 126.0, 188.0);
    s.thumbnailHeight = std::clamp(0.58 * s.mediaWidth, 98.0, 148.0);
    return s;
}
