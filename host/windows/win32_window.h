#pragma once

#include <windows.h>

#include <string>

// Base of a top-level window: a registered window class shared by all
// instances (unregistered with the last one), DPI-scaled creation, and the
// messages every top-level window handles.
class Win32Window
{
public:
    struct Point
    {
        int x;
        int y;
    };
    struct Size
    {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Origin and size in logical pixels (96 DPI); the window stays hidden.
    bool Create(const std::wstring &title, const Point &origin, const Size &size);
    void Show();
    void Destroy();
    void SetChildContent(HWND content);
    void SetQuitOnClose(bool quitOnClose) { m_quitOnClose = quitOnClose; }
    HWND GetHandle() const { return m_window; }
    RECT GetClientArea() const;

    static const wchar_t *ClassName() { return L"THE_OSKEL_HOST_WINDOW"; }
    static bool IsClassRegistered();

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnCreate() { return true; }
    virtual void OnDestroy() { }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    bool m_quitOnClose = false;
    HWND m_window = nullptr;
    HWND m_child = nullptr;
};
