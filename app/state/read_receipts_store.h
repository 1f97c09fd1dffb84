#pragma once

#include "state/queued_preference_switch.h"

// Whether the user sends read receipts; off until set. Kept under
// "am_send_read_receipts_v1" in the preferences; loads and writes run one at
// a time, and the value changes only once it is saved and read back. It is
// not suspended with the data.
class ReadReceiptsStore : private QueuedPreferenceSwitch
{
public:
    explicit ReadReceiptsStore(Preferences &prefs) : QueuedPreferenceSwitch(prefs, preferenceSwitch(PreferenceSwitchId::ReadReceipts)) { }

    static QString preferenceKey()
    {
        return QString::fromLatin1(preferenceSwitch(PreferenceSwitchId::ReadReceipts).key);
    }

    ValueNotifier<bool> &sendReadReceiptsNotifier() { return enabledNotifier(); }
    bool sendReadReceipts() const { return enabled(); }

    using QueuedPreferenceSwitch::init;
    // Writes the value and publishes it once it is saved; a write that is not
    // saved fails with StateError("Could not save read receipts preference.")
    // and keeps the old value.
    QCoro::Task<void> setSendReadReceipts(bool enabled) { return setEnabled(enabled); }
};
