#pragma once

#include "main/screen_factory.h"
#include "screens/home/home_controller.h"

#include <functional>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class AppLifecycle;
class AppUpdateService;
class DeviceAuthentication;
class IdentityStore;
class OrientationLock;
class PendingDeepLinkStore;
class SecurityStore;
class ModalLayer;
class OrientationLockScope;
class PinEntryScreen;
class QVBoxLayout;

// What the home screen works with: the lock and identity its controller
// reads, the parked deep link, the orientation lock, the platform's user
// verification (asked when the PIN screen is built: tests put a scripted one
// in its place), the update notice's service and lifecycle, and the factory
// of the chat list and the cards it opens.
struct HomeScreenServices
{
    SecurityStore &security;
    IdentityStore &identity;
    PendingDeepLinkStore &deepLinks;
    OrientationLock &orientationLock;
    std::function<DeviceAuthentication &()> deviceAuthentication;
    AppUpdateService &updates;
    AppLifecycle &lifecycle;
    ScreenFactory screens;
};

// The screen of the root route "/" and the application's lock gate: while
// locked it shows only the PIN screen (or a progress indicator while the
// security settings are read, or the storage error with "Try again");
// unlocked it shows the chat list once a display name is chosen, else the
// welcome page. It hosts PIN recovery, and after an unlock through the PIN
// screen it opens the route parked while locked, once.
class HomeScreen : public QWidget
{
    Q_OBJECT

public:
    enum class View { Loading, StorageError, PinEntry, Welcome, Chats };

    explicit HomeScreen(HomeScreenServices services, QWidget *parent = nullptr);
    ~HomeScreen() override;

    HomeController *controller() const { return m_controller; }
    View view() const { return m_view; }
    QWidget *currentView() const { return m_current; }
    PinEntryScreen *pinEntryScreen() const;

    // The recovery flow: options sheet, proof dialog, new PIN; stores the
    // new PIN and unlocks. Does not open a parked route.
    QCoro::Task<void> showRecoveryOptions();
    // Opens a route by name as the home screen does.
    void openRoute(const QString &route);

private:
    void scheduleRebuild();
    void rebuild();
    View wantedView() const;
    QWidget *buildView(View view);
    void open(const HomeRoute &route);
    ModalLayer *modalLayer();
    QCoro::Task<bool> recoverWithPhrase(QPointer<ModalLayer> layer);
    QCoro::Task<bool> recoverWithAuthenticator(QPointer<ModalLayer> layer);
    QCoro::Task<void> resetPin(QPointer<ModalLayer> layer);

    const HomeScreenServices m_services;
    HomeController *m_controller;
    OrientationLockScope *m_scope;
    QWidget *m_body;
    QVBoxLayout *m_bodyLayout;
    QPointer<QWidget> m_current;
    View m_view = View::Loading;
    bool m_built = false;
    bool m_rebuildPending = false;
    QPointer<ModalLayer> m_ownLayer;
    // Last: cancelled first when the screen goes.
    TaskScope m_tasks{QStringLiteral("AppLock")};
};
