/*
 * Draws a checkable button of fixed size as a track with a knob, reading the checked and enabled
 * states at each paint.
 */
#include "widgets/oskel_switch.h"

#include "widgets/settings_sections.h"

#include <QPainter>

OskelSwitch::OskelSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setFixedSize(44, 26);
    setCursor(Qt::PointingHandCursor);
}

void OskelSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const OskelThemeColors colors = settingsTheme(this);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(isChecked() ? colors.accent : colors.border, 1));
    painter.setBrush(isChecked() ? colors.accent : colors.surfaceAlt);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The track is 42 x 24, so the knob is 18 px wide with a 3 px gap: its left edge is at 4 when
    // off and at 43 - 3 - 18 = 22 when on.
    const qreal d = track.height() - 6;
    const qreal x = isChecked() ? track.right() - 3 - d : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? colors.buttonText : colors.textSoft);
    painter.drawEllipse(QRectF(x, track.top() + 3, d, d));
}
