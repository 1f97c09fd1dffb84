#pragma once

#include <QString>

class ChatMessage;

// The caption the user typed for an attachment message, or the empty text
// when the body is one of the fixed labels ("Attachment", "Attachment: <name>")
// or the message is no attachment.
QString attachmentCaption(const ChatMessage &message);
