#pragma once

#include <QObject>
#include <optional>

class QWidget;

// Whether the page or card a widget is on is the one the user has in front
// of them: the navigator's current page, or the top card, with no sheet,
// dialog or card above it. Unknown (none) for a widget on neither (the
// workspace pane, a widget shown on its own).
class RouteActivity : public QObject
{
    Q_OBJECT

public:
    // Follows the navigator and the modal layer `widget` is under.
    explicit RouteActivity(QWidget *widget);

    std::optional<bool> isCurrent() const;
    static std::optional<bool> isCurrent(const QWidget *widget);

Q_SIGNALS:
    // The stack or the layers above the widget changed.
    void changed();

private:
    QWidget *m_widget;
};
