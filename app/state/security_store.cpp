/*
 * Publishes the app lock, the locked state and the screenshot setting as notifiers over stored
 * flags, and passes PIN, recovery phrase and authenticator secret calls on to AppLockCredentials.
 * init() replaces the start values with the stored ones. The order of writing differs: unlocking
 * and turning the app lock on publish after the save, while locking, turning it off and the
 * screenshot setting publish first and save afterwards.
 */
#include "state/security_store.h"

#include "core/async/clock.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/app_lock_credentials.h"

struct SecurityStore::State
{
    State(Preferences &prefs, AppLockCredentials &credentials) : prefs(prefs), credentials(credentials) { }

    Preferences &prefs;
    AppLockCredentials &credentials;
    ValueNotifier<bool> appLockEnabled{true};
    // Reads as locked until init() has looked at the stored flags, so an early reader does not see
    // an unlocked app.
    ValueNotifier<bool> locked{true};
    ValueNotifier<bool> screenshotsAllowed{true};
    // A count and not a flag, so that overlapping suppressions hold until the last one has ended.
    int suppressionCount = 0;
};

namespace {

QCoro::Task<bool> readFlag(Preferences &prefs, QString key, bool fallback)
{
    co_await prefs.reload();
    co_return prefs.getBool(key).value_or(fallback);
}

} // namespace

SecurityStore::SecurityStore(Preferences &prefs, AppLockCredentials &credentials)
    : d(std::make_shared<State>(prefs, credentials))
{
}

SecurityStore::~SecurityStore() = default;

ValueNotifier<bool> &SecurityStore::appLockEnabledNotifier()
{
    return d->appLockEnabled;
}

ValueNotifier<bool> &SecurityStore::lockedNotifier()
{
    return d->locked;
}

ValueNotifier<bool> &SecurityStore::screenshotsAllowedNotifier()
{
    return d->screenshotsAllowed;
}

bool SecurityStore::isAppLockEnabled() const
{
    return d->appLockEnabled.value();
}

QCoro::Task<void> SecurityStore::init(bool foregroundColdStart)
{
    const std::shared_ptr<State> s = d;
    co_await s->credentials.migrateLegacySensitiveValues();

    Preferences &prefs = s->prefs;
    co_await prefs.reload();
    const bool enabled = prefs.getBool(appLockEnabledKey()).value_or(true);
    s->appLockEnabled.setValue(enabled);

    const std::optional<bool> storedLocked = prefs.getBool(appLockedKey());
    // With the app lock on, a stored false gives true on a foreground cold start and false
    // otherwise; with nothing stored it is true either way. With the app lock off it is false
    // whatever is stored.
    const bool locked = enabled && (foregroundColdStart || storedLocked.value_or(true));
    s->locked.setValue(locked);
    // Saves the lock that the cold start forced, so that a later init() without a cold start still
    // finds it.
    if (foregroundColdStart && enabled && storedLocked != true)
        co_await prefs.setBool(appLockedKey(), true);

    s->screenshotsAllowed.setValue(prefs.getBool(screenshotsAllowedKey()).value_or(true));
}

QCoro::Task<void> SecurityStore::lock()
{
    // With the app lock off there is nothing to lock, so the stored flag is cleared instead; as in
    // unlock(), a failed save then throws.
    if (!isAppLockEnabled()) {
        co_await unlock();
        co_return;
    }
    d->locked.setValue(true);
    // The notifier already locks the screens; the next init reads what was saved.
    co_await d->prefs.setBool(appLockedKey(), true);
}

QCoro::Task<void> SecurityStore::unlock()
{
    const std::shared_ptr<State> s = d;
    // Saving comes first: if it fails, the notifier keeps its value and the screens stay locked.
    if (!co_await s->prefs.setBool(appLockedKey(), false))
        throw StateError(QStringLiteral("Could not save unlock state."));
    s->locked.setValue(false);
}

// Reads the stored flag after a reload, whereas isAppLockEnabled() returns the value last
// published.
QCoro::Task<bool> SecurityStore::appLockEnabled()
{
    return readFlag(d->prefs, appLockEnabledKey(), true);
}

QCoro::Task<void> SecurityStore::setAppLockEnabled(bool on)
{
    const std::shared_ptr<State> s = d;
    Preferences &prefs = s->prefs;
    if (on) {
        // Only a lock that is saved is reported as on: a lock that would be
        // gone after the next start must not look active now.
        bool saved = co_await prefs.setBool(appLockEnabledKey(), true);
        if (saved) {
            co_await prefs.reload();
            saved = prefs.getBool(appLockEnabledKey()) == true;
        }
        if (!saved)
            throw StateError(QStringLiteral("Could not save app lock state."));
        s->appLockEnabled.setValue(true);
        co_return;
    }
    // Listeners see the lock go off before the first wait. The locked flag is cleared as well,
    // since it means nothing without the app lock.
    s->appLockEnabled.setValue(false);
    s->locked.setValue(false);
    co_await prefs.setBool(appLockEnabledKey(), false);
    co_await prefs.setBool(appLockedKey(), false);
}

QCoro::Task<void> SecurityStore::setScreenshotsAllowed(bool on)
{
    d->screenshotsAllowed.setValue(on);
    co_await d->prefs.setBool(screenshotsAllowedKey(), on);
}

QCoro::Task<bool> SecurityStore::isBiometricEnabled()
{
    return readFlag(d->prefs, biometricEnabledKey(), false);
}

QCoro::Task<bool> SecurityStore::isAuthSealEnabled()
{
    return readFlag(d->prefs, authSealEnabledKey(), false);
}

QCoro::Task<std::optional<QString>> SecurityStore::getPin()
{
    return d->credentials.getPin();
}

QCoro::Task<bool> SecurityStore::hasPin()
{
    return d->credentials.hasPin();
}

QCoro::Task<void> SecurityStore::setPin(QString pin)
{
    return d->credentials.setPin(std::move(pin));
}

QCoro::Task<bool> SecurityStore::verifyPin(QString entry)
{
    return d->credentials.verifyPin(std::move(entry));
}

QCoro::Task<QString> SecurityStore::getOrCreateRecoveryPhrase()
{
    return d->credentials.getOrCreateRecoveryPhrase();
}

QCoro::Task<bool> SecurityStore::verifyRecoveryPhrase(QString entry)
{
    return d->credentials.verifyRecoveryPhrase(std::move(entry));
}

QCoro::Task<QString> SecurityStore::getOrCreateAuthSecret()
{
    return d->credentials.getOrCreateAuthSecret();
}

QCoro::Task<std::optional<QString>> SecurityStore::readExistingAuthSecret()
{
    return d->credentials.readExistingAuthSecret();
}

QCoro::Task<bool> SecurityStore::verifyAuthenticatorCode(QString entry)
{
    const std::shared_ptr<State> s = d;
    if (!co_await isAuthSealEnabled())
        co_return false;
    // Reads an existing secret and does not call getOrCreateAuthSecret(), so that checking a code
    // cannot create one.
    const std::optional<QString> secret = co_await s->credentials.readExistingAuthSecret();
    if (!secret || secret->trimmed().isEmpty())
        co_return false;
    // TOTP works on whole seconds, so the remainder is cut off: 59999 ms becomes 59.
    const qint64 seconds = Clock::instance().now().millis() / 1000;
    co_return AppLockCredentials::verifyTotp(entry, secret->trimmed(), seconds);
}

void SecurityStore::beginAutoLockSuppression()
{
    ++d->suppressionCount;
}

void SecurityStore::endAutoLockSuppression()
{
    endAutoLockSuppression(*d);
}

void SecurityStore::endAutoLockSuppression(State &state)
{
    // An end without a begin leaves the count at 0; a negative one would cancel out the next
    // begin.
    if (state.suppressionCount > 0)
        --state.suppressionCount;
}

bool SecurityStore::autoLockSuppressed() const
{
    return d->suppressionCount > 0;
}
