/*
 * Hands out a protection that fails each request with the same error.
 */
#include "platform/screen_capture_protection.h"

#include "core/errors.h"

namespace {

class LinuxScreenCaptureProtection final : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *window, bool excluded) override
    {
        Q_UNUSED(window);
        Q_UNUSED(excluded);
        throw CodedError(QStringLiteral("unsupported"), QStringLiteral("Screen capture cannot be blocked here."));
        // Not reached, but it makes the function a coroutine, so the error comes out when the task
        // is awaited.
        co_return;
    }
};

} // namespace

std::unique_ptr<ScreenCaptureProtection> ScreenCaptureProtection::platform()
{
    return std::make_unique<LinuxScreenCaptureProtection>();
}
