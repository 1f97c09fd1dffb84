#pragma once

#include <QColor>
#include <QWidget>

// One line icon of OskelIcons, painted at the widget's size.
class OskelIconView : public QWidget
{
    Q_OBJECT

public:
    OskelIconView(QString name, QColor color, int side, QWidget *parent = nullptr);
    void setIcon(QString name, QColor color);
    QString iconName() const { return m_name; }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    QColor m_color;
};
