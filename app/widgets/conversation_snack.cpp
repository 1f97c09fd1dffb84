#include "widgets/conversation_snack.h"

#include "core/async/async.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

namespace {

QCoro::Task<void> showAndForget(QPointer<ModalLayer> layer, QString text, qint64 durationMs)
{
    if (layer)
        co_await layer->showSnackBar(text, durationMs);
}

} // namespace

void showConversationSnack(QWidget *view, const QString &text, qint64 durationMs)
{
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(view))
        Async::startLogged(showAndForget(layer, text, durationMs), QStringLiteral("Conversation"), QStringLiteral("snack_bar"));
}
