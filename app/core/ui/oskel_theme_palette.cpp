/*
 * Builds, blends and serialises theme palettes. One table links a JSON key, a colour member and a
 * default, and the blending, reading and writing all loop over it, so they cover the same roles.
 * Reading is tolerant of bad colours but strict about the type of text fields.
 */
#include "core/ui/oskel_theme_palette.h"

#include "core/errors.h"

#include <algorithm>

namespace {

QColor rgb(quint32 value)
{
    return QColor::fromRgb(QRgb(0xFF000000u | value));
}

QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    // The clamp matters when t leaves 0..1: going from 0.2 to 0.9 at t = 1.5 gives -0.1 + 1.35 =
    // 1.25, held at 1.
    auto mix = [t](double x, double y) { return std::clamp(x * (1 - t) + y * t, 0.0, 1.0); };
    return QColor::fromRgbF(float(mix(a.redF(), b.redF())), float(mix(a.greenF(), b.greenF())),
                            float(mix(a.blueF(), b.blueF())), float(mix(a.alphaF(), b.alphaF())));
}

QString readText(const Json &object, const char *key, const QString &fallback)
{
    // A missing key, a null and a blank text all take the fallback; another type, such as a
    // number, throws.
    if (!object.is_object() || !object.contains(key) || object.at(key).is_null())
        return fallback;
    const Json &value = object.at(key);
    if (!value.is_string())
        throw FormatError(QStringLiteral("Palette field %1 is not text.").arg(QString::fromLatin1(key)));
    const QString text = JsonCodec::toQString(value).trimmed();
    return text.isEmpty() ? fallback : text;
}

struct Role
{
    const char *key;
    QColor OskelThemeColors::*member;
    quint32 fallback;
};

// A colour added to OskelThemeColors needs a row here too; without one, lerp and fromJson leave it
// an invalid QColor and toJson omits it. The defaults apply per role, so a partial palette is
// filled up colour by colour.
const Role kRoles[] = {
    {"background", &OskelThemeColors::background, 0x0F0014},
    {"backgroundAlt", &OskelThemeColors::backgroundAlt, 0x140019},
    {"surface", &OskelThemeColors::surface, 0x19001F},
    {"surfaceAlt", &OskelThemeColors::surfaceAlt, 0x22002C},
    {"accent", &OskelThemeColors::accent, 0xFF2DAA},
    {"accent2", &OskelThemeColors::accent2, 0xB97BFF},
    {"header", &OskelThemeColors::header, 0xB97BFF},
    {"border", &OskelThemeColors::border, 0x3A0D4B},
    {"text", &OskelThemeColors::text, 0xF8F2FF},
    {"textSoft", &OskelThemeColors::textSoft, 0xDBCFE8},
    {"buttonText", &OskelThemeColors::buttonText, 0x14091D},
    {"danger", &OskelThemeColors::danger, 0xFF4D6D},
};

} // namespace

OskelThemeColors OskelThemeColors::lerp(const OskelThemeColors &other, double t) const
{
    OskelThemeColors out;
    for (const Role &role : kRoles)
        out.*role.member = lerpColor(this->*role.member, other.*role.member, t);
    return out;
}

OskelThemePalette OskelThemePalette::obsidianRose()
{
    OskelThemePalette p;
    p.id = QStringLiteral("obsidian_rose");
    p.name = QStringLiteral("Obsidian Rose");
    p.description = QStringLiteral("Hot pink against a soft black canvas");
    // The values are matched to the members by declaration order, so reordering the struct would
    // silently reassign these colours.
    p.palette = OskelThemeColors{rgb(0x080609), rgb(0x100B12), rgb(0x171019), rgb(0x211623), rgb(0xFF2DAA), rgb(0xFF80C1),
                                 rgb(0xFF93C7), rgb(0x3C2034), rgb(0xFFF1F8), rgb(0xD5B7C9), rgb(0x10060C), rgb(0xFF4D6D)};
    return p;
}

QColor OskelThemePalette::readColor(const Json &value, const QColor &fallback)
{
    if (!value.is_string())
        return fallback;
    QString text = JsonCodec::toQString(value).trimmed();
    if (text.isEmpty())
        return fallback;
    if (text.startsWith(u'#'))
        text.remove(0, 1);
    bool ok = false;
    const quint64 number = text.toULongLong(&ok, 16);
    // A lone "#" is empty by now and takes the fallback, as does text that is not hexadecimal.
    if (!ok || text.isEmpty())
        return fallback;
    // The digit count decides, not the value, so "00FF0000" keeps its alpha of zero. Up to six
    // digits give an opaque colour with missing digits counted as leading zeros: "FF" is blue
    // 0x0000FF.
    if (text.size() > 6)
        return QColor::fromRgba(QRgb(quint32(number)));
    return QColor::fromRgb(QRgb(0xFF000000u | (quint32(number) & 0xFFFFFFu)));
}

QString OskelThemePalette::writeColor(const QColor &color)
{
    // Alpha is masked off, so "#80FF0000" once read is written as "#FF0000". The padding keeps
    // leading zeros: 0x00000A becomes "#00000A".
    return QStringLiteral("#") + QString::number(color.rgba() & 0xFFFFFFu, 16).rightJustified(6, u'0').toUpper();
}

OskelThemePalette OskelThemePalette::fromJson(const Json &object)
{
    OskelThemePalette p;
    p.id = readText(object, "id", QStringLiteral("custom"));
    p.name = readText(object, "name", QStringLiteral("Custom"));
    p.description = readText(object, "description", QStringLiteral("Custom palette"));
    for (const Role &role : kRoles) {
        const QColor fallback = rgb(role.fallback);
        // The object test comes first, so JSON that is no object yields the complete default
        // palette instead of failing on the lookup.
        p.palette.*role.member = object.is_object() && object.contains(role.key) ? readColor(object.at(role.key), fallback)
                                                                                  : fallback;
    }
    return p;
}

Json OskelThemePalette::toJson() const
{
    Json out = Json::object();
    out["id"] = JsonCodec::str(id);
    out["name"] = JsonCodec::str(name);
    out["description"] = JsonCodec::str(description);
    for (const Role &role : kRoles)
        out[role.key] = JsonCodec::str(writeColor(palette.*role.member));
    return out;
}

QColor withOpacity(const QColor &color, double opacity)
{
    QColor out = color;
    // setAlphaF expects 0..1, so an opacity outside it is clamped first.
    out.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return out;
}
