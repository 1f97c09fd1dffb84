#pragma once

#include <QColor>
#include <QString>

class QWidget;

// The colours of the lock and home screens.
struct LockPalette
{
    QColor background;
    QColor surface;
    QColor surfaceAlt;
    QColor accent;
    QColor text;
    QColor textSoft;
    QColor border;
    QColor danger;
    QColor buttonText;

    static LockPalette of(const QWidget *widget);
    static QString css(const QColor &color);
};
