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
#include "state/stand_ins/profile_photo_sync_service.h"
#include "state/stand_ins/push_service.h"
#include "state/security_store.h"
#include "state/stand_ins/text_scale_store.h"

#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("Startup");

// The context the work began with; CancelledError once it is gone.
AppContext &live(const QPointer<AppContext> &context)
{
    if (!context)
        throw CancelledError();
    return *context;
}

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
    m_navigatorKey->attach(m_navigator);
    // The frame the screens find their navigator, modal layer, overlay-card
    // presenter and theme through.
    ViewFrame::install(this, m_navigator, m_modalLayer, new DesktopOverlayCardPresenter(this));
    new FocusRing(this);
    applyFrameStyle();
    m_themeListener = context.oskelThemeStore().themeNotifier().addListener(this, [this] { applyFrameStyle(); });
    m_scaleListener = context.textScaleStore().scaleNotifier().addListener(this, [this] { applyFrameStyle(); });
    m_navigator->pushNamed(QStringLiteral("/"));

    // Started in this order; none is awaited, so one failing start does not
    // keep the others from starting.
    Async::startLogged(context.orientationLock().push({DeviceOrientation::PortraitUp}), kTag, QStringLiteral("orientation"));
    connect(&context.appLifecycle(), &AppLifecycle::stateChanged, this, &ArdentorsMarskApp::didChangeAppLifecycleState);
    m_lockListener = context.securityStore().lockedNotifier().addListener(this, [this] { handleLockChange(); });
    context.callService().init(m_navigatorKey);
    Async::startLogged(context.oskelBackgroundCallCatchUp().reconcilePending(), kTag, QStringLiteral("call_catch_up"));
    NotificationRecoveryService &recovery = context.notificationRecoveryService();
    context.pushService().setNotificationWakeHook(
        [&recovery] { return BootstrapSequence::reconcileNotificationWake(recovery); });
    context.pushService().resync(m_navigatorKey);
    Async::startLogged(context.oskelStore().bootstrap(), kTag, QStringLiteral("device_registration"));
    Async::startLogged(startMailbox(&context), kTag, QStringLiteral("mailbox_start"));
    Async::startLogged(context.desktopShellService().init(), kTag, QStringLiteral("desktop_shell"));
    Async::startLogged(startOutbox(&context, this), kTag, QStringLiteral("outbox_start"));
}

ArdentorsMarskApp::~ArdentorsMarskApp()
{
    Async::startLogged(m_context.orientationLock().pop(), kTag, QStringLiteral("orientation"));
    m_context.securityStore().lockedNotifier().removeListener(m_lockListener);
    disconnect(&m_context.appLifecycle(), nullptr, this, nullptr);
    m_context.callService().detachForeground(m_navigatorKey);
    m_context.desktopShellService().dispose();
    Async::startLogged(m_context.profilePhotoSyncService().suspendAndDrain(), kTag, QStringLiteral("photo_sync_suspend"));
    m_context.outboxService().stop();
    m_context.oskelThemeStore().themeNotifier().removeListener(m_themeListener);
    m_context.textScaleStore().scaleNotifier().removeListener(m_scaleListener);
}

QCoro::Task<void> ArdentorsMarskApp::startMailbox(QPointer<AppContext> context)
{
    co_await live(context).oskelMailboxSyncService().init();
    co_await BootstrapSequence::reconcileNotificationWake(live(context).notificationRecoveryService());
}

QCoro::Task<void> ArdentorsMarskApp::startOutbox(QPointer<AppContext> context, QPointer<ArdentorsMarskApp> view)
{
    co_await live(context).outboxService().start();
    if (view)
        live(context).profilePhotoSyncService().init();
}

void ArdentorsMarskApp::didChangeAppLifecycleState(AppLifecycleState state)
{
    if (state == AppLifecycleState::Resumed) {
        Async::startLogged(handleAppResumed(&m_context), kTag, QStringLiteral("resume_catch_up"));
        return;
    }
    const bool leavesForeground = state == AppLifecycleState::Paused || state == AppLifecycleState::Hidden
        || state == AppLifecycleState::Detached;
    if (state == AppLifecycleState::Detached)
        m_context.oskelMailboxSyncService().pause();
    SecurityStore &security = m_context.securityStore();
    if (leavesForeground && !security.autoLockSuppressed() && security.appLockEnabledNotifier().value()) {
        // The locked notifier changes at once; the preference write follows.
        Async::startLogged(security.lock(), QStringLiteral("SecurityStore"), QStringLiteral("lock"));
    }
}

QCoro::Task<void> ArdentorsMarskApp::handleAppResumed(QPointer<AppContext> context)
{
    if (live(context).conversationRefreshService().isSuspended())
        co_return;
    co_await live(context).conversationRefreshService().refreshFromDisk();
    if (live(context).conversationRefreshService().isSuspended())
        co_return;
    co_await live(context).contactPhotoStore().init();
    live(context).profilePhotoSyncService().refresh();
    live(context).pushService().resync();
    live(context).oskelMailboxSyncService().resume();
    co_await BootstrapSequence::reconcileNotificationWake(live(context).notificationRecoveryService());
    co_await live(context).oskelBackgroundCallCatchUp().reconcilePending();
    co_await live(context).desktopShellService().syncUnreadCount();
}

void ArdentorsMarskApp::handleLockChange()
{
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
    const bool usernameCustom = identity.isLoaded() && identity.usernameCustom();
    const RootRoutes::RouteTarget target = RootRoutes::gate(name, context.securityStore().lockedNotifier().value(),
                                                            usernameCustom, context.pendingDeepLinkStore());
    return Route{target.routeName, ScreenFactory(context).builder(target.screen, target.argument)};
}

void ArdentorsMarskApp::applyFrameStyle()
{
    // The theme carries the active palette's colours for the views inside.
    OskelThemeStore &theme = m_context.oskelThemeStore();
    OskelThemeScope::install(this, theme.activePalette().colors(), [&theme] { return theme.activePalette(); });
    setPalette(theme.themeData());
    QFont scaled = m_baseFont;
    const double scale = m_context.textScaleStore().scaleNotifier().value();
    if (scaled.pointSizeF() > 0)
        scaled.setPointSizeF(scaled.pointSizeF() * scale);
    else
        scaled.setPixelSize(std::max(1, int(scaled.pixelSize() * scale + 0.5)));
    setFont(scaled);
}

void ArdentorsMarskApp::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_modalLayer->setGeometry(rect());
}
