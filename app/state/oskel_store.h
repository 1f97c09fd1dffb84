#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Placeholder until device registration exists: init() loads no registration,
// bootstrap() registers nothing and there is no device mailbox id.
class OskelStore
{
public:
    OskelStore() = delete;
    static QCoro::Task<void> init() { co_return; }
    static QCoro::Task<void> bootstrap() { co_return; }
    static QString deviceMailboxId() { return QString(); }
};
