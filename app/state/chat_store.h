#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the chats are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ChatStore
{
public:
    ChatStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
