#include "taskbar_badge.h"

#include "common/unread_badge_rules.h"

#include <cstring>

TaskbarBadge::~TaskbarBadge()
{
    Detach();
}

void TaskbarBadge::Attach(HWND window, ITaskbarList3 *taskbar, std::wstring baseTitle)
{
    m_window = window;
    m_taskbar = taskbar;
    m_baseTitle = std::move(baseTitle);
    SetUnreadCount(m_count);
}

void TaskbarBadge::Detach()
{
    m_window = nullptr;
    ClearBadgeIcon();
    if (m_taskbar) {
        m_taskbar->Release();
        m_taskbar = nullptr;
    }
}

std::wstring TaskbarBadge::UnreadBadgeText(std::int32_t count)
{
    const std::string text = UnreadBadgeRules::text(count);
    return std::wstring(text.begin(), text.end());
}

void TaskbarBadge::SetUnreadCount(std::int32_t count)
{
    m_count = count;
    if (!m_taskbar || !m_window)
        return;
    ClearBadgeIcon();
    UpdateWindowTitle();
    if (count <= 0) {
        m_taskbar->SetOverlayIcon(m_window, nullptr, L"No unread messages");
        return;
    }
    m_icon = CreateBadgeIcon(count);
    if (!m_icon)
        return;
    m_taskbar->SetOverlayIcon(m_window, m_icon, UnreadBadgeText(count).c_str());
}

void TaskbarBadge::UpdateWindowTitle()
{
    if (!m_window)
        return;
    std::wstring title = m_baseTitle;
    if (m_count >= 1)
        title += L" (" + UnreadBadgeText(m_count) + L")";
    SetWindowTextW(m_window, title.c_str());
}

void TaskbarBadge::ClearBadgeIcon()
{
    if (m_taskbar && m_window)
        m_taskbar->SetOverlayIcon(m_window, nullptr, L"");
    if (m_icon) {
        DestroyIcon(m_icon);
        m_icon = nullptr;
    }
}

HICON TaskbarBadge::CreateBadgeIcon(std::int32_t count)
{
    using namespace UnreadBadgeRules;
    HDC screen = GetDC(nullptr);
    if (!screen)
        return nullptr;
    HDC memory = CreateCompatibleDC(screen);
    if (!memory) {
        ReleaseDC(nullptr, screen);
        return nullptr;
    }
    BITMAPV5HEADER header;
    std::memset(&header, 0, sizeof header);
    header.bV5Size = sizeof header;
    header.bV5Width = kIconSize;
    header.bV5Height = -kIconSize;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void *bits = nullptr;
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO *>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!colour || !bits) {
        if (colour)
            DeleteObject(colour);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        return nullptr;
    }
    std::memset(bits, 0, kIconSize * kIconSize * 4);

    HGDIOBJ oldBitmap = SelectObject(memory, colour);
    HBRUSH brush = CreateSolidBrush(RGB(kDiscRed, kDiscGreen, kDiscBlue));
    HGDIOBJ oldBrush = SelectObject(memory, brush);
    HGDIOBJ oldPen = SelectObject(memory, GetStockObject(NULL_PEN));
    Ellipse(memory, kDiscLeft, kDiscTop, kDiscRight, kDiscBottom);

    HFONT font = CreateFontW(-fontPixelHeight(count), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             L"Segoe UI");
    HGDIOBJ oldFont = SelectObject(memory, font);
    SetBkMode(memory, TRANSPARENT);
    SetTextColor(memory, RGB(255, 255, 255));
    std::wstring text = UnreadBadgeText(count);
    RECT box = {0, 0, kIconSize, kIconSize};
    DrawTextW(memory, text.data(), int(text.size()), &box, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    GdiFlush();

    // Opaque wherever anything was drawn; the corners stay transparent.
    auto *pixels = static_cast<std::uint32_t *>(bits);
    for (int i = 0; i < kIconSize * kIconSize; ++i) {
        if (pixels[i] & 0x00FFFFFFu)
            pixels[i] |= 0xFF000000u;
    }

    HBITMAP mask = CreateBitmap(kIconSize, kIconSize, 1, 1, nullptr);
    ICONINFO info;
    std::memset(&info, 0, sizeof info);
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour;
    HICON icon = CreateIconIndirect(&info);

    SelectObject(memory, oldFont);
    SelectObject(memory, oldPen);
    SelectObject(memory, oldBrush);
    SelectObject(memory, oldBitmap);
    DeleteObject(font);
    DeleteObject(brush);
    if (mask)
        DeleteObject(mask);
    DeleteObject(colour);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return icon;
}
