#include "widgets/kit/desktop_overlay_card.h"

#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

#include <QPointer>
#include <QWidget>

bool useDesktopOverlayCards(const QWidget *context)
{
    if (!context)
        return true;
    return context->window()->width() >= kDesktopOverlayCardMinWindowWidth;
}

namespace {

QCoro::Task<QVariant> completedNull()
{
    co_return QVariant();
}

// Clears the presenter's values once the card's route completes, unless a
// later card has taken them over.
QCoro::Task<QVariant> clearWhenDone(QPointer<DesktopOverlayCardPresenter> presenter, quint64 serial, QCoro::Task<QVariant> route)
{
    QVariant result = co_await std::move(route);
    if (presenter)
        presenter->clearIfCurrent(serial);
    co_return result;
}

} // namespace

std::function<void()> DesktopOverlayCardPresenter::takeCloser()
{
    auto closer = std::move(m_activeCardCloser);
    m_activeCardCloser = {};
    return closer;
}

quint64 DesktopOverlayCardPresenter::present(std::optional<QString> name, std::function<void()> closer)
{
    m_activeCardName = std::move(name);
    m_activeCardCloser = std::move(closer);
    return ++m_cardSerial;
}

void DesktopOverlayCardPresenter::clearIfCurrent(quint64 serial)
{
    if (serial != m_cardSerial)
        return;
    m_activeCardName.reset();
    m_activeCardCloser = {};
}

QCoro::Task<QVariant> pushOrPresentDesktopCard(QWidget *context, std::function<QWidget *()> builder, int maxWidth,
                                               RouteSettings settings, double maxHeightFactor)
{
    if (!useDesktopOverlayCards(context)) {
        Navigator *navigator = ViewFrame::nearestNavigator(context);
        if (!navigator)
            throw StateError(QStringLiteral("No navigator holds this view."));
        return navigator->push(Route{settings.name, std::move(builder)});
    }
    ViewFrame *root = ViewFrame::root(context);
    ModalLayer *layer = root ? root->modalLayer() : nullptr;
    DesktopOverlayCardPresenter *presenter = root ? root->presenter() : nullptr;
    if (!layer || !presenter)
        throw StateError(QStringLiteral("No application frame holds this view."));

    const QString name = settings.name.value_or(QString()).trimmed();
    const QString active = presenter->activeCardName().value_or(QString()).trimmed();
    if (!name.isEmpty() && name == active)
        return completedNull();
    // The new card's view is made first: a failing builder leaves the card
    // on screen as it was.
    QWidget *content = builder ? builder() : new QWidget;
    if (auto closer = presenter->takeCloser())
        closer();
    const quint64 serial = presenter->present(name.isEmpty() ? std::nullopt : std::optional<QString>(name),
                                              [shownOn = QPointer<ModalLayer>(layer)] {
                                                  // The frame the previous card was shown on may be gone.
                                                  if (shownOn)
                                                      shownOn->close();
                                              });

    ModalLayer::Options options;
    options.kind = ModalLayer::Kind::Card;
    options.maxWidth = maxWidth;
    options.maxHeightFactor = maxHeightFactor;
    options.routeName = settings.name;
    options.dismissible = true;
    options.barrierColor = QColor(0, 0, 0, qRound(255 * 0.44));
    options.barrierLabel = QStringLiteral("Close");
    options.transitionMs = 240;
    options.framed = true;
    options.boxKey = QStringLiteral("desktop-overlay-card");
    options.barrierKey = QStringLiteral("desktop-overlay-barrier");
    return clearWhenDone(presenter, serial, layer->open(content, std::move(options)));
}
