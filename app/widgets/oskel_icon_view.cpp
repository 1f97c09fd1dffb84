/*
 * Keeps an icon name and colour and passes them to OskelIcons::paint on each repaint, in a fixed
 * square that lets mouse events through to what lies beneath.
 */
#include "widgets/oskel_icon_view.h"

#include "widgets/oskel_icons.h"

#include <QPainter>

OskelIconView::OskelIconView(QString name, QColor color, int side, QWidget *parent)
    : QWidget(parent), m_name(std::move(name)), m_color(color)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(side, side);
}

void OskelIconView::setIcon(QString name, QColor color)
{
    m_name = std::move(name);
    m_color = color;
    update();
}

void OskelIconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    OskelIcons::paint(painter, m_name, QRectF(rect()), m_color);
}
