#include "screens/lock/pin_entry_controller.h"

#include "core/async/async.h"
#include "platform/device_authentication.h"
#include "state/security_store.h"

#include <QTimer>
#include <QWidget>

namespace {

const QString kTag = QStringLiteral("AppLock");

const QString kWrongPin = QStringLiteral("Wrong PIN");
const QString kUnlockFailed = QStringLiteral("Could not unlock Oskel. Enter your PIN again to retry.");
const QString kBiometricFailed = QStringLiteral("Could not unlock with biometrics. You can enter your PIN.");
const QString kMismatch = QStringLiteral("PINs do not match. Try again or start over.");
const QString kSetupFailed = QStringLiteral("Could not finish PIN setup. Enter your PIN again to retry.");

} // namespace

PinEntryController::PinEntryController(SecurityStore &security, DeviceAuthentication &authentication,
                                       PinEntryOptions options, QObject *parent)
    : QObject(parent)
    , m_security(security)
    , m_authentication(authentication)
    , m_options(std::move(options))
{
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
    const bool recheck = options.biometricEnabled != m_options.biometricEnabled || options.isSetup != m_options.isSetup;
    m_options = std::move(options);
    if (recheck) {
        m_biometricAvailable = false;
        m_autoPrompted = false;
        checkBiometric();
    }
    Q_EMIT changed();
}

int PinEntryController::effectiveLength(int requested)
{
    return std::clamp(requested, 4, 8);
}

int PinEntryController::currentCount() const
{
    return int((isSetup() && m_confirming ? m_confirmEntered : m_entered).size());
}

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
    const auto callback = m_options.onForgotPin;
    callback();
}

void PinEntryController::handlePinComplete()
{
    Async::startLogged(unlockWithPin(m_entered.join(QString())), kTag, QStringLiteral("pin_unlock"));
}

void PinEntryController::handleConfirmComplete()
{
    const QString first = m_entered.join(QString());
    const QString second = m_confirmEntered.join(QString());
    if (first != second) {
        m_error = kMismatch;
        m_confirmEntered.clear();
        return;
    }
    Async::startLogged(finishSetup(first), kTag, QStringLiteral("pin_setup"));
}

QCoro::Task<void> PinEntryController::unlockWithPin(QString pin)
{
    QPointer<PinEntryController> self(this);
    m_busy = true;
    Q_EMIT changed();
    QString message;
    try {
        const bool match = co_await m_security.verifyPin(pin);
        pin.fill(u'0');
        if (!self)
            co_return;
        if (match) {
            co_await m_security.unlock();
            if (self && m_options.onUnlocked) {
                const auto callback = m_options.onUnlocked;
                callback();
            }
            co_return;
        }
        message = kWrongPin;
    } catch (const std::exception &) {
        message = kUnlockFailed;
    }
    if (!self)
        co_return;
    m_busy = false;
    m_error = message;
    m_entered.clear();
    Q_EMIT changed();
}

QCoro::Task<void> PinEntryController::finishSetup(QString pin)
{
    QPointer<PinEntryController> self(this);
    m_busy = true;
    try {
        co_await m_security.setPin(pin.trimmed());
        pin.fill(u'0');
        co_await m_security.unlock();
        if (!self)
            co_return;
        if (m_options.onUnlocked) {
            const auto callback = m_options.onUnlocked;
            callback();
        }
        co_return;
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    m_busy = false;
    m_confirmEntered.clear();
    m_error = kSetupFailed;
    Q_EMIT changed();
}

void PinEntryController::checkBiometric()
{
    if (isSetup() || !biometricEnabled())
        return;
    Async::startLogged(queryAvailability(), kTag, QStringLiteral("biometric_check"));
}

QCoro::Task<void> PinEntryController::queryAvailability()
{
    QPointer<PinEntryController> self(this);
    DeviceAuthentication &authentication = m_authentication;
    bool available = false;
    try {
        available = co_await authentication.isDeviceSupported();
        if (!available && self)
            available = co_await authentication.canCheckBiometrics();
    } catch (const std::exception &) {
        available = false;
    }
    if (!self || isSetup() || !biometricEnabled())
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
    m_autoPrompted = true;
    QPointer<PinEntryController> self(this);
    m_scheduler([self] {
        if (self && !self->m_busy)
            self->tryBiometricUnlock();
    });
}

void PinEntryController::tryBiometricUnlock()
{
    if (m_busy || !biometricEnabled() || !m_biometricAvailable)
        return;
    Async::startLogged(biometricUnlock(), kTag, QStringLiteral("biometric_unlock"));
}

QCoro::Task<void> PinEntryController::biometricUnlock()
{
    QPointer<PinEntryController> self(this);
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    DeviceAuthentication &authentication = m_authentication;
    QWidget *window = m_window;
    try {
        DeviceAuthenticationOptions options;
        options.useErrorDialogs = true;
        options.stickyAuth = true;
        options.sensitiveTransaction = true;
        options.biometricOnly = false;
        const DeviceAuthenticationResult result = co_await m_security.runWithAutoLockSuppressed<DeviceAuthenticationResult>(
            [&authentication, window, options]() { return authentication.authenticate(verifyReason(), options, window); });
        if (!self)
            co_return;
        if (result == DeviceAuthenticationResult::Verified) {
            co_await m_security.unlock();
            if (self && m_options.onUnlocked) {
                const auto callback = m_options.onUnlocked;
                callback();
            }
            co_return;
        }
        m_busy = false;
        Q_EMIT changed();
        co_return;
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    m_error = kBiometricFailed;
    m_busy = false;
    Q_EMIT changed();
}
