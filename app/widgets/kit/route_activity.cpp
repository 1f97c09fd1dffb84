#include "widgets/kit/route_activity.h"

#include "core/navigation/navigator.h"
#include "widgets/kit/modal_layer.h"

#include <QEvent>
#include <QWidget>

namespace {

// The modal layers `parent` holds directly, `except` left out.
QList<ModalLayer *> layersOf(const QWidget *parent, const QWidget *except)
{
    QList<ModalLayer *> layers;
    for (QObject *child : parent->children()) {
        if (auto *layer = qobject_cast<ModalLayer *>(child); layer && layer != except)
            layers.append(layer);
    }
    return layers;
}

} // namespace

RouteActivity::RouteActivity(QWidget *widget, QObject *parent) : QObject(parent), m_widget(widget)
{
    follow();
}

std::optional<bool> RouteActivity::isCurrent() const
{
    return isCurrent(m_widget);
}

std::optional<bool> RouteActivity::isCurrent(const QWidget *widget)
{
    bool onRoute = false;
    bool current = true;
    for (const QWidget *child = widget; child && !child->isWindow(); child = child->parentWidget()) {
        const QWidget *parent = child->parentWidget();
        if (!parent)
            break;
        if (auto *navigator = qobject_cast<const Navigator *>(parent)) {
            onRoute = true;
            current = current && navigator->currentPage() == child;
        } else if (auto *layer = qobject_cast<const ModalLayer *>(parent); layer && ModalLayer::isLayerBox(child)) {
            onRoute = true;
            current = current && layer->topLayer() == child;
        }
        // A card, sheet or dialog open over the part of the window that
        // holds `child` covers it.
        for (const ModalLayer *layer : layersOf(parent, child)) {
            if (layer->layerCount() > 0)
                current = false;
        }
    }
    if (!onRoute)
        return std::nullopt;
    return current;
}

void RouteActivity::follow()
{
    for (const QPointer<QObject> &watched : std::as_const(m_watched)) {
        if (watched)
            watched->removeEventFilter(this);
    }
    m_watched.clear();
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();

    for (QWidget *w = m_widget; w; w = w->parentWidget()) {
        // A parent change anywhere up the chain puts the widget elsewhere.
        w->installEventFilter(this);
        m_watched.append(w);
        if (auto *navigator = qobject_cast<Navigator *>(w))
            m_connections.append(connect(navigator, &Navigator::stackChanged, this, &RouteActivity::changed));
        for (ModalLayer *layer : layersOf(w, nullptr))
            m_connections.append(connect(layer, &ModalLayer::layersChanged, this, &RouteActivity::changed));
        if (w->isWindow())
            break;
    }
}

bool RouteActivity::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        follow();
        Q_EMIT changed();
        break;
    case QEvent::ChildPolished:
        // A modal layer made later (a screen's own, on first use) is
        // followed once it first shows, before its first layer is announced.
        if (qobject_cast<ModalLayer *>(static_cast<QChildEvent *>(event)->child()))
            follow();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
