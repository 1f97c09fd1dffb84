#pragma once

#include <QCoro/QCoroTask>

// Placeholder until conversations reload from disk: refreshFromDisk() reloads
// nothing; the suspended flag is kept.
class ConversationRefreshService
{
public:
    ConversationRefreshService() = delete;
    static bool isSuspended() { return suspended(); }
    static void suspendRefreshes() { suspended() = true; }
    static void resumeRefreshes() { suspended() = false; }
    static QCoro::Task<void> refreshFromDisk() { co_return; }

private:
    static bool &suspended()
    {
        static bool value = false;
        return value;
    }
};
