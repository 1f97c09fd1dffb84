#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <functional>

class AppContext;
class NavigatorKey;

// What the root view starts, stops and asks while it runs. Each call goes to
// the process-wide service of that name; tests override them to watch the
// order and to set the lock state.
class RootServices
{
public:
    explicit RootServices(AppContext &context) : m_context(context) { }
    virtual ~RootServices() = default;

    // Start and stop.
    virtual void pushPortraitOrientation();
    virtual void popOrientation();
    virtual void initCallService(NavigatorKey *key);
    virtual void detachCallService(NavigatorKey *key);
    virtual QCoro::Task<void> reconcilePendingCalls();
    virtual void installNotificationWakeHook(std::function<QCoro::Task<void>()> hook);
    virtual void resyncPush(NavigatorKey *key);
    virtual QCoro::Task<void> bootstrapDeviceRegistration();
    virtual QCoro::Task<void> initMailboxSync();
    virtual QCoro::Task<void> reconcileNotificationWake();
    virtual QCoro::Task<void> initDesktopShell();
    virtual void disposeDesktopShell();
    virtual QCoro::Task<void> startOutbox();
    virtual void stopOutbox();
    virtual void initProfilePhotoSync();
    virtual QCoro::Task<void> suspendProfilePhotoSync();

    // Lifecycle.
    virtual ValueNotifier<bool> &lockedNotifier();
    virtual bool appLockEnabled();
    virtual bool autoLockSuppressed();
    virtual void lock();
    virtual void pauseMailboxSync();
    virtual void resumeMailboxSync();
    virtual bool refreshSuspended();
    virtual QCoro::Task<void> refreshFromDisk();
    virtual QCoro::Task<void> reloadContactPhotos();
    virtual void refreshProfilePhotoSync();
    virtual QCoro::Task<void> syncUnreadCount();

    // Navigation.
    virtual bool usernameCustom();

private:
    AppContext &m_context;
};
