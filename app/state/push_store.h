#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the push settings are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class PushStore
{
public:
    PushStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
