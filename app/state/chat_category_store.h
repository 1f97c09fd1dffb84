#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the chat categories are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ChatCategoryStore
{
public:
    ChatCategoryStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
