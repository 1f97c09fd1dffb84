#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the undo-send switch are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class UndoSendStore
{
public:
    UndoSendStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
