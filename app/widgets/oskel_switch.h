#pragma once

#include <QAbstractButton>

// The on/off switch of a settings tile: a rounded track with a knob, in the
// accent colour when on.
class OskelSwitch : public QAbstractButton
{
    Q_OBJECT

public:
    explicit OskelSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(44, 26); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};
