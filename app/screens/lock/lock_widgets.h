#pragma once

#include <QWidget>

class QTimer;

// Small pieces the lock and home screens share: the round badge with a
// shield, an indeterminate progress ring, and simple drawn icons.
class ShieldBadge : public QWidget
{
    Q_OBJECT

public:
    explicit ShieldBadge(int diameter, bool filledCircle = true, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_diameter;
    bool m_filledCircle;
};

class ProgressRing : public QWidget
{
    Q_OBJECT

public:
    explicit ProgressRing(int diameter = 36, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QTimer *m_timer;
};

namespace LockIcons {
// Icons drawn in `color` at `size` pixels: "shield", "person", "fingerprint", "backspace".
QIcon icon(const QString &name, const QColor &color, int size = 20);
} // namespace LockIcons
