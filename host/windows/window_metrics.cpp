#include "window_metrics.h"

#include <dwmapi.h>

namespace WindowMetrics {

namespace {
constexpr DWORD kImmersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr int kMonitorDpiEffective = 0;  // MDT_EFFECTIVE_DPI
using MonitorDpiQuery = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
} // namespace

Placement ScaleToDpi(const Placement &logical, UINT dpi)
{
    const double scale = double(dpi) / 96.0;
    return {int(logical.x * scale), int(logical.y * scale), int(logical.width * scale), int(logical.height * scale)};
}

UINT DpiNearestTo(POINT point)
{
    HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    // Looked up at run time: the per-monitor query lives in shcore.dll.
    HMODULE shcore = LoadLibraryW(L"Shcore.dll");
    UINT dpi = 96;
    if (shcore) {
        auto query = reinterpret_cast<MonitorDpiQuery>(reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0;
        UINT y = 0;
        if (query && monitor && query(monitor, kMonitorDpiEffective, &x, &y) == S_OK && x > 0)
            dpi = x;
        FreeLibrary(shcore);
    }
    return dpi;
}

std::optional<BOOL> DarkTitleBarFor(std::optional<DWORD> appsUseLightTheme)
{
    if (!appsUseLightTheme)
        return std::nullopt;
    return *appsUseLightTheme == 0 ? TRUE : FALSE;
}

std::optional<DWORD> ReadAppsUseLightTheme()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

void ApplyTitleBarTheme(HWND window)
{
    const auto dark = DarkTitleBarFor(ReadAppsUseLightTheme());
    if (!dark)
        return;
    BOOL value = *dark;
    DwmSetWindowAttribute(window, kImmersiveDarkMode, &value, sizeof value);
}

} // namespace WindowMetrics
