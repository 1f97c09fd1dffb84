/*
 * Reads an invitation out of pasted or scanned text and writes one as a join link. The first
 * character picks the reader: a brace or bracket leads to the JSON reader alone, and other text is
 * tried as a link and then as a bare chat id. All three ways accept a chat id only through
 * isSupportedChatId, and text that fails gives no invitation instead of a partly filled one. A
 * token is read from and written to links only.
 */
#include "features/invites/oskel_chat_invite.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/strict_uri.h"
#include "oskel_config.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace {

// Counted in UTF-16 units after trimming and checked before any parsing; a text of exactly 8192
// still passes.
constexpr qsizetype kMaxInviteLength = 8192;

// Keeps blank text out of the optional fields: " Work " becomes "Work", and spaces alone become
// absent.
std::optional<QString> nonBlank(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// A JSON value as text: a string as it is, null as empty, anything else in
// its JSON form.
QString jsonText(const Json &value)
{
    if (value.is_null())
        return QString();
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return JsonCodec::encodeToString(value);
}

std::optional<OskelChatInvite> parseJson(const QString &text)
{
    // Text that starts with a bracket is sent here too and ends at this test.
    if (!text.startsWith(u'{'))
        return std::nullopt;
    Json json;
    try {
        json = JsonCodec::decode(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!json.is_object())
        return std::nullopt;
    // The type may be missing, but when present it must be exactly this string.
    if (json.contains("type") && !(json.at("type").is_string() && json.at("type").get<std::string>() == "am-chat"))
        return std::nullopt;
    // Counts the spellings of the id key: two of them are refused even with equal values, so the
    // order of the keys never decides which chat is meant.
    int idKeys = 0;
    const Json *id = nullptr;
    for (const char *key : {"chatId", "id", "chat_id"}) {
        if (json.contains(key)) {
            ++idKeys;
            id = &json.at(key);
        }
    }
    // A count of one also means that `id` is set, so the dereference after it is valid. Numbers
    // are refused here, though a title may be one.
    if (idKeys != 1 || !id->is_string())
        return std::nullopt;
    const QString chatId = QString::fromStdString(id->get<std::string>()).trimmed();
    if (!OskelChatInvite::isSupportedChatId(chatId))
        return std::nullopt;
    OskelChatInvite invite;
    invite.chatId = chatId;
    if (json.contains("title"))
        invite.title = nonBlank(jsonText(json.at("title")));
    // The spellings in order of precedence: null is passed over, and the first other value
    // decides, even a blank one, which leaves no secret.
    for (const char *key : {"sharedSecret", "shared_secret", "key"}) {
        if (json.contains(key) && !json.at(key).is_null()) {
            invite.sharedSecret = nonBlank(jsonText(json.at(key)));
            break;
        }
    }
    if (json.contains("transport"))
        invite.transport = nonBlank(jsonText(json.at("transport")));
    return invite;
}

// The link forms. The text is read by the strict URI grammar: what a link
// names must not depend on how leniently it was read.
std::optional<OskelChatInvite> parseUri(const QString &text)
{
    const auto uri = StrictUri::parse(text);
    if (!uri)
        return std::nullopt;
    // A bare word such as "team-42" is no link; parse tries it as a chat id afterwards.
    if (uri->scheme.isEmpty() && !text.contains(u'/'))
        return std::nullopt;
    if (uri->hasAuthority) {
        // https with port 443 has no port of its own.
        if (uri->scheme != QLatin1String("https") || uri->host != QStringLiteral(OSKEL_WEB_HOST).toLower()
            || uri->hasUserInfo || uri->port)
            return std::nullopt;
    } else if (!uri->scheme.isEmpty()) {
        // A scheme without an authority, as in "mailto:x", is refused. A reference with neither,
        // such as "/join?chatId=x", goes on.
        return std::nullopt;
    }
    std::optional<QString> token;
    if (uri->hasFragment && uri->fragment.startsWith(QLatin1String("og1."))) {
        token = uri->fragment.mid(4);
        // A token needs the exact path and the `chatId` spelling; `id` does not do here. Other
        // fragments are ignored.
        if (uri->path != QLatin1String("/join") || !OskelChatInvite::isValidToken(*token)
            || !uri->hasQueryKey(QStringLiteral("chatId")))
            return std::nullopt;
    }
    if (uri->hasRepeatedQueryKey())
        return std::nullopt;
    if ((uri->hasQueryKey(QStringLiteral("chatId")) && uri->hasQueryKey(QStringLiteral("id")))
        || (uri->hasQueryKey(QStringLiteral("sharedSecret")) && uri->hasQueryKey(QStringLiteral("key"))))
        return std::nullopt;
    const QString chatId = uri->firstPresent({QLatin1String("chatId"), QLatin1String("id")}).value_or(QString()).trimmed();
    OskelChatInvite invite;
    invite.title = nonBlank(uri->queryValue(QStringLiteral("title")).value_or(QString()));
    invite.sharedSecret = nonBlank(uri->firstPresent({QLatin1String("sharedSecret"), QLatin1String("key")}).value_or(QString()));
    invite.transport = nonBlank(uri->queryValue(QStringLiteral("transport")).value_or(QString()));
    // A blank id falls through to the path. No token gets lost that way, because its path "/join"
    // is refused below.
    if (!chatId.isEmpty()) {
        if (!OskelChatInvite::isSupportedChatId(chatId))
            return std::nullopt;
        invite.chatId = chatId;
        invite.token = token;
        return invite;
    }
    QStringList segments;
    for (const QString &segment : uri->pathSegments) {
        // Skips empty segments, so "/c/team-42/" still ends in "team-42".
        if (!segment.trimmed().isEmpty())
            segments.append(segment.trimmed());
    }
    if (segments.isEmpty())
        return std::nullopt;
    const QString last = segments.last();
    // These name the join page; without this test a link lacking its id would open a chat called
    // "join".
    if (!OskelChatInvite::isSupportedChatId(last) || last.compare(QStringLiteral("join"), Qt::CaseInsensitive) == 0
        || last.compare(QStringLiteral("join.html"), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    invite.chatId = last;
    return invite;
}

} // namespace

bool OskelChatInvite::isSupportedChatId(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$"));
    // The pattern's `$` also matches before a final line feed, hence the second test.
    return pattern.match(text).hasMatch() && !text.endsWith(u'\n');
}

bool OskelChatInvite::isValidToken(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern.match(text).hasMatch() && !text.endsWith(u'\n');
}

std::optional<OskelChatInvite> OskelChatInvite::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kMaxInviteLength)
        return std::nullopt;
    if (trimmed.startsWith(u'{') || trimmed.startsWith(u'['))
        return parseJson(trimmed);
    // Parsed here as well because parseUri's empty result does not tell a refused link from text
    // that is no link.
    const auto reference = StrictUri::parse(trimmed);
    const bool looksLikeLink = reference && (!reference->scheme.isEmpty() || trimmed.contains(u'/'));
    if (auto invite = parseUri(trimmed))
        return invite;
    if (looksLikeLink)
        return std::nullopt;
    // A token on its own can also fit the chat id pattern, so it is ruled out first.
    if (!isValidToken(trimmed) && isSupportedChatId(trimmed)) {
        OskelChatInvite invite;
        invite.chatId = trimmed;
        return invite;
    }
    return std::nullopt;
}

QString OskelChatInvite::toInviteLink() const
{
    const QString id = chatId.trimmed();
    if (!isSupportedChatId(id))
        throw FormatError(QStringLiteral("Invalid group identifier."));
    QString link = QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + QStringLiteral("/join?chatId=") + formEncode(id);
    if (const auto value = nonBlank(title.value_or(QString())))
        link += QStringLiteral("&title=") + formEncode(*value);
    if (const auto value = nonBlank(transport.value_or(QString())))
        link += QStringLiteral("&transport=") + formEncode(*value);
    if (!token)
        return link;
    // A malformed token fails the whole link instead of being dropped from it.
    if (!isValidToken(*token))
        throw FormatError(QStringLiteral("Invalid group invitation."));
    return link + QStringLiteral("#og1.") + *token;
}

QUrl OskelChatInvite::toUri() const
{
    // The link is already encoded, so it is taken as such and its escapes are not encoded a second
    // time.
    return QUrl::fromEncoded(toInviteLink().toUtf8(), QUrl::StrictMode);
}
