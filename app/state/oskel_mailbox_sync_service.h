#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the mailbox is polled: keeps only the initialised and
// active flags and the data-mutation suspension; no pass ever runs.
class OskelMailboxSyncService
{
public:
    OskelMailboxSyncService() = delete;
    static QCoro::Task<void> init()
    {
        state().initialized = true;
        state().active = true;
        co_return;
    }
    static void pause() { state().active = false; }
    static void resume()
    {
        if (state().initialized)
            state().active = true;
    }
    static bool isInitialized() { return state().initialized; }
    static bool isActive() { return state().active; }

    static QCoro::Task<void> suspendAndDrain()
    {
        state().suspended = true;
        co_return;
    }
    static void releaseSyncSuspension(bool resumePolling)
    {
        state().suspended = false;
        if (resumePolling)
            resume();
    }
    static bool isSuspended() { return state().suspended; }

    static void resetForTests() { state() = State(); }

private:
    struct State
    {
        bool initialized = false;
        bool active = false;
        bool suspended = false;
    };
    static State &state()
    {
        static State value;
        return value;
    }
};
