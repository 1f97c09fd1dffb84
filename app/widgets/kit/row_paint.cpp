/*
 * Paints parts shared by list rows straight onto the caller's painter, whose pen and brush are not
 * restored.
 */
#include "widgets/kit/row_paint.h"

#include "core/ui/oskel_theme_palette.h"
#include "widgets/oskel_icons.h"

#include <QPainter>

namespace RowPaint {

void optionsButton(QPainter &painter, const QRect &area, bool hovered, const QColor &text, const QColor &icon)
{
    if (hovered) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(text, 0.08));
        painter.drawRoundedRect(QRectF(area), 6, 6);
    }
    // The 20-wide icon starts 6 in, so it is centred when the area is 32 by 32.
    OskelIcons::paint(painter, QStringLiteral("more_vert"), QRectF(area.topLeft() + QPointF(6, 6), QSizeF(20, 20)), icon);
}

void focusRing(QPainter &painter, const QRect &row, double radius, const QColor &accent)
{
    painter.setPen(QPen(accent, 2));
    painter.setBrush(Qt::NoBrush);
    // Half of the 2-wide pen falls outside its path, so the inset of 1 keeps the stroke within the
    // row.
    painter.drawRoundedRect(QRectF(row).adjusted(1, 1, -1, -1), radius, radius);
}

} // namespace RowPaint
