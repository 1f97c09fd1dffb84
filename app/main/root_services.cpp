/*
 * Passes what the root view asks for on to the services, without keeping state of its own. Some
 * calls go to static functions or process-wide instances, the others to objects looked up in the
 * context at each call. Methods that return a task hand it back without awaiting it, so waiting
 * and handling a failure are up to the caller; lock() is the exception, since it starts its task
 * itself.
 */
#include "main/root_services.h"

#include "core/async/async.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "state/call_service.h"
#include "state/contact_photo_store.h"
#include "state/conversation_refresh_service.h"
#include "state/desktop_shell_service.h"
#include "state/orientation_lock.h"
#include "state/oskel_background_call_catch_up.h"
#include "state/oskel_mailbox_sync_service.h"
#include "state/oskel_store.h"
#include "state/outbox_service.h"
#include "state/profile_photo_sync_service.h"
#include "state/push_service.h"
#include "state/security_store.h"

void RootServices::pushPortraitOrientation()
{
    OrientationLock::push({QStringLiteral("portraitUp")});
}

void RootServices::popOrientation()
{
    OrientationLock::pop();
}

void RootServices::initCallService(NavigatorKey *key)
{
    CallService::init(key);
}

void RootServices::detachCallService(NavigatorKey *key)
{
    CallService::detachForeground(key);
}

QCoro::Task<void> RootServices::reconcilePendingCalls()
{
    return OskelBackgroundCallCatchUp::reconcilePending();
}

void RootServices::installNotificationWakeHook(std::function<QCoro::Task<void>()> hook)
{
    // Assigns over the hook that was there, so the one installed last is the one in force.
    PushService::notificationWakeHook() = std::move(hook);
}

void RootServices::resyncPush(NavigatorKey *key)
{
    PushService::resync(key);
}

QCoro::Task<void> RootServices::bootstrapDeviceRegistration()
{
    return OskelStore::bootstrap();
}

QCoro::Task<void> RootServices::initMailboxSync()
{
    return OskelMailboxSyncService::init();
}

QCoro::Task<void> RootServices::reconcileNotificationWake()
{
    // Goes to the start-up sequence's own function, so a change there also changes what the root
    // view triggers.
    return BootstrapSequence::reconcileNotificationWake();
}

QCoro::Task<void> RootServices::initDesktopShell()
{
    return DesktopShellService::init();
}

void RootServices::disposeDesktopShell()
{
    DesktopShellService::dispose();
}

QCoro::Task<void> RootServices::startOutbox()
{
    return OutboxService::instance().start();
}

void RootServices::stopOutbox()
{
    OutboxService::instance().stop();
}

void RootServices::initProfilePhotoSync()
{
    ProfilePhotoSyncService::init();
}

QCoro::Task<void> RootServices::suspendProfilePhotoSync()
{
    return ProfilePhotoSyncService::suspendAndDrain();
}

ValueNotifier<bool> &RootServices::lockedNotifier()
{
    // Hands out the store's own notifier and not a copy, so an observer follows the real lock
    // state and must let go before the context ends.
    return m_context.securityStore().lockedNotifier();
}

bool RootServices::appLockEnabled()
{
    // Reads the value of the moment; a caller that wants later changes has to ask again.
    return m_context.securityStore().appLockEnabledNotifier().value();
}

bool RootServices::autoLockSuppressed()
{
    return m_context.securityStore().autoLockSuppressed();
}

// The caller gets no task to await, so it cannot learn from here when the write has ended or
// whether it failed.
void RootServices::lock()
{
    // The locked notifier changes at once; the preference write follows.
    Async::startLogged(m_context.securityStore().lock(), QStringLiteral("SecurityStore"), QStringLiteral("lock"));
}

void RootServices::pauseMailboxSync()
{
    OskelMailboxSyncService::pause();
}

void RootServices::resumeMailboxSync()
{
    OskelMailboxSyncService::resume();
}

bool RootServices::refreshSuspended()
{
    // refreshFromDisk() below does not ask this first, so a caller that has to respect a
    // suspension checks it beforehand.
    return m_context.conversationRefreshService().isSuspended();
}

QCoro::Task<void> RootServices::refreshFromDisk()
{
    return m_context.conversationRefreshService().refreshFromDisk();
}

QCoro::Task<void> RootServices::reloadContactPhotos()
{
    // Reloading goes through the store's init(), which therefore has to bear repeated calls.
    return ContactPhotoStore::init();
}

void RootServices::refreshProfilePhotoSync()
{
    ProfilePhotoSyncService::refresh();
}

QCoro::Task<void> RootServices::syncUnreadCount()
{
    return DesktopShellService::syncUnreadCount();
}

bool RootServices::usernameCustom()
{
    // Asked of the store each time, so a newly chosen name counts from the next call.
    return m_context.identityStore().usernameCustom();
}
