#include "core/messages/message_preview.h"

#include "core/messages/attachment_caption.h"
#include "models/chat_message.h"

namespace {

constexpr qsizetype kSnipLength = 48;

// Every line break ("\r\n", "\n" or "\r") as one space.
QString oneLine(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out.append(QLatin1Char(' '));
        } else if (c == QLatin1Char('\n')) {
            out.append(QLatin1Char(' '));
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace

namespace MessagePreview {

QString text(const ChatMessage &message)
{
    if (message.isSticker())
        return QStringLiteral("Sticker");
    if (message.isVoiceNote())
        return QStringLiteral("Voice message");
    if (message.isAttachment()) {
        const QString caption = attachmentCaption(message);
        if (!caption.isEmpty())
            return snip(caption);
        const QString name = message.attachmentName().value_or(QString()).trimmed();
        return name.isEmpty() ? QStringLiteral("Attachment") : name;
    }
    const QString body = oneLine(message.body()).trimmed();
    return body.isEmpty() ? QStringLiteral("Message") : snip(body);
}

QString snip(const QString &text)
{
    const QString line = oneLine(text).trimmed();
    if (line.size() <= kSnipLength)
        return line;
    // The quote travels to peers: an emoji cut in half would reach them as a
    // lone surrogate.
    qsizetype cut = kSnipLength;
    if (line.at(cut - 1).isHighSurrogate() && line.at(cut).isLowSurrogate())
        --cut;
    return line.left(cut) + QStringLiteral("...");
}

MessageReplyPreview replyPreviewFor(const ChatMessage &message)
{
    const QString protocolId = message.protocolMessageId().value_or(QString()).trimmed();
    return MessageReplyPreview(protocolId.isEmpty() ? message.id() : protocolId, message.senderId(), message.type(),
                               text(message));
}

} // namespace MessagePreview
