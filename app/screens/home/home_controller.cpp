/*
 * Holds the security settings the lock gate shows and turns route names into something to open.
 * start(), a lock change and retry() each begin an asynchronous read, whose result lands in the
 * members and is announced by changed(). After an unlock, handlePostUnlock() takes the parked
 * route and sends it through routeFor() to the opener, which must be set by then because the route
 * has already been taken.
 */
#include "screens/home/home_controller.h"

#include "features/identity/identity_store.h"
#include "state/pending_deep_link_store.h"
#include "state/security_store.h"

namespace {

// What the lock gate reads of the security settings.
struct SecurityState
{
    std::optional<QString> pin;
    bool biometric = false;
    bool authSeal = false;
};

// The settings, or nothing when the store could not be read.
QCoro::Task<std::optional<SecurityState>> readSecurityState(SecurityStore &security)
{
    // One failing read discards all three values, so the caller never sees a partly filled state.
    try {
        SecurityState state;
        state.pin = co_await security.getPin();
        state.biometric = co_await security.isBiometricEnabled();
        state.authSeal = co_await security.isAuthSealEnabled();
        co_return state;
    } catch (const std::exception &) {
    }
    co_return std::optional<SecurityState>();
}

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
    // The listener ids are valid only after start().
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
    m_scope.start(refreshSecurityState(), QStringLiteral("security_read"));
    m_lockListener = m_security.lockedNotifier().addListener(this, [this] { handleLockState(); });
    m_identityListener = m_identity.identityNotifier().addListener(this, [this] { Q_EMIT changed(); });
}

bool HomeController::locked() const
{
    return m_security.lockedNotifier().value();
}

bool HomeController::usernameCustom() const
{
    // Also false while the identity is not loaded yet.
    return m_identity.isLoaded() && m_identity.usernameCustom();
}

void HomeController::handleLockState()
{
    // Announces the new lock state at once, before the read has finished.
    Q_EMIT changed();
    m_scope.start(refreshSecurityState(), QStringLiteral("security_read"));
}

void HomeController::retry()
{
    m_scope.start(refreshSecurityState(), QStringLiteral("security_read"));
}

QCoro::Task<void> HomeController::refreshSecurityState()
{
    // Lets only the newest read apply: if read 2 starts while read 1 is suspended, read 1 resumes
    // with 1 against 2 and leaves without touching the members.
    const quint64 generation = ++m_refreshGeneration;
    // Loading is shown again only after an error; other refreshes keep the current values visible.
    if (m_storageError && !m_loading) {
        m_loading = true;
        Q_EMIT changed();
    }
    const std::optional<SecurityState> state = co_await m_scope.guard(readSecurityState(m_security));
    if (generation != m_refreshGeneration)
        co_return;
    m_loading = false;
    m_storageError = !state;
    // After a failed read the earlier settings stay as they were.
    if (state) {
        const QString trimmed = state->pin.value_or(QString()).trimmed();
        // No stored PIN gives 6 digits. A stored one of 5 characters gives 5, 8 is cut to 6, and a
        // blank one gives 4 with m_hasPin false.
        const int length = state->pin ? int(trimmed.size()) : 6;
        m_hasPin = !trimmed.isEmpty();
        m_biometricEnabled = state->biometric;
        m_authSealEnabled = state->authSeal;
        m_pinDigits = std::clamp(length, 4, 6);
    }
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
    // A name outside the table is pushed by name; screen and width just repeat the struct's
    // defaults.
    return {HomeRoute::Kind::Push, RootRoutes::Screen::Home, 0, name};
}
