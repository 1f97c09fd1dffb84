#include "features/invites/oskel_chat_invite.h"

#include "core/json/json_codec.h"
#include "oskel_config.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr qsizetype kMaxInviteLength = 8192;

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
    if (json.contains("type") && !(json.at("type").is_string() && json.at("type").get<std::string>() == "am-chat"))
        return std::nullopt;
    int idKeys = 0;
    const Json *id = nullptr;
    for (const char *key : {"chatId", "id", "chat_id"}) {
        if (json.contains(key)) {
            ++idKeys;
            id = &json.at(key);
        }
    }
    if (idKeys != 1 || !id->is_string())
        return std::nullopt;
    const QString chatId = QString::fromStdString(id->get<std::string>()).trimmed();
    if (!OskelChatInvite::isSupportedChatId(chatId))
        return std::nullopt;
    OskelChatInvite invite;
    invite.chatId = chatId;
    if (json.contains("title"))
        invite.title = nonBlank(jsonText(json.at("title")));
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

std::optional<OskelChatInvite> parseUri(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    if (url.scheme().isEmpty() && !text.contains(u'/'))
        return std::nullopt;
    const bool hasAuthority = !url.authority().isEmpty() || (!url.scheme().isEmpty() && text.mid(url.scheme().size()).startsWith(QStringLiteral("://")));
    if (hasAuthority) {
        if (url.scheme() != QLatin1String("https") || url.host().compare(QStringLiteral(OSKEL_WEB_HOST), Qt::CaseInsensitive) != 0
            || !url.userInfo().isEmpty() || url.port(443) != 443)
            return std::nullopt;
    } else if (!url.scheme().isEmpty()) {
        return std::nullopt;
    }
    std::optional<QString> token;
    const QString fragment = url.fragment(QUrl::FullyDecoded);
    const QUrlQuery query(url);
    if (fragment.startsWith(QStringLiteral("og1."))) {
        token = fragment.mid(4);
        if (url.path() != QLatin1String("/join") || !OskelChatInvite::isValidToken(*token)
            || !query.hasQueryItem(QStringLiteral("chatId")))
            return std::nullopt;
    }
    QSet<QString> keys;
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        Q_UNUSED(value);
        if (keys.contains(key))
            return std::nullopt;
        keys.insert(key);
    }
    if ((keys.contains(QStringLiteral("chatId")) && keys.contains(QStringLiteral("id")))
        || (keys.contains(QStringLiteral("sharedSecret")) && keys.contains(QStringLiteral("key"))))
        return std::nullopt;
    const auto item = [&query](const QString &key) {
        // Form encoding: a "+" is a space.
        return query.queryItemValue(key, QUrl::FullyDecoded).replace(u'+', u' ');
    };
    const QString chatId = (keys.contains(QStringLiteral("chatId")) ? item(QStringLiteral("chatId")) : item(QStringLiteral("id"))).trimmed();
    OskelChatInvite invite;
    invite.title = nonBlank(item(QStringLiteral("title")));
    invite.sharedSecret = nonBlank(keys.contains(QStringLiteral("sharedSecret")) ? item(QStringLiteral("sharedSecret"))
                                                                                 : item(QStringLiteral("key")));
    invite.transport = nonBlank(item(QStringLiteral("transport")));
    if (!chatId.isEmpty()) {
        if (!OskelChatInvite::isSupportedChatId(chatId))
            return std::nullopt;
        invite.chatId = chatId;
        invite.token = token;
        return invite;
    }
    QStringList segments;
    for (const QString &segment : url.path(QUrl::FullyDecoded).split(u'/')) {
        if (!segment.trimmed().isEmpty())
            segments.append(segment.trimmed());
    }
    if (segments.isEmpty())
        return std::nullopt;
    const QString last = segments.last();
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
    const QUrl reference(trimmed, QUrl::StrictMode);
    const bool looksLikeLink = reference.isValid() && (!reference.scheme().isEmpty() || trimmed.contains(u'/'));
    if (auto invite = parseUri(trimmed))
        return invite;
    if (looksLikeLink)
        return std::nullopt;
    if (!isValidToken(trimmed) && isSupportedChatId(trimmed)) {
        OskelChatInvite invite;
        invite.chatId = trimmed;
        return invite;
    }
    return std::nullopt;
}
