#pragma once

#include "support/test_support.h"

#include <QAbstractButton>
#include <QTest>
#include <QWidget>

namespace WidgetTest {

// The visible widget called `key` under `root`, or null.
inline QWidget *find(QWidget *root, const QString &key)
{
    for (QWidget *widget : root->findChildren<QWidget *>(key)) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Clicks the widget called `key` (a button through click(), any other view
// with the mouse) and lets the events settle; false when it is not shown.
inline bool tap(QWidget *root, const QString &key)
{
    QWidget *widget = find(root, key);
    if (!widget)
        return false;
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        button->click();
    else
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    TestSupport::drainEvents();
    return true;
}

} // namespace WidgetTest
