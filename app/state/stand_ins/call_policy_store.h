#pragma once

#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

// Who may call this device.
enum class WhoCanCallMode { everyone, noPhoneCalls };

// Placeholder until the call policy is kept: init() loads nothing and always
// succeeds, so the start-up order stays whole. The mode and the three
// contact sets (calls enabled, never allowed, always allowed) live in memory
// only (everyone, all sets empty); the setters change one set each.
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
    ValueNotifier<QSet<QString>> &enabledContactsNotifier() { return m_enabled; }
    ValueNotifier<QSet<QString>> &alwaysAllowNotifier() { return m_alwaysAllow; }

    // Adds the trimmed id to the set (on) or takes it out (off); a blank id
    // changes nothing. The sets are independent of each other.
    QCoro::Task<void> setCallsEnabled(QString contactId, bool enabled) { return change(&m_enabled, contactId, enabled); }
    QCoro::Task<void> setNeverAllow(QString contactId, bool never) { return change(&m_neverAllow, contactId, never); }
    QCoro::Task<void> setAlwaysAllow(QString contactId, bool allow) { return change(&m_alwaysAllow, contactId, allow); }

private:
    static QCoro::Task<void> change(ValueNotifier<QSet<QString>> *set, QString contactId, bool present)
    {
        const QString id = contactId.trimmed();
        if (id.isEmpty())
            co_return;
        QSet<QString> next = set->value();
        if (present)
            next.insert(id);
        else
            next.remove(id);
        set->setValue(std::move(next));
        co_return;
    }

    StandInCalls &m_calls;
    ValueNotifier<WhoCanCallMode> m_mode{WhoCanCallMode::everyone};
    ValueNotifier<QSet<QString>> m_neverAllow;
    ValueNotifier<QSet<QString>> m_enabled;
    ValueNotifier<QSet<QString>> m_alwaysAllow;
};
