#pragma once

#include "state/queued_preference_switch.h"

// Whether outgoing messages are held back for a moment so that they can be undone.
// Kept under "am_undo_send_v1" in the preferences; off until set. Loads and writes run
// one at a time, and the value changes only once it is on disk. A write that
// is not saved fails with StateError("Could not save Undo Send.").
class UndoSendStore : public QueuedPreferenceSwitch
{
public:
    explicit UndoSendStore(Preferences &prefs) : QueuedPreferenceSwitch(prefs, preferenceSwitch(PreferenceSwitchId::UndoSend)) { }

    static QString preferenceKey() { return QString::fromLatin1(preferenceSwitch(PreferenceSwitchId::UndoSend).key); }
};
