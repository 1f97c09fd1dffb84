#pragma once

#include <QString>
#include <optional>

class PendingDeepLinkStore;

// The root navigator's route table and gate: which screen a route name
// opens, under the lock and before a display name has been chosen.
namespace RootRoutes {

// The pages the table opens and the cards the screens open (by the same
// key, through `ScreenFactory`).
enum class Screen {
    Home,
    StartChat,
    JoinChat,
    ContactLink,
    MyChats,
    Notifications,
    Profile,
    ProfileQrScan,
    Contacts,
    PrivacySettings,
    ThemeSettings,
    DataStorage,
    AppUpdate,
    HelpSupport,
};

// The screen's class name (what a placeholder for it is called).
QString screenClassName(Screen screen);

// What a route name opens: the screen, the name the page carries on the
// stack (none for most pages) and the text the screen opens with (the
// invite link for the join-chat screen, the route as asked for the contact
// link screen).
struct RouteTarget
{
    Screen screen = Screen::Home;
    std::optional<QString> routeName;
    std::optional<QString> argument;

    bool operator==(const RouteTarget &) const = default;
};

QString normalizedRouteName(const std::optional<QString> &name);
bool isContactInviteRoute(const QString &normalizedName);
bool isBlockedRoute(const std::optional<QString> &name);
bool isRestorableDeepLinkRoute(const std::optional<QString> &name);
std::optional<QString> initialInviteForRoute(const std::optional<QString> &name);

// The table: every name opens some screen; unknown names open the home screen.
RouteTarget routeFor(const std::optional<QString> &name);

// The gate in front of the table. While locked every name but "/" opens the
// home screen, and a contact-invite link is parked for after the unlock;
// until a display name is chosen only the home and contact-invite routes open.
// `parked` keeps the link.
RouteTarget gate(const std::optional<QString> &name, bool locked, bool usernameCustom, PendingDeepLinkStore &parked);

} // namespace RootRoutes
