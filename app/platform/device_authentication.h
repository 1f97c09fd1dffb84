#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class QWidget;

// How a verification ended when the platform gave an answer.
enum class DeviceAuthenticationResult { Verified, Declined };

struct DeviceAuthenticationOptions
{
    // The platform's own dialogs for errors (no enrolment, locked out).
    bool useErrorDialogs = true;
    // Keep the request alive when the application loses the focus.
    bool stickyAuth = true;
    // Ask for explicit confirmation where the platform offers it.
    bool sensitiveTransaction = true;
    // False: any verification method the platform offers is accepted.
    bool biometricOnly = false;
};

// The platform's device authentication (Windows Hello on Windows). Linux
// desktops have no counterpart: their implementation reports no support.
class DeviceAuthentication
{
public:
    virtual ~DeviceAuthentication() = default;

    // Whether the device can verify its user at all.
    virtual QCoro::Task<bool> isDeviceSupported() = 0;
    // Whether a biometric check is possible now.
    virtual QCoro::Task<bool> canCheckBiometrics() = 0;
    // Asks the user to verify with `reason` shown, over `window` (the
    // application's window; may be null). Verified, or Declined when the
    // user declined or cancelled; any other outcome fails.
    virtual QCoro::Task<DeviceAuthenticationResult> authenticate(QString reason, DeviceAuthenticationOptions options,
                                                                 QWidget *window) = 0;

    static std::shared_ptr<DeviceAuthentication> createForPlatform();
};
