/*
 * Lays items out from left to right and starts a new line where the next one does not fit. arrange
 * holds the line breaking for both uses: with apply set it places the items, otherwise it just
 * returns the height they need.
 */
#include "widgets/flow_layout.h"

#include <QWidget>

FlowLayout::FlowLayout(QWidget *parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), m_horizontal(horizontalSpacing), m_vertical(verticalSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; takeAt returns null once the list is empty, which ends the loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    // The widest and the tallest item set the minimum, since every item may end up on a line of
    // its own.
    for (const QLayoutItem *item : m_items) {
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.y();
    qsizetype lineStart = 0;
    int lineWidth = 0;
    int lineHeight = 0;
    QList<QLayoutItem *> shown;
    for (QLayoutItem *item : m_items) {
        if (!item->isEmpty())
            shown.append(item);
    }
    // Places the items [lineStart, end) on the line at y, centred on its height.
    const auto placeLine = [&](qsizetype end) {
        if (!apply)
            return;
        int x = area.x();
        for (qsizetype i = lineStart; i < end; ++i) {
            const QSize hint = shown[i]->sizeHint();
            shown[i]->setGeometry(QRect(QPoint(x, y + (lineHeight - hint.height()) / 2), hint));
            x += hint.width() + m_horizontal;
        }
    };
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QSize hint = shown[i]->sizeHint();
        // With width 100, spacing 8 and three items of 40, the sums are 40, 88 and 136, so the
        // third wraps. An item wider than the area still gets placed, because an empty line never
        // breaks.
        const int needed = lineWidth == 0 ? hint.width() : lineWidth + m_horizontal + hint.width();
        if (lineWidth > 0 && needed > area.width()) {
            placeLine(i);
            y += lineHeight + m_vertical;
            lineStart = i;
            lineWidth = hint.width();
            lineHeight = hint.height();
        } else {
            lineWidth = needed;
            lineHeight = std::max(lineHeight, hint.height());
        }
    }
    placeLine(shown.size());
    const QMargins margins = contentsMargins();
    // y already includes the top margin, so it is added separately only when nothing is shown.
    return (shown.isEmpty() ? 0 : y + lineHeight - rect.y()) + margins.bottom() + (shown.isEmpty() ? margins.top() : 0);
}
