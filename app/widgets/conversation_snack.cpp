/*
 * Posts a snack bar on the modal layer nearest to a view, if any.
 */
#include "widgets/conversation_snack.h"

#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

void showConversationSnack(QWidget *view, const QString &text, qint64 durationMs)
{
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(view))
        layer->postSnackBar(text, durationMs);
}
