#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until contact photos are kept: loads no photo index and keeps
// no own-photo revision.
class ContactPhotoStore
{
public:
    explicit ContactPhotoStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("ContactPhotoStore.init"));
        co_return;
    }
    QCoro::Task<void> markOwnPhotoChanged()
    {
        m_calls.record(QStringLiteral("ContactPhotoStore.markOwnPhotoChanged"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
