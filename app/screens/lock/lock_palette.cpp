/*
 * Copies the theme colours in force for a widget into a plain value and turns single colours into
 * CSS text. The copy does not follow later theme changes; call of() again to pick them up.
 */
#include "screens/lock/lock_palette.h"

#include "widgets/kit/oskel_theme_scope.h"

LockPalette LockPalette::of(const QWidget *widget)
{
    // The theme in force for the view (the default palette outside a frame).
    const OskelThemeColors colors = OskelThemeScope::colorsFor(widget);
    LockPalette palette;
    palette.background = colors.background;
    palette.surface = colors.surface;
    palette.surfaceAlt = colors.surfaceAlt;
    palette.accent = colors.accent;
    palette.text = colors.text;
    palette.textSoft = colors.textSoft;
    palette.border = colors.border;
    palette.danger = colors.danger;
    palette.buttonText = colors.buttonText;
    return palette;
}

// The "#rrggbb" form carries no alpha, so it serves opaque colours only. Red at alpha 128 becomes
// rgba(255,0,0,a) with a about 0.5.
QString LockPalette::css(const QColor &color)
{
    return color.alpha() == 255 ? color.name(QColor::HexRgb)
                                : QStringLiteral("rgba(%1,%2,%3,%4)")
                                      .arg(color.red())
                                      .arg(color.green())
                                      .arg(color.blue())
                                      .arg(color.alphaF());
}
