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
    void setDiameter(int diameter);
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

// The PIN screen's row of dots, one per position, the typed ones filled.
// Assistive technology reads it as "PIN entry" with the typed count as its
// value ("2 of 6 digits entered").
class PinDots : public QWidget
{
    Q_OBJECT

public:
    explicit PinDots(QWidget *parent = nullptr);
    // `value` is what assistive technology reads as the row's value.
    void set(int filled, int total, const QString &value);
    int filled() const { return m_filled; }
    int total() const { return m_total; }
    QString valueText() const { return m_value; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_filled = 0;
    int m_total = 6;
    QString m_value;
};

namespace LockIcons {
// Icons drawn in `color` at `size` pixels: "shield", "person", "fingerprint", "backspace".
QIcon icon(const QString &name, const QColor &color, int size = 20);
} // namespace LockIcons
