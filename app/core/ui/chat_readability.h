#pragma once

#include <QColor>

// Colours that keep message text readable, whatever the theme.
namespace ChatReadability {

// `color` composited over `base` made fully opaque.
QColor surface(const QColor &color, const QColor &base);

// `color` composited over `surface` when that has a contrast ratio of at
// least 4.5 with the surface; else black or white, whichever contrasts more
// (black on a tie).
QColor foreground(const QColor &surface, const QColor &color);

} // namespace ChatReadability
