#include "state/security_store.h"

#include "core/async/clock.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/app_lock_credentials.h"

namespace {

int &suppressionCount()
{
    static int count = 0;
    return count;
}

QCoro::Task<bool> readFlag(QString key, bool fallback)
{
    Preferences &prefs = Preferences::instance();
    co_await prefs.reload();
    co_return prefs.getBool(key).value_or(fallback);
}

} // namespace

ValueNotifier<bool> &SecurityStore::appLockEnabledNotifier()
{
    static ValueNotifier<bool> notifier(true);
    return notifier;
}

ValueNotifier<bool> &SecurityStore::lockedNotifier()
{
    static ValueNotifier<bool> notifier(true);
    return notifier;
}

ValueNotifier<bool> &SecurityStore::screenshotsAllowedNotifier()
{
    static ValueNotifier<bool> notifier(true);
    return notifier;
}

QCoro::Task<void> SecurityStore::init(bool foregroundColdStart)
{
    co_await AppLockCredentials::migrateLegacySensitiveValues();

    Preferences &prefs = Preferences::instance();
    co_await prefs.reload();
    const bool enabled = prefs.getBool(appLockEnabledKey()).value_or(true);
    appLockEnabledNotifier().setValue(enabled);

    const std::optional<bool> storedLocked = prefs.getBool(appLockedKey());
    const bool locked = enabled && (foregroundColdStart || storedLocked.value_or(true));
    lockedNotifier().setValue(locked);
    if (foregroundColdStart && enabled && storedLocked != true)
        co_await prefs.setBool(appLockedKey(), true);

    screenshotsAllowedNotifier().setValue(prefs.getBool(screenshotsAllowedKey()).value_or(true));
}

QCoro::Task<void> SecurityStore::lock()
{
    if (!isAppLockEnabled()) {
        co_await unlock();
        co_return;
    }
    lockedNotifier().setValue(true);
    // The notifier already locks the screens; the next init reads what was saved.
    co_await Preferences::instance().setBool(appLockedKey(), true);
}

QCoro::Task<void> SecurityStore::unlock()
{
    if (!co_await Preferences::instance().setBool(appLockedKey(), false))
        throw StateError(QStringLiteral("Could not save unlock state."));
    lockedNotifier().setValue(false);
}

QCoro::Task<bool> SecurityStore::appLockEnabled()
{
    return readFlag(appLockEnabledKey(), true);
}

QCoro::Task<void> SecurityStore::setAppLockEnabled(bool on)
{
    Preferences &prefs = Preferences::instance();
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
        appLockEnabledNotifier().setValue(true);
        co_return;
    }
    appLockEnabledNotifier().setValue(false);
    lockedNotifier().setValue(false);
    co_await prefs.setBool(appLockEnabledKey(), false);
    co_await prefs.setBool(appLockedKey(), false);
}

QCoro::Task<void> SecurityStore::setScreenshotsAllowed(bool on)
{
    screenshotsAllowedNotifier().setValue(on);
    co_await Preferences::instance().setBool(screenshotsAllowedKey(), on);
}

QCoro::Task<bool> SecurityStore::isBiometricEnabled()
{
    return readFlag(biometricEnabledKey(), false);
}

QCoro::Task<bool> SecurityStore::isAuthSealEnabled()
{
    return readFlag(authSealEnabledKey(), false);
}

QCoro::Task<std::optional<QString>> SecurityStore::getPin()
{
    return AppLockCredentials::getPin();
}

QCoro::Task<bool> SecurityStore::hasPin()
{
    return AppLockCredentials::hasPin();
}

QCoro::Task<void> SecurityStore::setPin(QString pin)
{
    return AppLockCredentials::setPin(std::move(pin));
}

QCoro::Task<bool> SecurityStore::verifyPin(QString entry)
{
    return AppLockCredentials::verifyPin(std::move(entry));
}

QCoro::Task<QString> SecurityStore::getOrCreateRecoveryPhrase()
{
    return AppLockCredentials::getOrCreateRecoveryPhrase();
}

QCoro::Task<bool> SecurityStore::verifyRecoveryPhrase(QString entry)
{
    return AppLockCredentials::verifyRecoveryPhrase(std::move(entry));
}

QCoro::Task<QString> SecurityStore::getOrCreateAuthSecret()
{
    return AppLockCredentials::getOrCreateAuthSecret();
}

QCoro::Task<std::optional<QString>> SecurityStore::readExistingAuthSecret()
{
    return AppLockCredentials::readExistingAuthSecret();
}

QCoro::Task<bool> SecurityStore::verifyAuthenticatorCode(QString entry)
{
    if (!co_await isAuthSealEnabled())
        co_return false;
    const std::optional<QString> secret = co_await AppLockCredentials::readExistingAuthSecret();
    if (!secret || secret->trimmed().isEmpty())
        co_return false;
    const qint64 seconds = Clock::instance().now().millis() / 1000;
    co_return AppLockCredentials::verifyTotp(entry, secret->trimmed(), seconds);
}

void SecurityStore::beginAutoLockSuppression()
{
    ++suppressionCount();
}

void SecurityStore::endAutoLockSuppression()
{
    if (suppressionCount() > 0)
        --suppressionCount();
}

bool SecurityStore::autoLockSuppressed()
{
    return suppressionCount() > 0;
}

void SecurityStore::resetForTests()
{
    appLockEnabledNotifier().setValue(true);
    lockedNotifier().setValue(true);
    screenshotsAllowedNotifier().setValue(true);
    suppressionCount() = 0;
}
