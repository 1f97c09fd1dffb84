/*
 * Forwards each call to one shared QueuedPreferenceSwitch, which slot() builds on first use.
 */
#include "state/undo_send_store.h"

#include "state/queued_preference_switch.h"

#include <memory>

namespace {

std::unique_ptr<QueuedPreferenceSwitch> &slot()
{
    static std::unique_ptr<QueuedPreferenceSwitch> value;
    // Tested on every call, not just the first: resetForTests() empties the pointer, and the next
    // caller must get a newly built object instead of null.
    if (!value)
        value = std::make_unique<QueuedPreferenceSwitch>(UndoSendStore::preferenceKey(), QStringLiteral("Could not save Undo Send."));
    return value;
}

} // namespace

ValueNotifier<bool> &UndoSendStore::enabledNotifier()
{
    return slot()->notifier();
}

bool UndoSendStore::enabled()
{
    return slot()->enabled();
}

QCoro::Task<void> UndoSendStore::init()
{
    return slot()->init();
}

QCoro::Task<void> UndoSendStore::setEnabled(bool enabled)
{
    return slot()->setEnabled(enabled);
}

QCoro::Task<void> UndoSendStore::suspendAndDrain()
{
    return slot()->suspendAndDrain();
}

void UndoSendStore::resetForTests()
{
    slot().reset();
}
