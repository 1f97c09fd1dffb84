/*
 * Draws line icons from code: a chain of name comparisons picks the strokes, whose points are
 * fractions of a square fitted into the target area. Since stroke width, radii and points all
 * follow that square, one description serves any size. paint works on the caller's painter and
 * puts its state back; icon runs the same code on an offscreen pixmap. A new icon needs one more
 * branch ahead of the final else.
 */
#include "widgets/oskel_icons.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <array>
#include <cmath>

namespace OskelIcons {

// Sets up the pen and the coordinate mapping, then runs a single branch. Branches may change pen
// and brush freely, because the save here and the restore at the end frame them; for that reason
// no branch may return early.
void paint(QPainter &painter, const QString &name, const QRectF &area, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The largest centred square that fits, so icons are not stretched: an area 40 wide and 24
    // high gives s = 24 and a square running from x = 8 to x = 32 within it.
    const qreal s = std::min(area.width(), area.height());
    const QRectF r(area.center().x() - s / 2, area.center().y() - s / 2, s, s);
    // The stroke is 9 % of the side but not thinner than 1.4, a floor that applies below a side of
    // about 15.6: a side of 24 gives 2.16, a side of 12 gives 1.4 instead of 1.08.
    QPen pen(color, std::max<qreal>(1.4, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Maps fractions to the square, with y growing downwards: for a 24 px square at the origin,
    // at(0.5, 0.25) is (12, 6).
    auto at = [&r](qreal x, qreal y) { return QPointF(r.left() + x * r.width(), r.top() + y * r.height()); };
    if (name == QStringLiteral("chevron_right")) {
        painter.drawPolyline(QPolygonF({at(0.4, 0.25), at(0.65, 0.5), at(0.4, 0.75)}));
    } else if (name == QStringLiteral("arrow_back")) {
        painter.drawLine(at(0.22, 0.5), at(0.8, 0.5));
        painter.drawPolyline(QPolygonF({at(0.48, 0.22), at(0.2, 0.5), at(0.48, 0.78)}));
    } else if (name == QStringLiteral("close")) {
        painter.drawLine(at(0.28, 0.28), at(0.72, 0.72));
        painter.drawLine(at(0.72, 0.28), at(0.28, 0.72));
    } else if (name == QStringLiteral("lock")) {
        painter.drawRoundedRect(QRectF(at(0.22, 0.45), at(0.78, 0.86)), s * 0.08, s * 0.08);
        QPainterPath shackle;
        shackle.moveTo(at(0.34, 0.45));
        shackle.lineTo(at(0.34, 0.32));
        // Qt counts angles counter-clockwise from three o'clock, so going -180 from 180 runs from
        // the left end over the top to the right end. The arc starts at y = 0.3, the middle of its
        // box, and arcTo joins it to the leg ending at 0.32 with a short line.
        shackle.arcTo(QRectF(at(0.34, 0.14), at(0.66, 0.46)), 180, -180);
        shackle.lineTo(at(0.66, 0.45));
        painter.drawPath(shackle);
    } else if (name == QStringLiteral("palette")) {
        painter.drawEllipse(QRectF(at(0.16, 0.16), at(0.84, 0.84)));
        // Set only after the outer circle is drawn, so the circle stays an outline while the three
        // dots are filled.
        painter.setBrush(color);
        for (auto p : {at(0.36, 0.38), at(0.56, 0.32), at(0.66, 0.52)})
            painter.drawEllipse(p, s * 0.05, s * 0.05);
    } else if (name == QStringLiteral("bell")) {
        QPainterPath bell;
        bell.moveTo(at(0.24, 0.7));
        bell.lineTo(at(0.3, 0.62));
        bell.lineTo(at(0.3, 0.44));
        // The same half turn over the top as in the lock: it enters at (0.3, 0.41) and leaves at
        // (0.7, 0.41), from where the outline goes down to the rim.
        bell.arcTo(QRectF(at(0.3, 0.2), at(0.7, 0.62)), 180, -180);
        bell.lineTo(at(0.7, 0.62));
        bell.lineTo(at(0.76, 0.7));
        bell.closeSubpath();
        painter.drawPath(bell);
        painter.drawLine(at(0.44, 0.8), at(0.56, 0.8));
    } else if (name == QStringLiteral("shield")) {
        QPainterPath shield;
        shield.moveTo(at(0.5, 0.14));
        shield.lineTo(at(0.8, 0.26));
        shield.cubicTo(at(0.8, 0.6), at(0.66, 0.78), at(0.5, 0.86));
        shield.cubicTo(at(0.34, 0.78), at(0.2, 0.6), at(0.2, 0.26));
        shield.closeSubpath();
        painter.drawPath(shield);
    } else if (name == QStringLiteral("info")) {
        painter.drawEllipse(QRectF(at(0.16, 0.16), at(0.84, 0.84)));
        painter.drawLine(at(0.5, 0.46), at(0.5, 0.68));
        // With a round cap a single point shows as a dot as wide as the stroke.
        painter.drawPoint(at(0.5, 0.34));
    } else if (name == QStringLiteral("search")) {
        painter.drawEllipse(QRectF(at(0.18, 0.18), at(0.62, 0.62)));
        painter.drawLine(at(0.56, 0.56), at(0.82, 0.82));
    } else if (name == QStringLiteral("edit")) {
        // A pen, point down to the left.
        QPainterPath pen;
        // This path hides the QPen of the same name. The painter holds its own copy of that pen,
        // so the strokes are unaffected.
        pen.moveTo(at(0.2, 0.8));
        pen.lineTo(at(0.24, 0.64));
        pen.lineTo(at(0.64, 0.24));
        pen.lineTo(at(0.76, 0.36));
        pen.lineTo(at(0.36, 0.76));
        pen.closeSubpath();
        painter.drawPath(pen);
        painter.drawLine(at(0.56, 0.32), at(0.68, 0.44));
    } else if (name == QStringLiteral("star")) {
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            // Ten corners, 36 degrees apart from straight up, alternate between the outer radius
            // 0.36 and the inner 0.16: i = 0 is the top tip at (0.5, 0.17), i = 5 the inner corner
            // at (0.5, 0.69). The centre lies at 0.53 rather than 0.5 because the lower tips reach
            // only to about 0.82, which balances the star in its square.
            const qreal radius = (i % 2 ? 0.16 : 0.36);
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            star << at(0.5 + radius * std::cos(angle), 0.53 + radius * std::sin(angle));
        }
        painter.drawPolygon(star);
    } else if (name == QStringLiteral("person")) {
        painter.drawEllipse(QRectF(at(0.36, 0.16), at(0.64, 0.44)));
        QPainterPath body;
        body.moveTo(at(0.2, 0.84));
        body.cubicTo(at(0.22, 0.56), at(0.78, 0.56), at(0.8, 0.84));
        painter.drawPath(body);
    } else if (name == QStringLiteral("inbox")) {
        painter.drawRoundedRect(QRectF(at(0.18, 0.22), at(0.82, 0.8)), s * 0.06, s * 0.06);
        painter.drawPolyline(QPolygonF({at(0.18, 0.56), at(0.38, 0.56), at(0.42, 0.64), at(0.58, 0.64), at(0.62, 0.56), at(0.82, 0.56)}));
    } else if (name == QStringLiteral("check")) {
        painter.drawPolyline(QPolygonF({at(0.24, 0.52), at(0.42, 0.7), at(0.76, 0.32)}));
    } else if (name == QStringLiteral("timer")) {
        painter.drawEllipse(QRectF(at(0.2, 0.24), at(0.8, 0.84)));
        painter.drawLine(at(0.5, 0.54), at(0.5, 0.38));
        painter.drawLine(at(0.42, 0.14), at(0.58, 0.14));
    } else if (name == QStringLiteral("eye")) {
        QPainterPath eye;
        eye.moveTo(at(0.14, 0.5));
        eye.quadTo(at(0.5, 0.14), at(0.86, 0.5));
        eye.quadTo(at(0.5, 0.86), at(0.14, 0.5));
        painter.drawPath(eye);
        painter.drawEllipse(at(0.5, 0.5), s * 0.1, s * 0.1);
    } else if (name == QStringLiteral("chat") || name == QStringLiteral("forum")) {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(at(0.16, 0.2), at(0.84, 0.7)), s * 0.12, s * 0.12);
        painter.drawPath(bubble);
        painter.drawPolyline(QPolygonF({at(0.3, 0.7), at(0.26, 0.86), at(0.46, 0.7)}));
        if (name == QStringLiteral("forum"))
            painter.drawLine(at(0.34, 0.45), at(0.66, 0.45));
    } else if (name == QStringLiteral("add_comment")) {
        painter.drawRoundedRect(QRectF(at(0.16, 0.2), at(0.84, 0.7)), s * 0.12, s * 0.12);
        painter.drawLine(at(0.5, 0.32), at(0.5, 0.58));
        painter.drawLine(at(0.37, 0.45), at(0.63, 0.45));
    } else if (name == QStringLiteral("people") || name == QStringLiteral("group")) {
        painter.drawEllipse(at(0.38, 0.36), s * 0.12, s * 0.12);
        // drawArc takes sixteenths of a degree, so 180 * 16 is the upper half of the ellipse. The
        // smaller figure's arc stops at 140 degrees and so leaves its left end open, next to the
        // larger figure.
        painter.drawArc(QRectF(at(0.16, 0.54), at(0.6, 0.98)), 0, 180 * 16);
        painter.drawEllipse(at(0.67, 0.4), s * 0.09, s * 0.09);
        painter.drawArc(QRectF(at(0.52, 0.58), at(0.86, 0.92)), 0, 140 * 16);
    } else if (name == QStringLiteral("add")) {
        painter.drawLine(at(0.5, 0.2), at(0.5, 0.8));
        painter.drawLine(at(0.2, 0.5), at(0.8, 0.5));
    } else if (name == QStringLiteral("link")) {
        painter.drawRoundedRect(QRectF(at(0.12, 0.36), at(0.52, 0.64)), s * 0.14, s * 0.14);
        painter.drawRoundedRect(QRectF(at(0.48, 0.36), at(0.88, 0.64)), s * 0.14, s * 0.14);
    } else if (name == QStringLiteral("tune")) {
        for (qreal y : {0.28, 0.5, 0.72})
            painter.drawLine(at(0.16, y), at(0.84, y));
        painter.setBrush(color);
        painter.drawEllipse(at(0.34, 0.28), s * 0.06, s * 0.06);
        painter.drawEllipse(at(0.64, 0.5), s * 0.06, s * 0.06);
        painter.drawEllipse(at(0.44, 0.72), s * 0.06, s * 0.06);
    } else if (name == QStringLiteral("archive")) {
        painter.drawRect(QRectF(at(0.16, 0.22), at(0.84, 0.38)));
        painter.drawRect(QRectF(at(0.22, 0.38), at(0.78, 0.8)));
        painter.drawLine(at(0.42, 0.52), at(0.58, 0.52));
    } else if (name == QStringLiteral("pin")) {
        painter.drawLine(at(0.5, 0.62), at(0.5, 0.88));
        painter.drawPolygon(QPolygonF({at(0.34, 0.16), at(0.66, 0.16), at(0.62, 0.4), at(0.74, 0.62), at(0.26, 0.62),
                                       at(0.38, 0.4)}));
    } else if (name == QStringLiteral("more_vert")) {
        // Without a pen the dots keep their radius of 7 % of the side. A stroke would add half its
        // width all round: for a side of 24, 2.76 instead of 1.68.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        for (qreal y : {0.24, 0.5, 0.76})
            painter.drawEllipse(at(0.5, y), s * 0.07, s * 0.07);
    } else if (name == QStringLiteral("add_photo")) {
        painter.drawRoundedRect(QRectF(at(0.14, 0.3), at(0.78, 0.8)), s * 0.08, s * 0.08);
        painter.drawEllipse(at(0.46, 0.56), s * 0.12, s * 0.12);
        painter.drawLine(at(0.78, 0.1), at(0.78, 0.3));
        painter.drawLine(at(0.68, 0.2), at(0.88, 0.2));
    } else if (name == QStringLiteral("schedule")) {
        painter.drawEllipse(QRectF(at(0.16, 0.16), at(0.84, 0.84)));
        painter.drawPolyline(QPolygonF({at(0.5, 0.3), at(0.5, 0.5), at(0.64, 0.6)}));
    } else if (name == QStringLiteral("undo") || name == QStringLiteral("reply")) {
        QPainterPath path;
        path.moveTo(at(0.24, 0.42));
        // Both names share the start and the arrowhead and differ in the tail: `undo` rises before
        // it turns down, `reply` leaves the arrowhead level.
        if (name == QStringLiteral("undo"))
            path.cubicTo(at(0.5, 0.22), at(0.84, 0.34), at(0.8, 0.74));
        else
            path.cubicTo(at(0.56, 0.42), at(0.8, 0.5), at(0.82, 0.78));
        painter.drawPath(path);
        painter.drawPolyline(QPolygonF({at(0.42, 0.22), at(0.22, 0.42), at(0.42, 0.62)}));
    } else if (name == QStringLiteral("sync") || name == QStringLiteral("refresh")) {
        // The arcs cover 40 to 190 and 220 to 370 degrees, leaving two gaps of 30. The arrowheads'
        // corners at (0.74, 0.3) and (0.26, 0.7) lie at the arcs' starts, 40 and 220 degrees; the
        // second head is the first one turned by half a turn, so changes to one need the same in
        // the other.
        painter.drawArc(QRectF(at(0.2, 0.2), at(0.8, 0.8)), 40 * 16, 150 * 16);
        painter.drawArc(QRectF(at(0.2, 0.2), at(0.8, 0.8)), 220 * 16, 150 * 16);
        painter.drawPolyline(QPolygonF({at(0.66, 0.12), at(0.74, 0.3), at(0.56, 0.34)}));
        painter.drawPolyline(QPolygonF({at(0.34, 0.88), at(0.26, 0.7), at(0.44, 0.66)}));
    } else if (name == QStringLiteral("cloud_done") || name == QStringLiteral("cloud_off")) {
        QPainterPath cloud;
        cloud.moveTo(at(0.26, 0.74));
        cloud.cubicTo(at(0.06, 0.74), at(0.08, 0.46), at(0.28, 0.48));
        cloud.cubicTo(at(0.3, 0.22), at(0.66, 0.2), at(0.7, 0.42));
        cloud.cubicTo(at(0.94, 0.42), at(0.94, 0.74), at(0.74, 0.74));
        // Draws the flat base, from x = 0.74 back to 0.26.
        cloud.closeSubpath();
        painter.drawPath(cloud);
        // The plain else stands for `cloud_off`; a third name added to the condition above would
        // get the slash as well.
        if (name == QStringLiteral("cloud_done"))
            painter.drawPolyline(QPolygonF({at(0.38, 0.58), at(0.47, 0.66), at(0.62, 0.5)}));
        else
            painter.drawLine(at(0.16, 0.16), at(0.84, 0.86));
    } else if (name == QStringLiteral("keyboard")) {
        painter.drawRoundedRect(QRectF(at(0.12, 0.26), at(0.88, 0.74)), s * 0.07, s * 0.07);
        for (qreal x : {0.28, 0.42, 0.58, 0.72}) {
            painter.drawPoint(at(x, 0.41));
            painter.drawPoint(at(x, 0.52));
        }
        painter.drawLine(at(0.34, 0.62), at(0.66, 0.62));
    } else if (name == QStringLiteral("mail_unread")) {
        painter.drawRoundedRect(QRectF(at(0.12, 0.28), at(0.78, 0.78)), s * 0.06, s * 0.06);
        painter.drawPolyline(QPolygonF({at(0.12, 0.32), at(0.45, 0.56), at(0.6, 0.45)}));
        painter.setBrush(color);
        painter.drawEllipse(at(0.8, 0.26), s * 0.1, s * 0.1);
    } else if (name == QStringLiteral("qr_scanner")) {
        // Each entry is a corner followed by the directions in which its legs run inwards. {0.86,
        // 0.14, -1, 1} gives a bracket from (0.86, 0.32) over the corner to (0.68, 0.14).
        for (const auto &[x, y, dx, dy] : {std::array<qreal, 4>{0.14, 0.14, 1, 1}, {0.86, 0.14, -1, 1}, {0.14, 0.86, 1, -1},
                                           {0.86, 0.86, -1, -1}})
            painter.drawPolyline(QPolygonF({at(x, y + 0.18 * dy), at(x, y), at(x + 0.18 * dx, y)}));
        painter.drawLine(at(0.24, 0.5), at(0.76, 0.5));
    } else if (name == QStringLiteral("lock_open")) {
        painter.drawRoundedRect(QRectF(at(0.22, 0.45), at(0.78, 0.86)), s * 0.08, s * 0.08);
        QPainterPath shackle;
        // Swung open: the right leg stays in the body, the left one lifted out.
        shackle.moveTo(at(0.66, 0.45));
        // This leg rises from the body's top edge; the arc then turns over to x = 0.98, beyond the
        // body's side, where the free end stops at y = 0.3, above the body's top at 0.45.
        shackle.lineTo(at(0.66, 0.24));
        shackle.arcTo(QRectF(at(0.66, 0.06), at(0.98, 0.38)), 180, -180);
        shackle.lineTo(at(0.98, 0.3));
        painter.drawPath(shackle);
    } else if (name == QStringLiteral("call")) {
        // A handset, earpiece at the top left, mouthpiece at the bottom right.
        QPainterPath handset;
        // The outline ends where it starts, at (0.22, 0.16), so it needs no closeSubpath.
        handset.moveTo(at(0.22, 0.16));
        handset.lineTo(at(0.36, 0.16));
        handset.lineTo(at(0.44, 0.34));
        handset.lineTo(at(0.36, 0.42));
        handset.cubicTo(at(0.42, 0.54), at(0.46, 0.58), at(0.58, 0.64));
        handset.lineTo(at(0.66, 0.56));
        handset.lineTo(at(0.84, 0.64));
        handset.lineTo(at(0.84, 0.78));
        handset.cubicTo(at(0.84, 0.82), at(0.8, 0.86), at(0.76, 0.86));
        handset.cubicTo(at(0.44, 0.84), at(0.16, 0.56), at(0.14, 0.24));
        handset.cubicTo(at(0.14, 0.2), at(0.18, 0.16), at(0.22, 0.16));
        painter.drawPath(handset);
    } else {
        // The pen is still active, so the dot comes out larger than its radius by half the stroke.
        // An empty name ends here too.
        painter.setBrush(color);
        painter.drawEllipse(r.center(), s * 0.12, s * 0.12);
    }
    painter.restore();
}

} // namespace OskelIcons

// Defined by its qualified name, so it must match the header's declaration, and paint below still
// resolves to the one in OskelIcons. The colour is fixed in the pixels: another colour needs
// another QIcon.
QIcon OskelIcons::icon(const QString &name, const QColor &color)
{
    QPixmap pixmap(48, 48);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 36 px square makes the stroke 3.24 px wide, and the inset leaves room for strokes near
    // its edge.
    paint(painter, name, QRectF(6, 6, 36, 36), color);
    return QIcon(pixmap);
}
