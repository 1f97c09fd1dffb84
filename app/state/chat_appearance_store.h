#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the per-chat appearance are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ChatAppearanceStore
{
public:
    ChatAppearanceStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
