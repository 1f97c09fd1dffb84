#pragma once

#include "core/value_notifier.h"
#include "state/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

// An on/off preference whose loads and writes run one at a time on its own
// write queue. The notifier changes only once a new value is saved and read
// back. A suspension (before the stored data is replaced) turns every task
// queued before it into a no-op and ignores changes until the next load. A
// stored value that is no flag is set aside and reads as off.
class QueuedPreferenceSwitch
{
public:
    // `saveFailure` is the message of the StateError a failed write raises.
    QueuedPreferenceSwitch(QString key, QString saveFailure);

    ValueNotifier<bool> &notifier() { return m_state->notifier; }
    bool enabled() const { return m_state->notifier.value(); }
    bool isSuspended() const { return m_state->skeleton.isSuspended(); }

    QCoro::Task<void> init();
    QCoro::Task<void> setEnabled(bool enabled);
    QCoro::Task<void> suspendAndDrain();

private:
    struct State
    {
        explicit State(const QString &key) : skeleton(key) { }
        QString key;
        QString saveFailure;
        ValueNotifier<bool> notifier{false};
        StoreSkeleton skeleton;
    };
    static QCoro::Task<void> load(std::shared_ptr<State> state, quint64 generation);
    static QCoro::Task<void> write(std::shared_ptr<State> state, quint64 generation, bool enabled);

    std::shared_ptr<State> m_state;
};
