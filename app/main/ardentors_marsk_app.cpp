#include "main/ardentors_marsk_app.h"

#include "core/async/async.h"
#include "core/navigation/navigator.h"
#include "core/ui/modal_layer.h"
#include "main/app_context.h"
#include "main/app_navigator_key.h"
#include "main/bootstrap_sequence.h"
#include "main/screen_placeholder.h"
#include "state/oskel_theme_store.h"
#include "state/text_scale_store.h"

#include <QVBoxLayout>

namespace {
const QString kTag = QStringLiteral("Startup");
}

ArdentorsMarskApp::ArdentorsMarskApp(AppContext &context, std::shared_ptr<RootServices> services,
                                     NavigatorKey *navigatorKey, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_services(services ? std::move(services) : std::make_shared<RootServices>(context))
    , m_navigatorKey(navigatorKey ? navigatorKey : &appNavigatorKey())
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
    applyFrameStyle();
    m_themeListener = OskelThemeStore::themeNotifier().addListener(this, [this] { applyFrameStyle(); });
    m_scaleListener = TextScaleStore::scaleNotifier().addListener(this, [this] { applyFrameStyle(); });
    m_navigator->pushNamed(QStringLiteral("/"));

    // Started in this order; none is awaited, so one failing start does not
    // keep the others from starting.
    m_services->pushPortraitOrientation();
    connect(&m_context.appLifecycle(), &AppLifecycle::stateChanged, this, &ArdentorsMarskApp::didChangeAppLifecycleState);
    m_lockListener = m_services->lockedNotifier().addListener(this, [this] { handleLockChange(); });
    m_services->initCallService(m_navigatorKey);
    Async::startLogged(m_services->reconcilePendingCalls(), kTag, QStringLiteral("call_catch_up"));
    m_services->installNotificationWakeHook(&BootstrapSequence::reconcileNotificationWake);
    m_services->resyncPush(m_navigatorKey);
    Async::startLogged(m_services->bootstrapDeviceRegistration(), kTag, QStringLiteral("device_registration"));
    Async::startLogged(startMailbox(m_services), kTag, QStringLiteral("mailbox_start"));
    Async::startLogged(m_services->initDesktopShell(), kTag, QStringLiteral("desktop_shell"));
    Async::startLogged(startOutbox(m_services, this), kTag, QStringLiteral("outbox_start"));
}

ArdentorsMarskApp::~ArdentorsMarskApp()
{
    m_services->popOrientation();
    m_services->lockedNotifier().removeListener(m_lockListener);
    disconnect(&m_context.appLifecycle(), nullptr, this, nullptr);
    m_services->detachCallService(m_navigatorKey);
    m_services->disposeDesktopShell();
    Async::startLogged(m_services->suspendProfilePhotoSync(), kTag, QStringLiteral("photo_sync_suspend"));
    m_services->stopOutbox();
    OskelThemeStore::themeNotifier().removeListener(m_themeListener);
    TextScaleStore::scaleNotifier().removeListener(m_scaleListener);
}

QCoro::Task<void> ArdentorsMarskApp::startMailbox(std::shared_ptr<RootServices> services)
{
    co_await services->initMailboxSync();
    co_await services->reconcileNotificationWake();
}

QCoro::Task<void> ArdentorsMarskApp::startOutbox(std::shared_ptr<RootServices> services, QPointer<ArdentorsMarskApp> view)
{
    co_await services->startOutbox();
    if (view)
        services->initProfilePhotoSync();
}

void ArdentorsMarskApp::didChangeAppLifecycleState(AppLifecycleState state)
{
    if (state == AppLifecycleState::Resumed) {
        Async::startLogged(handleAppResumed(m_services), kTag, QStringLiteral("resume_catch_up"));
        return;
    }
    const bool leavesForeground = state == AppLifecycleState::Paused || state == AppLifecycleState::Hidden
        || state == AppLifecycleState::Detached;
    if (state == AppLifecycleState::Detached)
        m_services->pauseMailboxSync();
    if (leavesForeground && !m_services->autoLockSuppressed() && m_services->appLockEnabled())
        m_services->lock();
}

QCoro::Task<void> ArdentorsMarskApp::handleAppResumed(std::shared_ptr<RootServices> services)
{
    if (services->refreshSuspended())
        co_return;
    co_await services->refreshFromDisk();
    if (services->refreshSuspended())
        co_return;
    co_await services->reloadContactPhotos();
    services->refreshProfilePhotoSync();
    services->resyncPush(nullptr);
    services->resumeMailboxSync();
    co_await services->reconcileNotificationWake();
    co_await services->reconcilePendingCalls();
    co_await services->syncUnreadCount();
}

void ArdentorsMarskApp::handleLockChange()
{
    if (m_services->lockedNotifier().value() && m_navigator)
        m_navigator->pushNamedAndRemoveAll(QStringLiteral("/"));
}

Route ArdentorsMarskApp::routeFor(const QString &name)
{
    const RootRoutes::RouteTarget target = RootRoutes::gate(name, m_services->lockedNotifier().value(), m_services->usernameCustom(),
                                                                  m_context.pendingDeepLinkStore());
    return Route{target.routeName, [target] {
                     return new ScreenPlaceholder(RootRoutes::screenClassName(target.screen), target.argument.value_or(QString()));
                 }};
}

void ArdentorsMarskApp::applyFrameStyle()
{
    setPalette(OskelThemeStore::themeData());
    QFont scaled = m_baseFont;
    const double scale = TextScaleStore::scaleNotifier().value();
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
