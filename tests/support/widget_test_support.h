#pragma once

#include "core/ui/item_entries.h"
#include "support/test_support.h"

#include <QAbstractButton>
#include <QAbstractItemView>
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

// The row or painted part keyed `key` of an item view under `root`, or nothing.
inline std::optional<ItemEntries::Entry> entry(QWidget *root, const QString &key)
{
    const std::optional<ItemEntries::Found> found = ItemEntries::find(root, key);
    return found ? std::optional<ItemEntries::Entry>(found->entry) : std::nullopt;
}

// Clicks the widget called `key` (a button through click(), any other view
// with the mouse), else the row or painted part of an item view keyed so,
// and lets the events settle; false when it is not shown.
inline bool tap(QWidget *root, const QString &key)
{
    QWidget *widget = find(root, key);
    if (!widget) {
        const std::optional<ItemEntries::Found> found = ItemEntries::find(root, key);
        if (!found)
            return false;
        QTest::mouseClick(found->view->viewport(), Qt::LeftButton, {}, found->entry.rect.center());
        TestSupport::drainEvents();
        return true;
    }
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        button->click();
    else
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    TestSupport::drainEvents();
    return true;
}

} // namespace WidgetTest
