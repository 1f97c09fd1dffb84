#pragma once

#include "core/value_notifier.h"
#include "core/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class Preferences;

// An on/off preference whose loads and writes run one at a time on its own
// write queue. The notifier changes only once a new value is saved and read
// back. A suspension (before the stored data is replaced) turns every task
// queued before it into a no-op and ignores changes until the next load. A
// stored value that is no flag is set aside and reads as the default.
class QueuedPreferenceSwitch
{
public:
    // One row of the switch table (preferenceSwitch()).
    struct Descriptor
    {
        const char *key;
        // The value until a load, and when nothing (or no flag) is stored.
        bool defaultValue;
        // The message of the StateError a write that is not saved raises.
        const char *saveFailure;
    };

    QueuedPreferenceSwitch(Preferences &prefs, const Descriptor &descriptor);
    QueuedPreferenceSwitch(const QueuedPreferenceSwitch &) = delete;
    QueuedPreferenceSwitch &operator=(const QueuedPreferenceSwitch &) = delete;

    ValueNotifier<bool> &enabledNotifier() { return m_state->notifier; }
    bool enabled() const { return m_state->notifier.value(); }
    bool isSuspended() const { return m_state->skeleton.isSuspended(); }

    // Reads the stored value and resumes the switch after a suspension.
    QCoro::Task<void> init();
    // Ignored while suspended. A write that is not saved fails with a
    // StateError with the switch's message and keeps the old value.
    QCoro::Task<void> setEnabled(bool enabled);
    // Stops changes until the next init() and completes once every write
    // queued before it has finished; those not yet started do nothing.
    QCoro::Task<void> suspendAndDrain();

private:
    struct State
    {
        State(Preferences &prefs, const Descriptor &descriptor)
            : prefs(prefs)
            , key(QString::fromLatin1(descriptor.key))
            , defaultValue(descriptor.defaultValue)
            , saveFailure(QString::fromLatin1(descriptor.saveFailure))
            , notifier(descriptor.defaultValue)
            , skeleton(key)
        {
        }
        Preferences &prefs;
        QString key;
        bool defaultValue;
        QString saveFailure;
        ValueNotifier<bool> notifier;
        StoreSkeleton skeleton;
    };
    static QCoro::Task<void> load(std::shared_ptr<State> state, quint64 generation);
    static QCoro::Task<void> write(std::shared_ptr<State> state, quint64 generation, bool enabled);

    std::shared_ptr<State> m_state;
};

// The application's switches, each declared once in the table of
// preferenceSwitch().
enum class PreferenceSwitchId { UndoSend, ChatReadability, ReadReceipts, VoiceAutoplayNext };
const QueuedPreferenceSwitch::Descriptor &preferenceSwitch(PreferenceSwitchId id);
