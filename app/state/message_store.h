#pragma once

#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QList>

// Placeholder until the message history is kept: loads nothing and holds an
// empty message list.
class MessageStore
{
public:
    MessageStore() = delete;
    static QCoro::Task<void> init() { co_return; }
    static QList<ChatMessagePtr> messages() { return {}; }
};
