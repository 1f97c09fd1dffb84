#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the media keys are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class MediaCipher
{
public:
    explicit MediaCipher(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("MediaCipher.init"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
