#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QMap>
#include <QStringList>
#include <QWidget>
#include <functional>

class QAbstractButton;
class QScrollArea;

// The chat categories as a strip of pill tabs that scrolls sideways (also by
// mouse drag), each with its unread badge; a tap selects a category.
class ChatCategoryTabs : public QWidget
{
    Q_OBJECT

public:
    ChatCategoryTabs(QStringList categories, QString selected, std::function<void(const QString &)> onSelected,
                     QMap<QString, qint64> unreadCounts, OskelThemeColors colors, double textScale = 1.0,
                     QWidget *parent = nullptr);

    // max(44, scale × 15 × 1.4 + 18): the tabs grow with the text size.
    static double stripHeight(double textScale);

    QScrollArea *scroller() const { return m_scroll; }
    QAbstractButton *tab(const QString &category) const;
    QWidget *badge(const QString &category) const;

private:
    class Tab;
    QScrollArea *m_scroll;
    QList<Tab *> m_tabs;
};
