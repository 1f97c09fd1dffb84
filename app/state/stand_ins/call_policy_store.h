#pragma once

#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

// Who may call this device.
enum class WhoCanCallMode { everyone, noPhoneCalls };

// Placeholder until the call policy is kept: init() loads nothing and always
// succeeds, so the start-up order stays whole. The mode and the never-allow
// list live in memory only (everyone, nobody refused); tests set them.
class CallPolicyStore
{
public:
    explicit CallPolicyStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("CallPolicyStore.init"));
        co_return;
    }

    ValueNotifier<WhoCanCallMode> &modeNotifier() { return m_mode; }
    // Trimmed contact ids whose calls are never allowed.
    ValueNotifier<QSet<QString>> &neverAllowNotifier() { return m_neverAllow; }
    const QSet<QString> &neverAllow() const { return m_neverAllow.value(); }

private:
    StandInCalls &m_calls;
    ValueNotifier<WhoCanCallMode> m_mode{WhoCanCallMode::everyone};
    ValueNotifier<QSet<QString>> m_neverAllow;
};
