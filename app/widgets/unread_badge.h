#pragma once

#include <QColor>
#include <QWidget>

// A rounded count badge, at least 20 × 20 px: the count, or "99+" from 100.
// Its text is black on a light colour and white on a dark one.
class UnreadBadge : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString oskelText READ text)

public:
    UnreadBadge(qint64 count, QColor color, QWidget *parent = nullptr);
    void setCount(qint64 count);
    void setColor(QColor color);
    QString text() const { return countText(m_count); }
    QColor textColor() const;

    static QString countText(qint64 count);
    // Light when (relative luminance + 0.05)² > 0.15.
    static bool isLight(const QColor &color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint64 m_count;
    QColor m_color;
};
