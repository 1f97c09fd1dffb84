#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the read-receipt switch are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ReadReceiptsStore
{
public:
    ReadReceiptsStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
