#pragma once

#include "core/value_notifier.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>

// Placeholder until the typing-indicator switch are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole. The switch lives in memory:
// turning it on publishes after the (announced) save, turning it off
// publishes at once, before the save.
class TypingIndicatorsStore
{
public:
    explicit TypingIndicatorsStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("TypingIndicatorsStore.init"));
        co_return;
    }

    ValueNotifier<bool> &enabledNotifier() { return m_enabled; }

    // Fails with the stand-in's StateError when the call was made to fail.
    QCoro::Task<void> setEnabled(bool enabled)
    {
        if (!enabled)
            m_enabled.setValue(false);
        m_calls.record(QStringLiteral("TypingIndicatorsStore.setEnabled"));
        m_enabled.setValue(enabled);
        co_return;
    }

private:
    StandInCalls &m_calls;
    ValueNotifier<bool> m_enabled{false};
};
