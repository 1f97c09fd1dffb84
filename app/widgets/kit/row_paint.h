#pragma once

#include <QColor>
#include <QRect>

class QPainter;

// What list rows paint alike.
namespace RowPaint {

// The row's options button ("more_vert"), raised under the pointer as a
// flat tool button is.
void optionsButton(QPainter &painter, const QRect &area, bool hovered, const QColor &text, const QColor &icon);
// The keyboard focus ring just inside the row.
void focusRing(QPainter &painter, const QRect &row, double radius, const QColor &accent);

} // namespace RowPaint
