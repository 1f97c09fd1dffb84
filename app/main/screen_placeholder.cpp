/*
 * Lays out a centred page of up to two labels, the screen's class name over the text it was opened
 * with, held mid-height by equal stretches.
 */
#include "main/screen_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

ScreenPlaceholder::ScreenPlaceholder(const QString &screenClass, const QString &argument, QWidget *parent)
    : QWidget(parent)
    , m_argument(argument)
{
    setObjectName(screenClass);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto *title = new QLabel(screenClass);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    // With no argument the second label is left out, so the title alone sits in the middle.
    if (!argument.isEmpty()) {
        auto *detail = new QLabel(argument);
        detail->setAlignment(Qt::AlignCenter);
        detail->setWordWrap(true);
        layout->addWidget(detail);
    }
    layout->addStretch(1);
}
