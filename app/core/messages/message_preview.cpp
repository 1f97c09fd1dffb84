#include "core/messages/message_preview.h"

#include "models/chat_message.h"

namespace MessagePreview {

QString text(const ChatMessage &message)
{
    return message.body();
}

QString snip(const QString &text)
{
    return text;
}

MessageReplyPreview replyPreviewFor(const ChatMessage &message)
{
    return MessageReplyPreview(message.id(), message.senderId(), message.type(), text(message));
}

} // namespace MessagePreview
