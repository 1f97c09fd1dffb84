#pragma once

#include <QCoro/QCoroTask>

// Placeholder until device registration exists: init() loads no registration
// and bootstrap() registers nothing.
class OskelStore
{
public:
    OskelStore() = delete;
    static QCoro::Task<void> init() { co_return; }
    static QCoro::Task<void> bootstrap() { co_return; }
};
