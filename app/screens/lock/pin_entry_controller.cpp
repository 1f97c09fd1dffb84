/*
 * Turns keypad taps and device verification into an unlocked SecurityStore. Taps fill one of two
 * digit lists; the tap that completes a list either moves set-up on to its confirmation or starts
 * a coroutine in m_scope. Such a coroutine raises m_busy before its first wait and lowers it when
 * the attempt ends without unlocking, so after a success input stays blocked while onUnlocked
 * takes over. Store and device errors arrive as exceptions, which the helpers below turn into
 * plain results. changed() tells listeners to read the state again.
 */
#include "screens/lock/pin_entry_controller.h"

#include "platform/device_authentication.h"
#include "state/security_store.h"

#include <QTimer>
#include <QWidget>

namespace {

const QString kWrongPin = QStringLiteral("Wrong PIN");
const QString kUnlockFailed = QStringLiteral("Could not unlock Oskel. Enter your PIN again to retry.");
const QString kBiometricFailed = QStringLiteral("Could not unlock with biometrics. You can enter your PIN.");
const QString kMismatch = QStringLiteral("PINs do not match. Try again or start over.");
const QString kSetupFailed = QStringLiteral("Could not finish PIN setup. Enter your PIN again to retry.");

// `task`'s value, or nothing when it failed.
template<typename T>
QCoro::Task<std::optional<T>> attempt(QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const std::exception &) {
    }
    co_return std::optional<T>();
}

// True once `task` has ended, false when it failed.
QCoro::Task<bool> attempt(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
        co_return true;
    } catch (const std::exception &) {
    }
    co_return false;
}

// Stores the new PIN and unlocks. Touches nothing of the screen: a PIN
// confirmed is stored also when the screen goes meanwhile.
QCoro::Task<void> storePinAndUnlock(SecurityStore &security, QString pin)
{
    // The PIN is stored before unlocking. If either step throws, the caller sees one failure, and
    // a retry runs both again.
    co_await security.setPin(pin.trimmed());
    pin.fill(u'0');
    co_await security.unlock();
}

// Whether the device can verify the user; false when it cannot tell.
QCoro::Task<bool> deviceVerificationAvailable(DeviceAuthentication &authentication)
{
    try {
        // Device support alone is enough; biometrics are asked about only when it is missing.
        if (co_await authentication.isDeviceSupported())
            co_return true;
        co_return co_await authentication.canCheckBiometrics();
    } catch (const std::exception &) {
    }
    co_return false;
}

} // namespace

PinEntryController::PinEntryController(SecurityStore &security, DeviceAuthentication &authentication,
                                       PinEntryOptions options, QObject *parent)
    : QObject(parent)
    , m_security(security)
    , m_authentication(authentication)
    , m_options(std::move(options))
{
    // With this as its context object, the timer drops the callback if the controller is destroyed
    // first.
    m_scheduler = [this](std::function<void()> callback) { QTimer::singleShot(0, this, std::move(callback)); };
}

PinEntryController::~PinEntryController()
{
    // The typed digits are no longer needed.
    for (QString &digit : m_entered)
        digit.fill(u'0');
    for (QString &digit : m_confirmEntered)
        digit.fill(u'0');
}

void PinEntryController::setFrameScheduler(FrameScheduler scheduler)
{
    m_scheduler = std::move(scheduler);
}

void PinEntryController::setWindow(QWidget *window)
{
    m_window = window;
}

void PinEntryController::start()
{
    checkBiometric();
}

void PinEntryController::update(PinEntryOptions options)
{
    // Compared before m_options is overwritten, otherwise no change would ever be seen.
    const bool recheck = options.biometricEnabled != m_options.biometricEnabled || options.isSetup != m_options.isSetup;
    m_options = std::move(options);
    if (recheck) {
        // The old answer is dropped at once, so the biometric button stays hidden until the new
        // query replies.
        m_biometricAvailable = false;
        m_autoPrompted = false;
        checkBiometric();
    }
    Q_EMIT changed();
}

int PinEntryController::effectiveLength(int requested)
{
    // A request for 3 digits gives 4, and one for 12 gives 8.
    return std::clamp(requested, 4, 8);
}

int PinEntryController::currentCount() const
{
    return int((isSetup() && m_confirming ? m_confirmEntered : m_entered).size());
}

// Chooses the list that keyTap and backspace edit. currentCount repeats the same condition, so the
// two must change together.
QStringList &PinEntryController::currentList()
{
    return isSetup() && m_confirming ? m_confirmEntered : m_entered;
}

QString PinEntryController::title() const
{
    if (!isSetup())
        return QStringLiteral("Welcome Back");
    return m_confirming ? QStringLiteral("Confirm PIN") : QStringLiteral("Create PIN");
}

QString PinEntryController::subtitle() const
{
    if (!isSetup())
        return QStringLiteral("Enter your PIN to unlock");
    return m_confirming ? QStringLiteral("Enter your PIN again") : QStringLiteral("This PIN protects your data");
}

QString PinEntryController::accessibleValue() const
{
    return QString::number(currentCount()) + QStringLiteral(" of ") + QString::number(pinLength())
        + QStringLiteral(" digits entered");
}

void PinEntryController::keyTap(int digit)
{
    if (m_busy || digit < 0 || digit > 9)
        return;
    m_error.clear();
    QStringList &list = currentList();
    // Set only by the tap that fills the list, so a key pressed on a full list cannot submit
    // twice. With a length of 4, the fourth digit takes the size from 3 to 4 and completes it.
    bool complete = false;
    if (list.size() < pinLength()) {
        list.append(QString::number(digit));
        complete = list.size() == pinLength();
    }
    if (complete) {
        if (!isSetup())
            handlePinComplete();
        else if (m_confirming)
            handleConfirmComplete();
        else {
            // The first entry stays in m_entered for the comparison; from here on currentList()
            // returns the confirmation list.
            m_confirming = true;
            m_confirmEntered.clear();
        }
    }
    Q_EMIT changed();
}

void PinEntryController::backspace()
{
    if (m_busy)
        return;
    m_error.clear();
    // While confirming, this stops at an empty confirmation and does not step back into the first
    // PIN; startOver does that.
    QStringList &list = currentList();
    if (!list.isEmpty())
        list.removeLast();
    Q_EMIT changed();
}

void PinEntryController::startOver()
{
    if (!isSetup() || m_busy)
        return;
    m_entered.clear();
    m_confirmEntered.clear();
    m_confirming = false;
    m_error.clear();
    Q_EMIT changed();
}

void PinEntryController::forgotPin()
{
    if (m_busy || isSetup() || !m_options.onForgotPin)
        return;
    // A copy, because the callback may lead to update(), which replaces m_options while the
    // function is still running.
    const auto callback = m_options.onForgotPin;
    callback();
}

void PinEntryController::handlePinComplete()
{
    m_scope.start(unlockWithPin(m_entered.join(QString())), QStringLiteral("pin_unlock"));
}

void PinEntryController::handleConfirmComplete()
{
    const QString first = m_entered.join(QString());
    const QString second = m_confirmEntered.join(QString());
    if (first != second) {
        m_error = kMismatch;
        // Only the confirmation is cleared. m_confirming and the first PIN stay, so the user can
        // retype the second entry alone.
        m_confirmEntered.clear();
        return;
    }
    m_scope.start(finishSetup(first), QStringLiteral("pin_setup"));
}

QCoro::Task<void> PinEntryController::unlockWithPin(QString pin)
{
    // QCoro tasks run at once up to their first suspension, so this is set before keyTap returns
    // and the next key is ignored.
    m_busy = true;
    Q_EMIT changed();
    // Three outcomes: empty when the check itself failed, false for a wrong PIN, true for a match.
    // The first two get different messages.
    const std::optional<bool> match = co_await m_scope.guard(attempt(m_security.verifyPin(pin)));
    pin.fill(u'0');
    QString message = match ? kWrongPin : kUnlockFailed;
    if (match && *match) {
        if (co_await m_scope.guard(attempt(m_security.unlock()))) {
            if (m_options.onUnlocked) {
                const auto callback = m_options.onUnlocked;
                callback();
            }
            co_return;
        }
        // The PIN was right but unlocking failed, so the text must not say "Wrong PIN".
        message = kUnlockFailed;
    }
    m_busy = false;
    m_error = message;
    m_entered.clear();
    Q_EMIT changed();
}

QCoro::Task<void> PinEntryController::finishSetup(QString pin)
{
    // No signal is needed here, as the keyTap that led here emits changed() itself.
    m_busy = true;
    const bool done = co_await m_scope.guard(attempt(storePinAndUnlock(m_security, std::move(pin))));
    if (done) {
        if (m_options.onUnlocked) {
            const auto callback = m_options.onUnlocked;
            callback();
        }
        co_return;
    }
    m_busy = false;
    // m_entered and m_confirming are kept, so typing the confirmation again is enough to retry.
    m_confirmEntered.clear();
    m_error = kSetupFailed;
    Q_EMIT changed();
}

void PinEntryController::checkBiometric()
{
    if (isSetup() || !biometricEnabled())
        return;
    m_scope.start(queryAvailability(), QStringLiteral("biometric_check"));
}

QCoro::Task<void> PinEntryController::queryAvailability()
{
    const bool available = co_await m_scope.guard(deviceVerificationAvailable(m_authentication));
    // The options may have changed through update() during the wait; an answer that no longer
    // applies is discarded.
    if (isSetup() || !biometricEnabled())
        co_return;
    m_biometricAvailable = available;
    if (available)
        autoPromptBiometrics();
    Q_EMIT changed();
}

void PinEntryController::autoPromptBiometrics()
{
    if (m_autoPrompted || isSetup() || !biometricEnabled() || !m_biometricAvailable)
        return;
    // Set before scheduling, so a second availability answer cannot queue another prompt. Only
    // update() resets it.
    m_autoPrompted = true;
    QPointer<PinEntryController> self(this);
    m_scheduler([self] {
        // The callback runs later and a custom scheduler may outlive the controller, hence the
        // QPointer. The busy check covers a PIN submitted in the meantime.
        if (self && !self->m_busy)
            self->tryBiometricUnlock();
    });
}

void PinEntryController::tryBiometricUnlock()
{
    if (m_busy || !biometricEnabled() || !m_biometricAvailable)
        return;
    m_scope.start(biometricUnlock(), QStringLiteral("biometric_unlock"));
}

QCoro::Task<void> PinEntryController::biometricUnlock()
{
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    DeviceAuthentication &authentication = m_authentication;
    QWidget *window = m_window;
    DeviceAuthenticationOptions options;
    options.useErrorDialogs = true;
    options.stickyAuth = true;
    options.sensitiveTransaction = true;
    options.biometricOnly = false;
    const std::optional<DeviceAuthenticationResult> result = co_await m_scope.guard(
        attempt(m_security.runWithAutoLockSuppressed<DeviceAuthenticationResult>(
            [&authentication, window, options]() { return authentication.authenticate(verifyReason(), options, window); })));
    // A prompt that ended without verification is not treated as an error: the keypad returns with
    // no message. An exception leaves result empty and falls through to the failure text below.
    if (result && *result != DeviceAuthenticationResult::Verified) {
        m_busy = false;
        Q_EMIT changed();
        co_return;
    }
    // Verification alone does not open the application; the store must unlock too, and a failure
    // there shows the same biometric message.
    if (result && co_await m_scope.guard(attempt(m_security.unlock()))) {
        if (m_options.onUnlocked) {
            const auto callback = m_options.onUnlocked;
            callback();
        }
        co_return;
    }
    m_error = kBiometricFailed;
    m_busy = false;
    Q_EMIT changed();
}
