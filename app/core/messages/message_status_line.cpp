#include "core/messages/message_status_line.h"

#include "models/chat_message.h"

MessageStatusLine MessageStatusLine::build(const ChatMessage &message, bool outgoing, bool, const QString &timeText)
{
    MessageStatusLine line;
    line.time = timeText;
    if (outgoing) {
        line.status = MessageSendStatus::fromMessage(message, true);
        line.label = line.status.label;
    }
    return line;
}
