#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// A turning ring in the middle of its area while media loads.
class MediaBusySpinner : public QWidget
{
    Q_OBJECT

public:
    explicit MediaBusySpinner(QColor color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    QTimer m_tick;
};
