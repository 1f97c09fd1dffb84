#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>

// Whether message bubbles use the automatic readability colours.
// Kept under "am_chat_readability_v1" in the preferences; off until set. Loads and writes run
// one at a time, and the value changes only once it is on disk.
class ChatReadabilityStore
{
public:
    ChatReadabilityStore() = delete;

    static QString preferenceKey() { return QStringLiteral("am_chat_readability_v1"); }

    static ValueNotifier<bool> &enabledNotifier();
    static bool enabled();

    // Reads the stored value and resumes the store after a suspension.
    static QCoro::Task<void> init();
    // Ignored while suspended. A write that is not saved fails with
    // StateError("Could not save readability preference.") and keeps the old value.
    static QCoro::Task<void> setEnabled(bool enabled);
    // Stops changes until the next init() and completes once every write
    // queued before it has finished; those not yet started do nothing.
    static QCoro::Task<void> suspendAndDrain();

    static void resetForTests();
};
