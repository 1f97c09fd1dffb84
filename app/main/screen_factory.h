#pragma once

#include "main/root_routes.h"

#include <QString>
#include <functional>
#include <optional>

class AppContext;
class QWidget;
struct AddContactServices;
struct ChatListServices;
struct ContactLinkServices;
struct ContactProfileServices;
struct ContactsScreenServices;
struct HomeScreenServices;
struct JoinChatServices;
struct MessageRequestServices;
struct OskelDrawerServices;
struct ProfileQrScanServices;
struct ProfileScreenServices;
struct StartChatServices;
struct StorageManagerServices;
struct ThreadScreenParams;
struct ThreadScreenServices;

// The one place pages and cards are built: by `RootRoutes::Screen`, each
// screen over the bundle of what it uses, taken from the context here. The
// screens not built yet are placeholders named after their class. Screens
// that open others hold a factory (a value: it keeps only the context's
// address).
class ScreenFactory
{
public:
    explicit ScreenFactory(AppContext &context) : m_context(&context) { }

    // `argument` is the text the screen opens with: the invite link for the
    // join-chat screen, the route as asked for a placeholder.
    QWidget *build(RootRoutes::Screen screen, const std::optional<QString> &argument = std::nullopt) const;
    // The same, later (for the navigator and the card layer).
    std::function<QWidget *()> builder(RootRoutes::Screen screen,
                                       std::optional<QString> argument = std::nullopt) const;

    // The bundles (tests and the devtool build screens over them too).
    HomeScreenServices homeServices() const;
    StartChatServices startChatServices() const;
    JoinChatServices joinChatServices() const;
    OskelDrawerServices drawerServices() const;
    ChatListServices chatListServices() const;
    MessageRequestServices messageRequestServices() const;
    ThreadScreenServices threadScreenServices() const;
    ContactsScreenServices contactsScreenServices() const;
    ProfileQrScanServices profileQrScanServices() const;
    ProfileScreenServices profileScreenServices() const;
    AddContactServices addContactServices() const;
    ContactLinkServices contactLinkServices() const;
    ContactProfileServices contactProfileServices() const;
    StorageManagerServices storageManagerServices() const;

    // The conversation screen.
    QWidget *threadScreen(const ThreadScreenParams &params) const;
    // A contact's profile.
    QWidget *contactProfileScreen(const QString &contactId) const;
    // A received contact link, for review.
    QWidget *contactLinkScreen(const std::optional<QString> &link) const;
    // The storage manager (until the Data & Storage screen opens it, only
    // reached from here and the devtool).
    QWidget *storageManagerScreen() const;

private:
    AppContext *m_context;
};
