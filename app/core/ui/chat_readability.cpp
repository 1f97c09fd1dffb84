#include "core/ui/chat_readability.h"

#include <algorithm>
#include <cmath>

namespace {

QColor composite(const QColor &color, const QColor &base)
{
    const double a = color.alphaF();
    auto mix = [a](double top, double bottom) { return top * a + bottom * (1.0 - a); };
    return QColor::fromRgbF(float(mix(color.redF(), base.redF())), float(mix(color.greenF(), base.greenF())),
                            float(mix(color.blueF(), base.blueF())), 1.0f);
}

double channel(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &color)
{
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

} // namespace

double ChatReadability::contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ChatReadability::surface(const QColor &color, const QColor &base)
{
    QColor opaqueBase = base;
    opaqueBase.setAlphaF(1.0f);
    return composite(color, opaqueBase);
}

QColor ChatReadability::foreground(const QColor &surface, const QColor &color)
{
    QColor opaqueSurface = surface;
    opaqueSurface.setAlphaF(1.0f);
    const QColor blended = composite(color, opaqueSurface);
    if (contrast(opaqueSurface, blended) >= 4.5)
        return blended;
    return contrast(opaqueSurface, Qt::black) >= contrast(opaqueSurface, Qt::white) ? QColor(Qt::black) : QColor(Qt::white);
}
