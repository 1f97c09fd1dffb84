#pragma once

#include <QWidget>

// Stands for a screen that is not written yet: shows the screen's name and
// the text it was opened with. objectName() is the screen's class name.
class ScreenPlaceholder : public QWidget
{
    Q_OBJECT

public:
    ScreenPlaceholder(const QString &screenClass, const QString &argument, QWidget *parent = nullptr);
    QString argument() const { return m_argument; }

private:
    QString m_argument;
};
