/*
 * Decides which screen a route name opens. A name is first reduced to a bare path by
 * normalizedRouteName(), and the predicates and the table in routeFor() compare that path. gate()
 * stands in front: it sends names that may not open yet to the home screen and passes the others
 * to the table. Nothing is kept here between calls; a link held back by the lock goes into the
 * store that the caller hands in.
 */
#include "main/root_routes.h"

#include "state/pending_deep_link_store.h"

#include <QUrl>
#include <QUrlQuery>

namespace RootRoutes {

namespace {

// Gives none for text that QUrl rejects, empty text included, so callers need no validity check of
// their own.
std::optional<QUrl> parseUri(const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

} // namespace

QString screenClassName(Screen screen)
{
    switch (screen) {
    case Screen::Home:
        return QStringLiteral("HomeScreen");
    case Screen::StartChat:
        return QStringLiteral("StartChatScreen");
    case Screen::JoinChat:
        return QStringLiteral("JoinChatScreen");
    case Screen::ContactLink:
        return QStringLiteral("ContactLinkScreen");
    case Screen::MyChats:
        return QStringLiteral("MyChatsScreen");
    case Screen::Notifications:
        return QStringLiteral("NotificationsScreen");
    case Screen::Profile:
        return QStringLiteral("ProfileScreen");
    case Screen::ProfileQrScan:
        return QStringLiteral("ProfileQrScanScreen");
    case Screen::Contacts:
        return QStringLiteral("ContactsScreen");
    case Screen::PrivacySettings:
        return QStringLiteral("PrivacySettingsScreen");
    case Screen::ThemeSettings:
        return QStringLiteral("ThemeSettingsScreen");
    case Screen::DataStorage:
        return QStringLiteral("DataStorageScreen");
    case Screen::AppUpdate:
        return QStringLiteral("AppUpdateScreen");
    case Screen::HelpSupport:
        return QStringLiteral("HelpSupportScreen");
    }
    // Reached just for a value outside the enum. Without a default case the compiler can warn when
    // a new screen has no name here.
    return QString();
}

QString normalizedRouteName(const std::optional<QString> &name)
{
    const QString trimmed = name.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("/");
    if (const auto url = parseUri(trimmed)) {
        const QString path = url->path().trimmed();
        if (!url->scheme().isEmpty()) {
            if (!path.isEmpty())
                return path;
            const QString host = url->host().trimmed();
            if (!host.isEmpty())
                return QStringLiteral("/") + host;
        }
        if (!path.isEmpty())
            return path;
    }
    // Left for text that does not parse or has no path. "?id=7" has nothing before the question
    // mark, so it becomes "/".
    const qsizetype question = trimmed.indexOf(u'?');
    if (question < 0)
        return trimmed;
    const QString before = trimmed.left(question).trimmed();
    return before.isEmpty() ? QStringLiteral("/") : before;
}

bool isContactInviteRoute(const QString &normalizedName)
{
    // Expects a normalized name. The slash belongs to the prefixes, so "/c/abc" matches while
    // "/chats" does not.
    return normalizedName == QStringLiteral("/contact") || normalizedName == QStringLiteral("/c")
        || normalizedName.startsWith(QStringLiteral("/c/")) || normalizedName == QStringLiteral("/i")
        || normalizedName.startsWith(QStringLiteral("/i/"));
}

// Tells what stays closed until a display name is chosen: "/chats" is blocked, while "/", a
// missing name and "/c/abc" are not.
bool isBlockedRoute(const std::optional<QString> &name)
{
    const QString normalized = normalizedRouteName(name);
    if (normalized == QStringLiteral("/"))
        return false;
    return !isContactInviteRoute(normalized);
}

bool isRestorableDeepLinkRoute(const std::optional<QString> &name)
{
    return isContactInviteRoute(normalizedRouteName(name));
}

std::optional<QString> initialInviteForRoute(const std::optional<QString> &name)
{
    const QString trimmed = name.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const auto url = parseUri(trimmed);
    if (!url)
        return std::nullopt;
    const QUrlQuery query(*url);
    // One of the four keys is enough, and its presence counts even with an empty value:
    // "/join?id=" carries an invite, "/join" does not.
    const bool carriesInvite = query.hasQueryItem(QStringLiteral("chatId")) || query.hasQueryItem(QStringLiteral("id"))
        || query.hasQueryItem(QStringLiteral("sharedSecret")) || query.hasQueryItem(QStringLiteral("key"));
    if (!carriesInvite)
        return std::nullopt;
    // A name without a scheme comes back as written, apart from the trimming; a full link comes
    // back in QUrl's own text form.
    return url->scheme().isEmpty() ? trimmed : url->toString();
}

RouteTarget routeFor(const std::optional<QString> &name)
{
    const QString normalized = normalizedRouteName(name);
    // The contact link screen gets the name untouched, because normalizing would drop the query.
    const QString asked = name.value_or(QString());
    if (normalized == QStringLiteral("/start"))
        return {Screen::StartChat, std::nullopt, std::nullopt};
    if (normalized == QStringLiteral("/join"))
        return {Screen::JoinChat, std::nullopt, initialInviteForRoute(name)};
    if (normalized == QStringLiteral("/contact"))
        return {Screen::ContactLink, std::nullopt, asked};
    if (normalized == QStringLiteral("/chats"))
        return {Screen::MyChats, std::nullopt, std::nullopt};
    // Both names put the page on the stack as "/notifications", so it is found under one name
    // whichever was asked for.
    if (normalized == QStringLiteral("/notifications") || normalized == QStringLiteral("/notification-privacy"))
        return {Screen::Notifications, QStringLiteral("/notifications"), std::nullopt};
    if (normalized == QStringLiteral("/profile"))
        return {Screen::Profile, std::nullopt, std::nullopt};
    if (normalized == QStringLiteral("/profile-qr"))
        return {Screen::Profile, QStringLiteral("/profile"), std::nullopt};
    if (normalized == QStringLiteral("/profile/scan") || normalized == QStringLiteral("/profile-qr/scan"))
        return {Screen::ProfileQrScan, std::nullopt, std::nullopt};
    // Catches the short forms, such as "/c/abc" and "/i/abc"; "/contact" was matched above.
    if (isContactInviteRoute(normalized))
        return {Screen::ContactLink, std::nullopt, asked};
    return {Screen::Home, std::nullopt, std::nullopt};
}

RouteTarget gate(const std::optional<QString> &name, bool locked, bool usernameCustom, PendingDeepLinkStore &parked)
{
    // Compares the raw name, so a missing one also enters this branch; it is not an invite, so
    // nothing is parked and home opens. For "/c/abc?key=1" the full name is parked before home
    // opens, while "/chats" is simply dropped.
    if (locked && name != QStringLiteral("/")) {
        if (isRestorableDeepLinkRoute(name))
            parked.set(name);
        return routeFor(QStringLiteral("/"));
    }
    if (usernameCustom || !isBlockedRoute(name))
        return routeFor(name);
    return routeFor(QStringLiteral("/"));
}

} // namespace RootRoutes
