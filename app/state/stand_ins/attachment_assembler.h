#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until attachments arrive in parts: there are no partial
// transfers, so a cleanup deletes nothing.
class AttachmentAssembler
{
public:
    explicit AttachmentAssembler(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<int> cleanupExpired()
    {
        m_calls.record(QStringLiteral("AttachmentAssembler.cleanupExpired"));
        co_return 0;
    }

private:
    StandInCalls &m_calls;
};
