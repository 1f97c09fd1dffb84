#pragma once

#include <QLabel>
#include <QStringList>

// "Ana, Ben are typing…" under the history; takes no space while nobody
// types. Peers' names are shown as plain text.
class ThreadTypingLine : public QLabel
{
    Q_OBJECT

public:
    explicit ThreadTypingLine(QWidget *parent = nullptr);
    // The labels of the senders typing, in a stable order.
    void setTypingLabels(const QStringList &labels);
    void setColor(const QColor &color);
};
