#pragma once

#include <QCoro/QCoroTask>

// Placeholder until calls exist: there are no pending call wake-ups.
class OskelBackgroundCallCatchUp
{
public:
    OskelBackgroundCallCatchUp() = delete;
    static QCoro::Task<void> reconcilePending() { co_return; }
};
