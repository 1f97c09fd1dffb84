#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the mailbox is polled: keeps only the initialised and
// active flags.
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

private:
    struct State
    {
        bool initialized = false;
        bool active = false;
    };
    static State &state()
    {
        static State value;
        return value;
    }
};
