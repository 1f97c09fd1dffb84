#pragma once

#include "core/store/store_skeleton.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class Preferences;

// The typing-indicator setting, off by default, kept as the preference
// "am_typing_indicators_v1". Turning it on is published once the preference
// store reports the write saved; turning it off is published at once, before
// the save, so typing stops even when the save fails. Writes run one at a
// time on the store's queue.
class TypingIndicatorsStore
{
public:
    static constexpr const char *kPreferenceKey = "am_typing_indicators_v1";

    explicit TypingIndicatorsStore(Preferences &preferences);

    ValueNotifier<bool> &enabledNotifier() { return m_state->enabled; }
    bool enabled() const { return m_state->enabled.value(); }

    // Reads the stored setting (absent: off; a value that is no flag is set
    // aside and reads as off).
    QCoro::Task<void> init();
    // Fails with StateError("Could not save typing indicator preference.")
    // when the preference store did not save it.
    QCoro::Task<void> setEnabled(bool enabled);

private:
    struct State
    {
        State(Preferences &preferences) : preferences(preferences), skeleton(QString::fromLatin1(kPreferenceKey)) { }
        Preferences &preferences;
        ValueNotifier<bool> enabled{false};
        StoreSkeleton skeleton;
    };
    static QCoro::Task<void> load(std::shared_ptr<State> state);
    static QCoro::Task<void> write(std::shared_ptr<State> state, bool enabled);

    std::shared_ptr<State> m_state;
};
