#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <optional>

class QWidget;

// Whether the page or card a widget is on is the one the user has in front
// of them: the navigator's current page, or the top card, sheet or dialog of
// its modal layer, with no sheet, dialog or card above it (also none above
// the page or card that holds that one, when frames nest). Unknown (none)
// for a widget on neither, such as one shown on its own. A widget in the
// workspace pane is on the page that holds the pane.
class RouteActivity : public QObject
{
    Q_OBJECT

public:
    // Follows the navigators and modal layers `widget` is under, also when
    // it is put on a page or card later.
    explicit RouteActivity(QWidget *widget, QObject *parent = nullptr);

    std::optional<bool> isCurrent() const;
    static std::optional<bool> isCurrent(const QWidget *widget);

Q_SIGNALS:
    // The stack or the layers above the widget changed, or the widget moved
    // to another page or card.
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Watches the widget's parents, their navigators and modal layers.
    void follow();

    QPointer<QWidget> m_widget;
    QList<QPointer<QObject>> m_watched;
    QList<QMetaObject::Connection> m_connections;
};
