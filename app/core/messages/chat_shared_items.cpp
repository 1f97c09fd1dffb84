/*
 * Picks one chat's messages out of a mixed list and sorts them, then derives the links, media,
 * files and saved views from that result. Links come from text bodies through a chain of steps:
 * match a candidate, trim its end, refuse odd characters, check the host, then parse. The other
 * views filter by type or id and so inherit the sorted order. Nothing is cached between calls
 * except the compiled link pattern.
 */
#include "core/messages/chat_shared_items.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// "http://" or "https://" at a word boundary, then everything up to white
// space (the same set of Unicode spaces on every platform), angle brackets,
// quotes and control characters.
const QRegularExpression &linkPattern()
{
    // Compiled once, on first use. The pattern takes in trailing punctuation on purpose;
    // trimLinkEnd() removes it afterwards.
    static const QRegularExpression pattern(
        QStringLiteral("\\bhttps?://[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
                       "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}<>\"'\\x{00}-\\x{1F}\\x{7F}]+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

constexpr qsizetype kMaxLinkLength = 8192;

// Drops trailing sentence punctuation and closing brackets that have no
// opening partner inside the link.
QString trimLinkEnd(QString candidate)
{
    while (!candidate.isEmpty()) {
        const QChar last = candidate.back();
        if (QStringLiteral(".!,;:?").contains(last)) {
            candidate.chop(1);
            continue;
        }
        const qsizetype closing = QStringLiteral(")]}").indexOf(last);
        if (closing >= 0) {
            const QChar opening = QStringLiteral("([{").at(closing);
            if (candidate.count(last) > candidate.count(opening)) {
                candidate.chop(1);
                continue;
            }
        }
        break;
    }
    return candidate;
}

bool hasForbiddenCharacter(const QString &candidate)
{
    for (const QChar c : candidate) {
        const char16_t u = c.unicode();
        // Besides the backslash, these ranges are the Unicode controls that embed, override or
        // isolate text direction, which can make a link display in another order than it is
        // stored.
        if (u == u'\\' || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

// The URL of a candidate, or an invalid one when it must not be listed: no
// authority or host, user information before the host, or a "%" in the host
// (a host outside ASCII is held percent-encoded, so it is refused as well).
QUrl parseLink(const QString &candidate)
{
    const qsizetype schemeEnd = candidate.indexOf(QStringLiteral("://"));
    if (schemeEnd < 0)
        return {};
    const QString scheme = candidate.left(schemeEnd).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = candidate.size();
    // The nearest of the three delimiters ends the authority, so an "@" later in a path or query
    // does not cause a refusal.
    for (const QChar end : {QChar(u'/'), QChar(u'?'), QChar(u'#')}) {
        const qsizetype at = candidate.indexOf(end, authorityStart);
        if (at >= 0)
            authorityEnd = std::min(authorityEnd, at);
    }
    const QString authority = candidate.mid(authorityStart, authorityEnd - authorityStart);
    if (authority.contains(u'@'))
        return {};
    QString host = authority;
    // An IPv6 literal contains colons itself, so it is cut at its bracket: "[::1]:8080" gives
    // "[::1]", while "a.org:8080" is cut at the colon.
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        if (close < 0)
            return {};
        host = host.left(close + 1);
    } else {
        const qsizetype colon = host.indexOf(u':');
        if (colon >= 0)
            host = host.left(colon);
    }
    // These checks read the host as it was typed, before QUrl can normalise it.
    if (host.isEmpty() || host == QLatin1String("[]") || host.contains(u'%'))
        return {};
    for (const QChar c : host) {
        if (c.unicode() > 0x7F)
            return {};
    }
    // Strict mode makes QUrl reject malformed input instead of repairing it, so the listed link
    // matches what was written.
    const QUrl url(candidate, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return url;
}

// Keeps the input order, on which the newest-first views rely. Entries must not be null, since
// each one is dereferenced.
QList<ChatMessagePtr> filtered(const QList<ChatMessagePtr> &messages, const std::function<bool(const ChatMessage &)> &keep)
{
    QList<ChatMessagePtr> result;
    for (const ChatMessagePtr &message : messages) {
        if (keep(*message))
            result.append(message);
    }
    return result;
}

} // namespace

QList<ChatMessagePtr> ChatSharedItems::messagesForChat(const QList<ChatMessagePtr> &messages, const QString &chatId)
{
    QList<ChatMessagePtr> chat = filtered(
        messages, [&chatId](const ChatMessage &m) { return m.chatId() == chatId && !m.id().isEmpty(); });
    std::stable_sort(chat.begin(), chat.end(), [](const ChatMessagePtr &a, const ChatMessagePtr &b) {
        // Newest first, then by id as text, so "9" comes before "10" at equal times. The stable
        // sort leaves entries equal in both in their given order.
        const int byTime = a->createdAt().compareTo(b->createdAt());
        if (byTime != 0)
            return byTime > 0;
        return a->id() > b->id();
    });
    return chat;
}

QList<ChatSharedLink> ChatSharedItems::links(const QList<ChatMessagePtr> &messages, const QString &chatId)
{
    QList<ChatSharedLink> result;
    for (const ChatMessagePtr &message : messagesForChat(messages, chatId)) {
        if (message->messageType() != MessageType::Text)
            continue;
        // Repeats are dropped within one body only; a URL sent in two messages is listed once for
        // each.
        for (const QUrl &url : extractLinks(message->body()))
            result.append({message, url});
    }
    return result;
}

QList<QUrl> ChatSharedItems::extractLinks(const QString &text)
{
    QList<QUrl> links;
    QStringList seen;
    auto matches = linkPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QString candidate = trimLinkEnd(matches.next().captured(0));
        // The length limit applies to the trimmed candidate, in UTF-16 units.
        if (candidate.isEmpty() || candidate.size() > kMaxLinkLength || hasForbiddenCharacter(candidate))
            continue;
        const QUrl url = parseLink(candidate);
        if (!url.isValid())
            continue;
        const QString form = url.toString(QUrl::FullyEncoded);
        if (seen.contains(form))
            continue;
        seen.append(form);
        links.append(url);
    }
    return links;
}

bool ChatSharedItems::isMedia(const ChatMessage &message)
{
    if (message.messageType() != MessageType::Attachment)
        return false;
    // A missing media type becomes empty text and is not media, so files() lists that attachment
    // instead.
    const QString mime = message.attachmentMime().value_or(QString()).trimmed().toLower();
    return mime.startsWith(QLatin1String("image/")) || mime.startsWith(QLatin1String("video/"));
}

QList<ChatMessagePtr> ChatSharedItems::media(const QList<ChatMessagePtr> &messages, const QString &chatId)
{
    return filtered(messagesForChat(messages, chatId), [](const ChatMessage &m) { return isMedia(m); });
}

QList<ChatMessagePtr> ChatSharedItems::files(const QList<ChatMessagePtr> &messages, const QString &chatId)
{
    return filtered(messagesForChat(messages, chatId), [](const ChatMessage &m) {
        // Takes exactly the attachments that media() leaves out, plus voice notes, so no message
        // is in both lists. Changing isMedia() moves attachments between the two.
        return m.messageType() == MessageType::Voice || (m.messageType() == MessageType::Attachment && !isMedia(m));
    });
}

QList<ChatMessagePtr> ChatSharedItems::saved(const QList<ChatMessagePtr> &messages, const QString &chatId,
                                             const QSet<QString> &starredIds)
{
    return filtered(messagesForChat(messages, chatId),
                    [&starredIds](const ChatMessage &m) { return starredIds.contains(m.id()); });
}

QString ChatSharedItems::title(const ChatMessage &message)
{
    // Voice notes and stickers get a fixed title whatever their body; attachments and other
    // messages fall back to a label when the trimmed name or body is empty.
    if (message.messageType() == MessageType::Voice)
        return QStringLiteral("Voice note");
    if (message.messageType() == MessageType::Sticker)
        return QStringLiteral("Sticker");
    if (message.messageType() == MessageType::Attachment) {
        const QString name = message.attachmentName().value_or(QString()).trimmed();
        return name.isEmpty() ? QStringLiteral("Attachment") : name;
    }
    const QString body = message.body().trimmed();
    return body.isEmpty() ? QStringLiteral("Message") : body;
}

QString ChatSharedItems::tabLabel(ChatCollectionTab tab)
{
    // With no default case, the compiler can warn about an unhandled tab; a value outside the
    // enumerators gives a null string.
    switch (tab) {
    case ChatCollectionTab::saved:
        return QStringLiteral("Saved");
    case ChatCollectionTab::media:
        return QStringLiteral("Media");
    case ChatCollectionTab::files:
        return QStringLiteral("Files");
    case ChatCollectionTab::links:
        return QStringLiteral("Links");
    }
    return {};
}
