#include "screens/home/home_controller.h"

#include "core/async/async.h"
#include "features/identity/identity_store.h"
#include "state/pending_deep_link_store.h"
#include "state/security_store.h"

#include <QPointer>

namespace {

const QString kTag = QStringLiteral("Home");

} // namespace

HomeController::HomeController(SecurityStore &security, IdentityStore &identity, PendingDeepLinkStore &parkedLinks,
                               QObject *parent)
    : QObject(parent)
    , m_security(security)
    , m_identity(identity)
    , m_parkedLinks(parkedLinks)
{
}

HomeController::~HomeController()
{
    if (m_started) {
        m_security.lockedNotifier().removeListener(m_lockListener);
        m_identity.identityNotifier().removeListener(m_identityListener);
    }
}

void HomeController::start()
{
    if (m_started)
        return;
    m_started = true;
    Async::startLogged(refreshSecurityState(), kTag, QStringLiteral("security_read"));
    m_lockListener = m_security.lockedNotifier().addListener(this, [this] { handleLockState(); });
    m_identityListener = m_identity.identityNotifier().addListener(this, [this] { Q_EMIT changed(); });
}

bool HomeController::locked() const
{
    return m_security.lockedNotifier().value();
}

bool HomeController::usernameCustom() const
{
    return m_identity.isLoaded() && m_identity.usernameCustom();
}

void HomeController::handleLockState()
{
    Q_EMIT changed();
    Async::startLogged(refreshSecurityState(), kTag, QStringLiteral("security_read"));
}

void HomeController::retry()
{
    Async::startLogged(refreshSecurityState(), kTag, QStringLiteral("security_read"));
}

QCoro::Task<void> HomeController::refreshSecurityState()
{
    QPointer<HomeController> self(this);
    const quint64 generation = ++m_refreshGeneration;
    if (m_storageError && !m_loading) {
        m_loading = true;
        Q_EMIT changed();
    }
    SecurityStore &security = m_security;
    try {
        const std::optional<QString> pin = co_await security.getPin();
        const bool biometric = co_await security.isBiometricEnabled();
        const bool authSeal = co_await security.isAuthSealEnabled();
        if (!self || generation != m_refreshGeneration)
            co_return;
        const QString trimmed = pin.value_or(QString()).trimmed();
        const int length = pin ? int(trimmed.size()) : 6;
        m_hasPin = !trimmed.isEmpty();
        m_biometricEnabled = biometric;
        m_authSealEnabled = authSeal;
        m_pinDigits = std::clamp(length, 4, 6);
        m_storageError = false;
        m_loading = false;
        Q_EMIT changed();
        co_return;
    } catch (const std::exception &) {
    }
    if (!self || generation != m_refreshGeneration)
        co_return;
    m_storageError = true;
    m_loading = false;
    Q_EMIT changed();
}

void HomeController::handlePostUnlock()
{
    const std::optional<QString> route = m_parkedLinks.take();
    if (route && !route->trimmed().isEmpty())
        openPendingRoute(*route);
}

void HomeController::setRouteOpener(std::function<void(const HomeRoute &)> opener)
{
    m_routeOpener = std::move(opener);
}

void HomeController::openPendingRoute(const QString &route)
{
    const HomeRoute target = routeFor(route);
    if (target.kind == HomeRoute::Kind::Nothing || !m_routeOpener)
        return;
    m_routeOpener(target);
}

HomeRoute HomeController::routeFor(const QString &route)
{
    const QString name = route.trimmed();
    if (name.isEmpty() || name == QStringLiteral("/chats"))
        return {};
    struct Card
    {
        const char *route;
        RootRoutes::Screen screen;
        int maxWidth;
    };
    static constexpr Card kCards[] = {
        {"/profile", RootRoutes::Screen::Profile, 560},
        {"/contacts", RootRoutes::Screen::Contacts, 620},
        {"/join", RootRoutes::Screen::JoinChat, 620},
        {"/start", RootRoutes::Screen::StartChat, 620},
        {"/privacy", RootRoutes::Screen::PrivacySettings, 620},
        {"/notifications", RootRoutes::Screen::Notifications, 620},
        {"/themes", RootRoutes::Screen::ThemeSettings, 720},
        {"/data-storage", RootRoutes::Screen::DataStorage, 620},
        {"/updates", RootRoutes::Screen::AppUpdate, 620},
        {"/help", RootRoutes::Screen::HelpSupport, 760},
    };
    for (const Card &card : kCards) {
        if (name == QLatin1String(card.route))
            return {HomeRoute::Kind::Card, card.screen, card.maxWidth, name};
    }
    return {HomeRoute::Kind::Push, RootRoutes::Screen::Home, 0, name};
}
