#pragma once

#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace UiTest {

// A frame built like the application's: a navigator of pages under a modal
// layer, registered for the views inside it; "/" opens a plain page.
class Frame : public QWidget
{
public:
    explicit Frame(QSize size, DesktopOverlayCardPresenter *presenter = nullptr)
        : navigator(new Navigator(
              [](const QString &name) {
                  return Route{name, [name] {
                                   auto *page = new QLabel(name);
                                   page->setObjectName(name);
                                   return page;
                               }};
              },
              this))
        , layer(new ModalLayer(this))
        , ownPresenter(presenter ? nullptr : new DesktopOverlayCardPresenter(this))
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(navigator);
        ViewFrame::install(this, navigator, layer, presenter ? presenter : ownPresenter);
        resize(size);
        navigator->pushNamed(QStringLiteral("/"));
        show();
        layer->setGeometry(rect());
    }
    DesktopOverlayCardPresenter *presenter() const { return ViewFrame::nearest(this)->presenter(); }
    QWidget *page() const { return navigator->currentPage(); }

    Navigator *navigator;
    ModalLayer *layer;
    DesktopOverlayCardPresenter *ownPresenter;
};

// A view that asks for more height than any card gives it.
class TallView : public QLabel
{
public:
    explicit TallView(QString text = QStringLiteral("tall")) : QLabel(std::move(text)) { }
    QSize sizeHint() const override { return QSize(2000, 5000); }
};

// Turns animations off for its lifetime (the platform's reduced motion).
class ReducedMotion
{
public:
    explicit ReducedMotion(bool reduced = true) : m_saved(QApplication::isEffectEnabled(Qt::UI_General))
    {
        QApplication::setEffectEnabled(Qt::UI_General, !reduced);
    }
    ~ReducedMotion() { QApplication::setEffectEnabled(Qt::UI_General, m_saved); }

private:
    bool m_saved;
};

// Moves the clock in frame-sized steps, letting each resumed timer set its
// next one.
inline void advance(FakeClock &clock, qint64 milliseconds)
{
    for (qint64 done = 0; done < milliseconds; done += 8) {
        clock.advance(std::min<qint64>(8, milliseconds - done));
        TestSupport::drainEvents(2);
    }
    TestSupport::drainEvents();
}

} // namespace UiTest
