#pragma once

#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

class QWidget;

// What an application frame (the root view, or a frame built like it)
// offers the views inside it: its navigator of pages, its modal layer and the
// overlay-card presenter. Views find them through their parents; the
// outermost frame above a view is the application's root.
class ViewFrame : public QObject
{
    Q_OBJECT

public:
    // Marks `frame` as a frame with these parts (none owned).
    static ViewFrame *install(QWidget *frame, Navigator *navigator, ModalLayer *layer, DesktopOverlayCardPresenter *presenter);

    // The nearest frame above (or at) `view`, and the outermost one.
    static ViewFrame *nearest(const QWidget *view);
    static ViewFrame *root(const QWidget *view);

    // The navigator whose page holds `view` (the nearest frame's when none).
    static Navigator *nearestNavigator(const QWidget *view);
    // The nearest frame's modal layer.
    static ModalLayer *nearestModalLayer(const QWidget *view);

    // Closes the route `view` is shown in, when that route allows it: the
    // modal layer's card, sheet or dialog holding it, else the top page of
    // its navigator unless that is the only page. False when nothing closed.
    static bool maybePop(const QWidget *view, QVariant result = {});

    QWidget *frame() const;
    Navigator *navigator() const { return m_navigator; }
    ModalLayer *modalLayer() const { return m_layer; }
    DesktopOverlayCardPresenter *presenter() const { return m_presenter; }

private:
    explicit ViewFrame(QWidget *frame);

    QPointer<Navigator> m_navigator;
    QPointer<ModalLayer> m_layer;
    QPointer<DesktopOverlayCardPresenter> m_presenter;
};
