/*
 * Trims the body before comparing it, case-sensitively, with the fixed labels, so a caption never
 * has white space at its ends.
 */
#include "core/messages/attachment_caption.h"

#include "models/chat_message.h"

QString attachmentCaption(const ChatMessage &message)
{
    if (!message.isAttachment())
        return QString();
    const QString body = message.body().trimmed();
    const QString name = message.attachmentName().value_or(QString()).trimmed();
    if (body == QLatin1String("Attachment") || body == QLatin1String("Attachment: ") + name)
        return QString();
    return body;
}
