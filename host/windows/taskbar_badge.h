#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <cstdint>
#include <string>

// The unread badge of the main window: the count in the window title and as
// an overlay icon on the taskbar button. Holds at most one overlay icon.
class TaskbarBadge
{
public:
    TaskbarBadge() = default;
    ~TaskbarBadge();
    TaskbarBadge(const TaskbarBadge &) = delete;
    TaskbarBadge &operator=(const TaskbarBadge &) = delete;

    // The window and the taskbar interface (either may be null); re-applies
    // the stored count.
    void Attach(HWND window, ITaskbarList3 *taskbar, std::wstring baseTitle);
    // Removes the overlay and releases the taskbar interface.
    void Detach();

    void SetUnreadCount(std::int32_t count);
    void UpdateWindowTitle();
    void ClearBadgeIcon();

    std::int32_t UnreadCount() const { return m_count; }
    HICON OverlayIcon() const { return m_icon; }

    // "", "1" ... "99", "99+".
    static std::wstring UnreadBadgeText(std::int32_t count);
    // The 32 by 32 badge: a red disc with the count in white; null on
    // failure. The caller owns the icon.
    static HICON CreateBadgeIcon(std::int32_t count);

private:
    HWND m_window = nullptr;
    ITaskbarList3 *m_taskbar = nullptr;
    HICON m_icon = nullptr;
    std::wstring m_baseTitle;
    std::int32_t m_count = 0;
};
