#pragma once

#include "core/value_notifier.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <functional>

enum class TypingAvailability { checking, available, unavailable };

// Placeholder until typing indicators flow: init() observes nothing, and the
// relay's capabilities are asked through a probe that, until the ephemeral
// relay client exists, reports typing as unavailable. Tests and the devtool
// put in their own probe.
class TypingIndicatorService
{
public:
    using Probe = std::function<QCoro::Task<bool>()>;

    explicit TypingIndicatorService(StandInCalls &calls) : m_calls(calls) { }
    void init()
    {
        m_calls.record(QStringLiteral("TypingIndicatorService.init"));
    }

    ValueNotifier<TypingAvailability> &availability() { return m_availability; }

    // Asks the probe unless a known answer may be reused (not forced);
    // publishes the answer and reports whether typing is available.
    QCoro::Task<bool> refreshAvailability(bool force = false)
    {
        m_calls.record(QStringLiteral("TypingIndicatorService.refreshAvailability"));
        if (!force && m_availability.value() != TypingAvailability::checking)
            co_return m_availability.value() == TypingAvailability::available;
        bool available = false;
        if (m_probe)
            available = co_await m_probe();
        m_availability.setValue(available ? TypingAvailability::available : TypingAvailability::unavailable);
        co_return available;
    }

    void setProbeForTests(Probe probe) { m_probe = std::move(probe); }

private:
    StandInCalls &m_calls;
    ValueNotifier<TypingAvailability> m_availability{TypingAvailability::checking};
    Probe m_probe;
};
