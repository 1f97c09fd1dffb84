#pragma once

#include "models/chat_appearance.h"
#include "models/contact_appearance.h"

#include <QString>
#include <optional>

// What the chat's settings show of its appearance: the wallpaper's
// brightness and blur with their defaults, the tone that plays for the
// chat and how it is named.
namespace ThreadSettings {

inline constexpr double kDefaultBrightness = 0.32;
inline constexpr double kMaxBlur = 12.0;

// The stored brightness (0.32 when none), within 0..1.
double backgroundBrightness(const std::optional<ChatAppearance> &chat);
// The stored blur (0 when none), within 0..12.
double backgroundBlur(const std::optional<ChatAppearance> &chat);

// "32%": the brightness as a whole percentage, halves away from zero.
QString brightnessPercent(double brightness);
// The blur with no decimals.
QString blurText(double blur);
// "Brightness 32% • Blur 0".
QString backgroundEffectsSubtitle(const std::optional<ChatAppearance> &chat);

// The tone that plays for the chat: its own (trimmed) when set, else in a
// direct chat its contact's; none for no sound.
std::optional<QString> resolveToneUri(const std::optional<ChatAppearance> &chat,
                                      const std::optional<ContactAppearance> &contact, bool direct);
bool chatHasTone(const std::optional<ChatAppearance> &chat);
bool contactHasTone(const std::optional<ContactAppearance> &contact, bool direct);

// The last piece of a URI or path, before any query ("" for a blank text).
QString shortUriForm(const QString &uri);
// The chat's tone name (or its URI's last piece), the contact's with
// " (from contact)", or "Default".
QString toneLabel(const std::optional<ChatAppearance> &chat, const std::optional<ContactAppearance> &contact, bool direct);

} // namespace ThreadSettings
