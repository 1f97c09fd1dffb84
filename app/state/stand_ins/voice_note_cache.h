#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until voice notes are recorded and played: there is no cache to
// expire.
class VoiceNoteCache
{
public:
    explicit VoiceNoteCache(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> expireAbandonedFiles()
    {
        m_calls.record(QStringLiteral("VoiceNoteCache.expireAbandonedFiles"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
