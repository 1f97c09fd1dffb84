#pragma once

#include "state/queued_preference_switch.h"

// Whether message bubbles use the automatic readability colours.
// Kept under "am_chat_readability_v1" in the preferences; off until set. Loads and writes run
// one at a time, and the value changes only once it is on disk. A write that
// is not saved fails with StateError("Could not save readability preference.").
class ChatReadabilityStore : public QueuedPreferenceSwitch
{
public:
    explicit ChatReadabilityStore(Preferences &prefs) : QueuedPreferenceSwitch(prefs, preferenceSwitch(PreferenceSwitchId::ChatReadability)) { }

    static QString preferenceKey()
    {
        return QString::fromLatin1(preferenceSwitch(PreferenceSwitchId::ChatReadability).key);
    }
};
