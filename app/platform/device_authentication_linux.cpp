/*
 * Supplies the Linux implementation of device authentication, which answers both capability
 * questions with false and fails each request to verify.
 */
#include "platform/device_authentication.h"

#include "core/errors.h"

namespace {

// No desktop-wide user verification is offered to applications here.
class UnsupportedDeviceAuthentication : public DeviceAuthentication
{
public:
    QCoro::Task<bool> isDeviceSupported() override { co_return false; }
    QCoro::Task<bool> canCheckBiometrics() override { co_return false; }
    QCoro::Task<DeviceAuthenticationResult> authenticate(QString reason, DeviceAuthenticationOptions options,
                                                         QWidget *window) override
    {
        Q_UNUSED(reason);
        Q_UNUSED(options);
        Q_UNUSED(window);
        throw StateError(QStringLiteral("Device authentication is not available on this platform."));
        // Never reached, but its keyword makes this function a coroutine, so the exception above
        // is held in the task and surfaces when it is awaited.
        co_return DeviceAuthenticationResult::Declined;
    }
};

} // namespace

std::shared_ptr<DeviceAuthentication> DeviceAuthentication::createForPlatform()
{
    return std::make_shared<UnsupportedDeviceAuthentication>();
}
