#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>

// Placeholder until the app lock exists: the lock is off and unlocked after
// init(); lock() only sets the locked flag while the lock is on.
class SecurityStore
{
public:
    SecurityStore() = delete;

    static QCoro::Task<void> init(bool foregroundColdStart)
    {
        lockedNotifier().setValue(foregroundColdStart && appLockEnabledNotifier().value());
        co_return;
    }
    static ValueNotifier<bool> &lockedNotifier()
    {
        static ValueNotifier<bool> notifier(false);
        return notifier;
    }
    static ValueNotifier<bool> &appLockEnabledNotifier()
    {
        static ValueNotifier<bool> notifier(false);
        return notifier;
    }
    static bool autoLockSuppressed() { return suppression() > 0; }
    static void beginAutoLockSuppression() { ++suppression(); }
    static void endAutoLockSuppression()
    {
        if (suppression() > 0)
            --suppression();
    }
    static void lock()
    {
        if (appLockEnabledNotifier().value())
            lockedNotifier().setValue(true);
    }

private:
    static int &suppression()
    {
        static int count = 0;
        return count;
    }
};
