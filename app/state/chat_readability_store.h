#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the readability switches are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ChatReadabilityStore
{
public:
    ChatReadabilityStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
