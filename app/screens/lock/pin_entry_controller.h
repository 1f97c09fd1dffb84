#pragma once

#include "core/async/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>

class DeviceAuthentication;
class QWidget;
class SecurityStore;

// What the home screen builds the PIN screen with.
struct PinEntryOptions
{
    // Set-up (no PIN stored yet) instead of unlock.
    bool isSetup = false;
    // The requested number of digits (used clamped to 4..8).
    int pinLength = 6;
    bool biometricEnabled = false;
    // Starts PIN recovery; given only when a PIN is stored.
    std::function<void()> onForgotPin;
    // Called after this screen unlocked the application.
    std::function<void()> onUnlocked;
};

// The logic of the PIN screen: the keypad (the PIN is submitted when its last
// digit is typed), unlocking with the stored PIN, biometric unlock, and the
// two steps of PIN set-up. No key, backspace or biometric attempt starts
// while a verification, save or prompt runs (`busy`); every continuation
// after a wait checks that the screen still exists. There is no attempt
// limit.
class PinEntryController : public QObject
{
    Q_OBJECT

public:
    // Runs a callback after the next frame has been drawn.
    using FrameScheduler = std::function<void(std::function<void()>)>;

    static QString verifyReason() { return QStringLiteral("Verify your identity"); }

    PinEntryController(SecurityStore &security, DeviceAuthentication &authentication, PinEntryOptions options,
                       QObject *parent = nullptr);
    ~PinEntryController() override;

    // The scheduler of the automatic prompt (by default the next turn of the
    // event loop) and the window the system prompt belongs to.
    void setFrameScheduler(FrameScheduler scheduler);
    void setWindow(QWidget *window);
    // The state's creation: queries biometric availability.
    void start();
    // A rebuild with new parameters: a change of biometricEnabled or isSetup
    // queries availability again and allows one more automatic prompt.
    void update(PinEntryOptions options);

    static int effectiveLength(int requested);
    int pinLength() const { return effectiveLength(m_options.pinLength); }
    bool isSetup() const { return m_options.isSetup; }
    bool biometricEnabled() const { return m_options.biometricEnabled; }
    bool hasForgotPin() const { return bool(m_options.onForgotPin); }

    int enteredCount() const { return int(m_entered.size()); }
    int confirmCount() const { return int(m_confirmEntered.size()); }
    // The digits typed in the current list (the confirmation while confirming).
    int currentCount() const;
    bool confirming() const { return m_confirming; }
    bool busy() const { return m_busy; }
    // The message under the dots; empty when none.
    QString error() const { return m_error; }
    bool biometricAvailable() const { return m_biometricAvailable; }
    bool autoPrompted() const { return m_autoPrompted; }

    QString title() const;
    QString subtitle() const;
    // "2 of 6 digits entered".
    QString accessibleValue() const;
    bool showsKeypad() const { return !m_busy; }
    bool showsStartOver() const { return isSetup() && !m_busy; }
    bool startOverEnabled() const { return !m_entered.isEmpty() || m_confirming; }
    bool showsBiometricButton() const { return !isSetup() && m_biometricAvailable && !m_busy; }
    bool showsForgotPin() const { return !isSetup() && hasForgotPin() && !m_busy; }

    void keyTap(int digit);
    void backspace();
    void startOver();
    void tryBiometricUnlock();
    void forgotPin();

Q_SIGNALS:
    void changed();

private:
    QStringList &currentList();
    void handlePinComplete();
    void handleConfirmComplete();
    void checkBiometric();
    void autoPromptBiometrics();
    QCoro::Task<void> unlockWithPin(QString pin);
    QCoro::Task<void> finishSetup(QString pin);
    QCoro::Task<void> queryAvailability();
    QCoro::Task<void> biometricUnlock();

    SecurityStore &m_security;
    DeviceAuthentication &m_authentication;
    PinEntryOptions m_options;
    FrameScheduler m_scheduler;
    QPointer<QWidget> m_window;

    QStringList m_entered;
    QStringList m_confirmEntered;
    bool m_confirming = false;
    bool m_busy = false;
    QString m_error;
    bool m_biometricAvailable = false;
    bool m_autoPrompted = false;
    // Last: cancelled first when the controller goes.
    TaskScope m_scope{QStringLiteral("AppLock")};
};
