#include "screens/lock/lock_palette.h"

LockPalette LockPalette::of(const QWidget *widget)
{
    Q_UNUSED(widget);
    LockPalette palette;
    palette.background = QColor(0x12, 0x14, 0x18);
    palette.surface = QColor(0x1b, 0x1e, 0x24);
    palette.surfaceAlt = QColor(0x22, 0x26, 0x2d);
    palette.accent = QColor(0x3d, 0x8b, 0xfd);
    palette.text = QColor(0xe8, 0xea, 0xee);
    palette.textSoft = QColor(0x9a, 0xa1, 0xad);
    palette.border = QColor(0x2f, 0x34, 0x3d);
    palette.danger = QColor(0xff, 0x6b, 0x6b);
    palette.buttonText = Qt::white;
    return palette;
}

QString LockPalette::css(const QColor &color)
{
    return color.alpha() == 255 ? color.name(QColor::HexRgb)
                                : QStringLiteral("rgba(%1,%2,%3,%4)")
                                      .arg(color.red())
                                      .arg(color.green())
                                      .arg(color.blue())
                                      .arg(color.alphaF());
}
