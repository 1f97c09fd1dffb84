#pragma once

#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the text size can be set: the scale stays 1.0.
class TextScaleStore
{
public:
    explicit TextScaleStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("TextScaleStore.init"));
        co_return;
    }
    ValueNotifier<double> &scaleNotifier() { return m_scale; }

private:
    StandInCalls &m_calls;
    ValueNotifier<double> m_scale{1.0};
};
