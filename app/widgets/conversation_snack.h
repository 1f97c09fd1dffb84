#pragma once

#include <QString>

class QWidget;

// Shows `text` in the snack bar of the frame holding `view` for `durationMs`,
// without waiting for it to go; nothing when the view is in no frame.
void showConversationSnack(QWidget *view, const QString &text, qint64 durationMs = 4000);
