#pragma once

#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QVariant>
#include <QWidget>
#include <functional>

// What happened to one message: every time it was created, queued, sent,
// delivered, read, edited and last failed, in this device's zone, a plain
// explanation of a failed send and, when a retry is possible, "Retry".
class MessageDetailsSheet : public QWidget
{
    Q_OBJECT

public:
    static constexpr double kMaxHeightFactor = 0.85;

    MessageDetailsSheet(const ChatMessage &message, QString senderLabel, bool isOutgoing, bool isGroup,
                        std::function<void()> onRetry = {}, QWidget *parent = nullptr);

    // Opens the sheet over the frame holding `context`, at most 85 % of the
    // window high; completes when it closes.
    static QCoro::Task<QVariant> show(QWidget *context, const ChatMessage &message, QString senderLabel, bool isOutgoing,
                                      bool isGroup, std::function<void()> onRetry = {});
};
