#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AppLockCredentials;
class Preferences;

// The app-lock state of the whole application: whether the lock is on,
// whether the application is locked now, whether screen capture is allowed,
// and a counter that keeps automatic locking off while a system dialog or a
// call is in progress. The state is kept in the preferences
// "am_app_lock_enabled", "am_app_locked" and "am_screenshots_allowed"; the
// credentials that unlock it are AppLockCredentials'.
class SecurityStore
{
public:
    SecurityStore(Preferences &prefs, AppLockCredentials &credentials);
    ~SecurityStore();
    SecurityStore(const SecurityStore &) = delete;
    SecurityStore &operator=(const SecurityStore &) = delete;

    static QString appLockEnabledKey() { return QStringLiteral("am_app_lock_enabled"); }
    static QString appLockedKey() { return QStringLiteral("am_app_locked"); }
    static QString screenshotsAllowedKey() { return QStringLiteral("am_screenshots_allowed"); }
    static QString biometricEnabledKey() { return QStringLiteral("am_biometric_enabled"); }
    static QString authSealEnabledKey() { return QStringLiteral("am_auth_seal_enabled"); }

    // Each is true until init() has run.
    ValueNotifier<bool> &appLockEnabledNotifier();
    ValueNotifier<bool> &lockedNotifier();
    ValueNotifier<bool> &screenshotsAllowedNotifier();

    // Moves the credentials out of the preferences, then loads the state. A
    // cold start in the foreground comes up locked while the lock is on.
    QCoro::Task<void> init(bool foregroundColdStart = false);
    // Locks while the lock is on (the notifier first, the preference after,
    // unchecked); with the lock off it unlocks.
    QCoro::Task<void> lock();
    // StateError "Could not save unlock state." when the preference is not
    // saved; the application then stays locked.
    QCoro::Task<void> unlock();

    bool isAppLockEnabled() const;
    QCoro::Task<bool> appLockEnabled();
    // Turning the lock on is reported only once the preference is saved and
    // reads back (StateError "Could not save app lock state." otherwise, and
    // nothing changes); turning it off also unlocks.
    QCoro::Task<void> setAppLockEnabled(bool on);
    QCoro::Task<void> setScreenshotsAllowed(bool on);
    QCoro::Task<bool> isBiometricEnabled();
    QCoro::Task<bool> isAuthSealEnabled();

    // The credentials (see AppLockCredentials).
    QCoro::Task<std::optional<QString>> getPin();
    QCoro::Task<bool> hasPin();
    QCoro::Task<void> setPin(QString pin);
    QCoro::Task<bool> verifyPin(QString entry);
    QCoro::Task<QString> getOrCreateRecoveryPhrase();
    QCoro::Task<bool> verifyRecoveryPhrase(QString entry);
    QCoro::Task<QString> getOrCreateAuthSecret();
    QCoro::Task<std::optional<QString>> readExistingAuthSecret();
    // False unless "am_auth_seal_enabled" is on and a secret exists; accepts
    // the codes of the previous, current and next 30-second step.
    QCoro::Task<bool> verifyAuthenticatorCode(QString entry);

    // Runs `action` with automatic locking suppressed; the suppression ends
    // when the action ends, also when it fails.
    template<typename T>
    QCoro::Task<T> runWithAutoLockSuppressed(std::function<QCoro::Task<T>()> action)
    {
        beginAutoLockSuppression();
        struct End
        {
            std::shared_ptr<State> state;
            ~End() { endAutoLockSuppression(*state); }
        } end{d};
        co_return co_await action();
    }
    void beginAutoLockSuppression();
    // Never below 0.
    void endAutoLockSuppression();
    bool autoLockSuppressed() const;

private:
    struct State;
    static void endAutoLockSuppression(State &state);
    std::shared_ptr<State> d;
};
