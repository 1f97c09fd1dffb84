#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the voice-note settings are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class VoiceNotesStore
{
public:
    explicit VoiceNotesStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("VoiceNotesStore.init"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
