#pragma once

#include "core/json/json_codec.h"

#include <QColor>
#include <QString>

// The twelve colours every screen takes from the theme in force.
struct OskelThemeColors
{
    QColor background;
    QColor backgroundAlt;
    QColor surface;
    QColor surfaceAlt;
    QColor accent;
    QColor accent2;
    QColor header;
    QColor border;
    QColor text;
    QColor textSoft;
    QColor buttonText;
    QColor danger;

    // Each role channel by channel: a × (1 − t) + b × t, clamped to 0..1.
    OskelThemeColors lerp(const OskelThemeColors &other, double t) const;
    bool operator==(const OskelThemeColors &) const = default;
};

// One named palette of the twelve colour roles.
class OskelThemePalette
{
public:
    QString id;
    QString name;
    QString description;
    OskelThemeColors palette;

    // The default selection and the fallback for an unknown id.
    static OskelThemePalette obsidianRose();

    // Lenient: missing or unreadable colours take their fallbacks; a text
    // field holding another type fails with FormatError.
    static OskelThemePalette fromJson(const Json &object);
    Json toJson() const;
    OskelThemeColors colors() const { return palette; }

    // The colour text forms: "#RRGGBB" or "#AARRGGBB" (also without "#") read,
    // "#RRGGBB" written.
    static QColor readColor(const Json &value, const QColor &fallback);
    static QString writeColor(const QColor &color);
};

// A colour with its opacity replaced by `opacity` (its red, green and blue kept).
QColor withOpacity(const QColor &color, double opacity);
