#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the unread counts are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ChatUnreadStore
{
public:
    ChatUnreadStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
