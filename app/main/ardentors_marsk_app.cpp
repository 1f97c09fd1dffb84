/*
 * Builds the root widget and ties the background services to its life. The constructor puts
 * navigator, modal layer and theme in place, pushes the first route, then starts the services as
 * tasks in one scope. Later lifecycle signals either catch up after a resume or lock the
 * application; a lock changes the locked notifier, whose listener sends the navigator back to "/".
 * Names the navigator resolves go through gatedRoute(), so the lock state is read afresh at each
 * navigation. For an orderly end, close() is awaited before the destructor removes the listeners
 * and stops services.
 */
#include "main/ardentors_marsk_app.h"


#include "core/async/async.h"
#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "core/navigation/navigator_key.h"
#include "core/ui/desktop_shell_service.h"
#include "widgets/kit/focus_ring.h"
#include "widgets/kit/orientation_lock.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/kit/view_frame.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "main/screen_factory.h"
#include "state/stand_ins/call_service.h"
#include "state/contact_photo_store.h"
#include "state/conversation_refresh_service.h"
#include "state/stand_ins/oskel_background_call_catch_up.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "core/oskel/outbox_service.h"
#include "state/pending_deep_link_store.h"
#include "state/profile_photo_sync_service.h"
#include "state/stand_ins/push_service.h"
#include "state/security_store.h"
#include "state/stand_ins/text_scale_store.h"

#include <QVBoxLayout>

namespace {


} // namespace

ArdentorsMarskApp::ArdentorsMarskApp(AppContext &context, NavigatorKey *navigatorKey, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_navigatorKey(navigatorKey ? navigatorKey : &context.navigatorKey())
    , m_navigator(new Navigator([this](const QString &name) { return routeFor(name); }, this))
    , m_modalLayer(new ModalLayer(this))
    , m_baseFont(font())
{
    setObjectName(QStringLiteral("ArdentorsMarskApp"));
    setWindowTitle(QStringLiteral("The Oskel"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);
    // Attached before the call and push services receive this key further down, so the key they
    // get already leads to a navigator.
    m_navigatorKey->attach(m_navigator);
    // The frame the screens find their navigator, modal layer, overlay-card
    // presenter and theme through.
    ViewFrame::install(this, m_navigator, m_modalLayer, new DesktopOverlayCardPresenter(this));
    new FocusRing(this);
    applyFrameStyle();
    m_themeListener = context.oskelThemeStore().themeNotifier().addListener(this, [this] { applyFrameStyle(); });
    m_scaleListener = context.textScaleStore().scaleNotifier().addListener(this, [this] { applyFrameStyle(); });
    // The frame and style must be in place by now, because the first screen looks them up. The
    // name goes through routeFor(), so the gate decides what opens here.
    m_navigator->pushNamed(QStringLiteral("/"));

    // Started in this order; none is awaited, so one failing start does not
    // keep the others from starting. What runs in the pipeline's services is
    // theirs: this view's wait on it ends with the view.
    m_scope.start(context.orientationLock().push({DeviceOrientation::PortraitUp}), QStringLiteral("orientation"));
    connect(&context.appLifecycle(), &AppLifecycle::stateChanged, this, &ArdentorsMarskApp::didChangeAppLifecycleState);
    m_lockListener = context.securityStore().lockedNotifier().addListener(this, [this] { handleLockChange(); });
    context.callService().init(m_navigatorKey);
    m_scope.start(context.oskelBackgroundCallCatchUp().reconcilePending(), QStringLiteral("call_catch_up"));
    NotificationRecoveryService &recovery = context.notificationRecoveryService();
    // The hook captures the recovery service and not the view, so a wake that arrives after the
    // view is gone touches none of its members.
    context.pushService().setNotificationWakeHook(
        [&recovery] { return BootstrapSequence::reconcileNotificationWake(recovery); });
    context.pushService().resync(m_navigatorKey);
    m_scope.start(m_scope.interruptible(context.oskelStore().bootstrap()), QStringLiteral("device_registration"));
    m_scope.start(startMailbox(), QStringLiteral("mailbox_start"));
    m_scope.start(context.desktopShellService().init(), QStringLiteral("desktop_shell"));
    m_scope.start(startOutbox(), QStringLiteral("outbox_start"));
}

ArdentorsMarskApp::~ArdentorsMarskApp()
{
    // The last two run to their end after the view (the scope's cancel only
    // ends waits it guards); close() awaits them when it runs first.
    m_scope.start(m_context.orientationLock().pop(), QStringLiteral("orientation"));
    // Lock and lifecycle callbacks are cut off before the services are wound down, so nothing that
    // work sets off can call into a half-destroyed view.
    m_context.securityStore().lockedNotifier().removeListener(m_lockListener);
    disconnect(&m_context.appLifecycle(), nullptr, this, nullptr);
    m_context.callService().detachForeground(m_navigatorKey);
    m_context.desktopShellService().dispose();
    m_scope.start(m_context.profilePhotoSyncService().suspendAndDrain(), QStringLiteral("photo_sync_suspend"));
    m_context.outboxService().stop();
    m_context.oskelThemeStore().themeNotifier().removeListener(m_themeListener);
    m_context.textScaleStore().scaleNotifier().removeListener(m_scaleListener);
}

QCoro::Task<void> ArdentorsMarskApp::close()
{
    // Cancelling comes first; closed() alone would wait for guarded work to reach its natural end.
    m_scope.cancel();
    co_await m_scope.closed();
}

QCoro::Task<void> ArdentorsMarskApp::startMailbox()
{
    // A failing init() skips the reconcile below. The first wait is guarded because m_context is
    // read after it; the second needs no guard, as nothing of the view is used afterwards.
    co_await m_scope.interruptible(m_context.oskelMailboxSyncService().init());
    co_await BootstrapSequence::reconcileNotificationWake(m_context.notificationRecoveryService());
}

QCoro::Task<void> ArdentorsMarskApp::startOutbox()
{
    // Photo sync is initialised only once the outbox has started; if that start fails or is
    // interrupted, the line below does not run.
    co_await m_scope.interruptible(m_context.outboxService().start());
    m_context.profilePhotoSyncService().init();
}

void ArdentorsMarskApp::didChangeAppLifecycleState(AppLifecycleState state)
{
    if (state == AppLifecycleState::Resumed) {
        // Passed as a function, not as a running task: a QCoro task begins as soon as it is
        // called, whereas a cancelled scope can still decline to call this one.
        m_scope.start([this] { return handleAppResumed(); }, QStringLiteral("resume_catch_up"));
        return;
    }
    // Hidden with app lock enabled and no suppression locks but leaves the mailbox running;
    // Detached does both, pausing the mailbox first. A state outside these three and Resumed
    // changes nothing.
    const bool leavesForeground = state == AppLifecycleState::Paused || state == AppLifecycleState::Hidden
        || state == AppLifecycleState::Detached;
    if (state == AppLifecycleState::Detached)
        m_context.oskelMailboxSyncService().pause();
    SecurityStore &security = m_context.securityStore();
    if (leavesForeground && !security.autoLockSuppressed() && security.appLockEnabledNotifier().value()) {
        // The locked notifier changes at once; the preference write follows
        // and runs to its end.
        m_scope.start(security.lock(), QStringLiteral("lock"));
    }
}

QCoro::Task<void> ArdentorsMarskApp::handleAppResumed()
{
    AppContext &context = m_context;
    // Returning here also skips the mailbox resume below, so a mailbox paused by Detached is left
    // paused by this run.
    if (context.conversationRefreshService().isSuspended())
        co_return;
    co_await m_scope.guard(context.conversationRefreshService().refreshFromDisk());
    // Asked again because refreshes may have been suspended while the disk read was awaited.
    if (context.conversationRefreshService().isSuspended())
        co_return;
    co_await m_scope.guard(context.contactPhotoStore().init());
    context.profilePhotoSyncService().refresh();
    context.pushService().resync();
    context.oskelMailboxSyncService().resume();
    // These waits run in sequence, so a failure in one skips those after it. Each is guarded
    // because the next line reads m_scope, which goes with the view.
    co_await m_scope.guard(BootstrapSequence::reconcileNotificationWake(context.notificationRecoveryService()));
    co_await m_scope.guard(context.oskelBackgroundCallCatchUp().reconcilePending());
    co_await m_scope.guard(context.desktopShellService().syncUnreadCount());
}

void ArdentorsMarskApp::handleLockChange()
{
    // Runs on unlocking too, but acts only when the value is now locked. Removing all routes
    // leaves no earlier page beneath the one the gate picks for "/".
    if (m_context.securityStore().lockedNotifier().value() && m_navigator)
        m_navigator->pushNamedAndRemoveAll(QStringLiteral("/"));
}

Route ArdentorsMarskApp::routeFor(const QString &name)
{
    return gatedRoute(m_context, name);
}

Route ArdentorsMarskApp::gatedRoute(AppContext &context, const QString &name)
{
    // Read at every navigation: choosing a display name opens every route at
    // once. The identity is loaded before the root view exists.
    const IdentityStore &identity = context.identityStore();
    // An identity that has not loaded counts as having no chosen name, so the gate gets false
    // rather than an unread value.
    const bool usernameCustom = identity.isLoaded() && identity.usernameCustom();
    const RootRoutes::RouteTarget target = RootRoutes::gate(name, context.securityStore().lockedNotifier().value(),
                                                            usernameCustom, context.pendingDeepLinkStore());
    // The route carries the gate's name, not the requested one, so a redirected request is
    // recorded under the page that really opens.
    return Route{target.routeName, ScreenFactory(context).builder(target.screen, target.argument)};
}

void ArdentorsMarskApp::applyFrameStyle()
{
    // The theme carries the active palette's colours for the views inside.
    OskelThemeStore &theme = m_context.oskelThemeStore();
    OskelThemeScope::install(this, theme.activePalette().colors(), [&theme] { return theme.activePalette(); });
    setPalette(theme.themeData());
    // Scaling starts from the font saved at construction, so repeated calls do not compound: 10 pt
    // at 1.2 gives 12 pt each time, not 14.4 on the second call.
    QFont scaled = m_baseFont;
    const double scale = m_context.textScaleStore().scaleNotifier().value();
    // Qt reports a point size of -1 for a font set in pixels. That branch rounds to the nearest
    // pixel, so 15 px at 1.5 is 22.5 and becomes 23, and keeps at least 1 because Qt rejects a
    // size of zero.
    if (scaled.pointSizeF() > 0)
        scaled.setPointSizeF(scaled.pointSizeF() * scale);
    else
        scaled.setPixelSize(std::max(1, int(scaled.pixelSize() * scale + 0.5)));
    setFont(scaled);
}

void ArdentorsMarskApp::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The modal layer is not in the layout, which manages only the navigator, so it must be
    // resized by hand to keep covering the view.
    m_modalLayer->setGeometry(rect());
}
