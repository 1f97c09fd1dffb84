#pragma once

#include <windows.h>

#include <optional>

// Placement and title-bar look of the main window.
namespace WindowMetrics {

struct Placement
{
    int x;
    int y;
    int width;
    int height;
};

// Logical pixels (96 DPI) to physical pixels at `dpi`, each value truncated
// toward zero.
Placement ScaleToDpi(const Placement &logical, UINT dpi);

// The DPI of the monitor nearest to the point (96 when it cannot be read).
UINT DpiNearestTo(POINT point);

// Dark title bar when the user's "AppsUseLightTheme" is 0, light for any
// other value; absent (left to the system) when the value cannot be read.
std::optional<BOOL> DarkTitleBarFor(std::optional<DWORD> appsUseLightTheme);
std::optional<DWORD> ReadAppsUseLightTheme();
void ApplyTitleBarTheme(HWND window);

} // namespace WindowMetrics
