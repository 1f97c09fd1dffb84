#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the call policy are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class CallPolicyStore
{
public:
    CallPolicyStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
