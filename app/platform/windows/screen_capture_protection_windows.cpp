#include "platform/screen_capture_protection.h"

#include "core/errors.h"

#include <QWidget>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Windows 10 2004 and later; older headers (mingw-w64's among them) lack it.
#ifndef WDA_EXCLUDEFROMCAPTURE
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace {

// Sets the display affinity of the top-level window: excluded windows show
// as nothing (not black) in screenshots, recordings and screen sharing.
class WindowsScreenCaptureProtection final : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *window, bool excluded) override
    {
        if (!window)
            throw StateError(QStringLiteral("No window to protect from capture."));
        // winId() creates the native window when it has none yet.
        const auto hwnd = reinterpret_cast<HWND>(window->window()->winId());
        const DWORD affinity = excluded ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE;
        if (!SetWindowDisplayAffinity(hwnd, affinity)) {
            throw StateError(QStringLiteral("SetWindowDisplayAffinity failed (error ")
                             + QString::number(qulonglong(GetLastError())) + QStringLiteral(")."));
        }
        co_return;
    }
};

} // namespace

std::unique_ptr<ScreenCaptureProtection> ScreenCaptureProtection::platform()
{
    return std::make_unique<WindowsScreenCaptureProtection>();
}
