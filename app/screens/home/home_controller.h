#pragma once

#include "core/async/task_scope.h"
#include "main/root_routes.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>

class IdentityStore;
class PendingDeepLinkStore;
class SecurityStore;

// What a route name opens from the home screen: nothing, a screen presented
// as an overlay card (at most `maxWidth` wide, carrying the route's name),
// or a page pushed by name on the navigator.
struct HomeRoute
{
    enum class Kind { Nothing, Card, Push };
    Kind kind = Kind::Nothing;
    RootRoutes::Screen screen = RootRoutes::Screen::Home;
    int maxWidth = 0;
    QString routeName;

    bool operator==(const HomeRoute &) const = default;
};

// The logic of the home screen, the application's lock gate: it reads the
// security settings (the PIN, the biometric and authenticator switches) at
// creation and at every change of the lock, and only the newest read
// applies; after an unlock through the PIN screen it opens the route parked
// while the application was locked, once.
class HomeController : public QObject
{
    Q_OBJECT

public:
    HomeController(SecurityStore &security, IdentityStore &identity, PendingDeepLinkStore &parkedLinks,
                   QObject *parent = nullptr);
    ~HomeController() override;

    // Subscribes to the lock and identity and starts the first read.
    void start();

    bool locked() const;
    // The local user has chosen a display name.
    bool usernameCustom() const;

    bool loading() const { return m_loading; }
    bool storageError() const { return m_storageError; }
    quint64 refreshGeneration() const { return m_refreshGeneration; }
    bool hasPin() const { return m_hasPin; }
    bool biometricEnabled() const { return m_biometricEnabled; }
    bool authSealEnabled() const { return m_authSealEnabled; }
    int pinDigits() const { return m_pinDigits; }

    // Reads the security settings; also the "Try again" action.
    QCoro::Task<void> refreshSecurityState();
    void retry();
    // After an unlock through the PIN screen: opens the parked route once.
    void handlePostUnlock();
    // Opens a route by name (trimmed; a blank name does nothing) through the
    // route opener.
    void openPendingRoute(const QString &route);
    void setRouteOpener(std::function<void(const HomeRoute &)> opener);

    // The table of what each route opens from the home screen.
    static HomeRoute routeFor(const QString &route);

Q_SIGNALS:
    // The lock, the identity or the security settings changed.
    void changed();

private:
    void handleLockState();

    SecurityStore &m_security;
    IdentityStore &m_identity;
    PendingDeepLinkStore &m_parkedLinks;
    std::function<void(const HomeRoute &)> m_routeOpener;
    int m_lockListener = 0;
    int m_identityListener = 0;
    bool m_started = false;

    bool m_loading = true;
    bool m_storageError = false;
    quint64 m_refreshGeneration = 0;
    bool m_hasPin = false;
    bool m_biometricEnabled = false;
    bool m_authSealEnabled = false;
    int m_pinDigits = 6;
    // Last: cancelled first when the controller goes.
    TaskScope m_scope{QStringLiteral("Home")};
};
