#include "win32_window.h"

#include "window_metrics.h"

namespace {

constexpr int kIconId = 101;
int g_liveWindows = 0;
bool g_classRegistered = false;

void EnableNonClientScaling(HWND window)
{
    HMODULE user = LoadLibraryW(L"User32.dll");
    if (!user)
        return;
    using Enable = BOOL(WINAPI *)(HWND);
    auto enable = reinterpret_cast<Enable>(reinterpret_cast<void *>(GetProcAddress(user, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    FreeLibrary(user);
}

} // namespace

Win32Window::Win32Window()
{
    ++g_liveWindows;
}

Win32Window::~Win32Window()
{
    --g_liveWindows;
    Destroy();
}

bool Win32Window::IsClassRegistered()
{
    return g_classRegistered;
}

bool Win32Window::Create(const std::wstring &title, const Point &origin, const Size &size)
{
    Destroy();
    if (!g_classRegistered) {
        WNDCLASSW windowClass = {};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconId));
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = ClassName();
        windowClass.lpfnWndProc = WindowProc;
        RegisterClassW(&windowClass);
        g_classRegistered = true;
    }
    const UINT dpi = WindowMetrics::DpiNearestTo({origin.x, origin.y});
    const auto placement = WindowMetrics::ScaleToDpi({origin.x, origin.y, size.width, size.height}, dpi);
    HWND window = CreateWindowExW(0, ClassName(), title.c_str(), WS_OVERLAPPEDWINDOW, placement.x, placement.y,
                                  placement.width, placement.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    const struct
    {
        int width;
        int height;
        WPARAM kind;
    } icons[] = {{GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), ICON_BIG},
                 {GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), ICON_SMALL}};
    for (const auto &icon : icons) {
        HANDLE loaded = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconId), IMAGE_ICON, icon.width,
                                   icon.height, LR_DEFAULTCOLOR);
        if (loaded)
            SendMessageW(window, WM_SETICON, icon.kind, reinterpret_cast<LPARAM>(loaded));
    }
    WindowMetrics::ApplyTitleBarTheme(window);
    return OnCreate();
}

void Win32Window::Show()
{
    ShowWindow(m_window, SW_SHOWNORMAL);
}

void Win32Window::Destroy()
{
    OnDestroy();
    if (m_window) {
        DestroyWindow(m_window);
        m_window = nullptr;
    }
    if (g_liveWindows == 0 && g_classRegistered) {
        UnregisterClassW(ClassName(), nullptr);
        g_classRegistered = false;
    }
}

void Win32Window::SetChildContent(HWND content)
{
    m_child = content;
    SetParent(content, m_window);
    const RECT frame = GetClientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(content);
}

RECT Win32Window::GetClientArea() const
{
    RECT frame = {};
    GetClientRect(m_window, &frame);
    return frame;
}

LRESULT CALLBACK Win32Window::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        auto *self = static_cast<Win32Window *>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        EnableNonClientScaling(window);
        self->m_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto *self = reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        m_window = nullptr;
        Destroy();
        if (m_quitOnClose)
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (m_child) {
            const RECT frame = GetClientArea();
            MoveWindow(m_child, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (m_child)
            SetFocus(m_child);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        WindowMetrics::ApplyTitleBarTheme(window);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, message, wparam, lparam);
}
