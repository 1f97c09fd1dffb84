#pragma once

#include <QCoro/QCoroTask>

class NavigatorKey;

// Placeholder until backup, restore and wipe exist: keeps the navigator key it
// is handed; recoverBeforeStoreBootstrap() finds nothing to finish.
class OskelDataLifecycle
{
public:
    void setNavigatorKey(NavigatorKey *key) { m_navigatorKey = key; }
    NavigatorKey *navigatorKey() const { return m_navigatorKey; }
    QCoro::Task<void> recoverBeforeStoreBootstrap() { co_return; }

private:
    NavigatorKey *m_navigatorKey = nullptr;
};
