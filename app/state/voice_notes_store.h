#pragma once

#include "core/value_notifier.h"
#include "state/queued_preference_switch.h"

#include <QCoro/QCoroTask>

class Preferences;

// The one voice preference: whether the next voice note plays on after one
// ends. Kept under "am_voice_autoplay_next_v1" in the preferences; on when
// nothing (or no flag) is stored. Only read here: a stored value that is no
// flag is set aside.
class VoiceNotesStore
{
public:
    explicit VoiceNotesStore(Preferences &prefs);
    VoiceNotesStore(const VoiceNotesStore &) = delete;
    VoiceNotesStore &operator=(const VoiceNotesStore &) = delete;

    static QString preferenceKey();

    QCoro::Task<void> init();
    bool autoplayNext() const { return m_switch.enabled(); }
    ValueNotifier<bool> &autoplayNextNotifier() { return m_switch.enabledNotifier(); }
    // Before the stored data is replaced: until the next init().
    QCoro::Task<void> suspendAndDrain() { return m_switch.suspendAndDrain(); }

private:
    QueuedPreferenceSwitch m_switch;
};
