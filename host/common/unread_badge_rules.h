#pragma once

// The unread badge's text and font rules, shared by every OS layer of the
// host program (plain C++: the Windows layer is built without Qt).

#include <cstdint>
#include <string>

namespace UnreadBadgeRules {

// Empty for 0 and below, the digits for 1 to 99, "99+" from 100.
inline std::string text(std::int32_t count)
{
    if (count <= 0)
        return std::string();
    if (count >= 100)
        return "99+";
    return std::to_string(count);
}

// Character height of the badge text in pixels.
inline int fontPixelHeight(std::int32_t count)
{
    return count >= 100 ? 10 : 14;
}

// A 64-bit count keeps its low 32 bits, read as a signed number.
inline std::int32_t narrowCount(std::int64_t value)
{
    return std::int32_t(std::uint32_t(std::uint64_t(value) & 0xFFFFFFFFu));
}

inline constexpr int kIconSize = 32;
// The disc's colour (red, green, blue) and its bounding box (left, top,
// right, bottom; right and bottom exclusive).
inline constexpr std::uint8_t kDiscRed = 220, kDiscGreen = 58, kDiscBlue = 74;
inline constexpr int kDiscLeft = 2, kDiscTop = 2, kDiscRight = 30, kDiscBottom = 30;

} // namespace UnreadBadgeRules
