#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QString>

// Placeholder until device registration exists: init() loads no registration,
// bootstrap() registers nothing and there is no device mailbox id.
class OskelStore
{
public:
    explicit OskelStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("OskelStore.init"));
        co_return;
    }
    QCoro::Task<void> bootstrap()
    {
        m_calls.record(QStringLiteral("OskelStore.bootstrap"));
        co_return;
    }
    QString deviceMailboxId() const { return QString(); }

private:
    StandInCalls &m_calls;
};
