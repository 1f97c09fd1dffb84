#include "widgets/kit/route_activity.h"

RouteActivity::RouteActivity(QWidget *widget) : m_widget(widget) { }

std::optional<bool> RouteActivity::isCurrent() const
{
    return isCurrent(m_widget);
}

std::optional<bool> RouteActivity::isCurrent(const QWidget *widget)
{
    Q_UNUSED(widget);
    return std::nullopt;
}
