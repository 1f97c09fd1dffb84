/*
 * Records a frame's navigator, modal layer and presenter in a child object of the frame widget,
 * and lets a view inside find them by climbing its parents. Closing a route does not use that
 * record but looks at the widgets on the way up. The parts are held by guarded pointers, so one
 * that has been destroyed reads as null.
 */
#include "widgets/kit/view_frame.h"

#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"

#include <QWidget>

ViewFrame::ViewFrame(QWidget *frame) : QObject(frame)
{
    setObjectName(QStringLiteral("oskelViewFrame"));
}

ViewFrame *ViewFrame::install(QWidget *frame, Navigator *navigator, ModalLayer *layer, DesktopOverlayCardPresenter *presenter)
{
    auto *info = frame->findChild<ViewFrame *>(QString(), Qt::FindDirectChildrenOnly);
    if (!info)
        info = new ViewFrame(frame);
    info->m_navigator = navigator;
    info->m_layer = layer;
    info->m_presenter = presenter;
    return info;
}

QWidget *ViewFrame::frame() const
{
    return qobject_cast<QWidget *>(parent());
}

ViewFrame *ViewFrame::nearest(const QWidget *view)
{
    for (const QWidget *w = view; w; w = w->parentWidget()) {
        if (auto *info = w->findChild<ViewFrame *>(QString(), Qt::FindDirectChildrenOnly))
            return info;
    }
    return nullptr;
}

ViewFrame *ViewFrame::root(const QWidget *view)
{
    ViewFrame *found = nullptr;
    for (const QWidget *w = view; w; w = w->parentWidget()) {
        // Each match replaces the last one, so the outermost frame is what remains when the
        // parents run out.
        if (auto *info = w->findChild<ViewFrame *>(QString(), Qt::FindDirectChildrenOnly))
            found = info;
    }
    return found;
}

Navigator *ViewFrame::nearestNavigator(const QWidget *view)
{
    for (const QWidget *w = view; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(const_cast<QWidget *>(w)))
            return navigator;
        // A view on a card stops here and gets the nearest frame's registered navigator, not a
        // navigator widget found further up.
        if (ModalLayer::isLayerBox(w))
            break;
    }
    ViewFrame *info = nearest(view);
    return info ? info->navigator() : nullptr;
}

ModalLayer *ViewFrame::nearestModalLayer(const QWidget *view)
{
    ViewFrame *info = nearest(view);
    return info ? info->modalLayer() : nullptr;
}

bool ViewFrame::maybePop(const QWidget *view, QVariant result)
{
    for (const QWidget *w = view; w; w = w->parentWidget()) {
        if (ModalLayer::isLayerBox(w)) {
            auto *layer = qobject_cast<ModalLayer *>(w->parentWidget());
            // The first route met decides: if its layer declines to close the box, the routes
            // around it are not tried.
            return layer && layer->closeBox(w, std::move(result));
        }
        if (auto *navigator = qobject_cast<Navigator *>(const_cast<QWidget *>(w)))
            return navigator->pop(std::move(result));
    }
    return false;
}
