#pragma once

#include "models/message_reply_preview.h"

#include <QString>

class ChatMessage;

// The short text the conversation shows for a message in its sheets, the
// composer's reply banner, quotes and search results.
namespace MessagePreview {

// "Sticker", "Voice message", an attachment's caption or name, or the body
// on one line; long texts shortened by `snip`.
QString text(const ChatMessage &message);
// Line breaks as spaces, trimmed; past 48 UTF-16 units the first 48 and
// "...", never cutting a surrogate pair in two.
QString snip(const QString &text);
// What a reply to `message` quotes.
MessageReplyPreview replyPreviewFor(const ChatMessage &message);

} // namespace MessagePreview
