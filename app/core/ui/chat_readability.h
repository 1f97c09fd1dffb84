#pragma once

#include <QColor>

// Colours that keep message text readable, whatever the theme.
namespace ChatReadability {

// The contrast ratio of two colours, 1 to 21: (L1 + 0.05) / (L2 + 0.05) of
// their relative luminances, the larger over the smaller. Opacity is ignored.
double contrast(const QColor &a, const QColor &b);

// `color` composited over `base` made fully opaque.
QColor surface(const QColor &color, const QColor &base);

// `color` composited over `surface` when that has a contrast ratio of at
// least 4.5 with the surface; else black or white, whichever contrasts more
// (black on a tie).
QColor foreground(const QColor &surface, const QColor &color);

} // namespace ChatReadability
