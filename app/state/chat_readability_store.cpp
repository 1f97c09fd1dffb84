/*
 * Forwards each call to a single QueuedPreferenceSwitch that slot() builds on first use, so the
 * callers share one value and one notifier.
 */
#include "state/chat_readability_store.h"

#include "state/queued_preference_switch.h"

#include <memory>

namespace {

std::unique_ptr<QueuedPreferenceSwitch> &slot()
{
    static std::unique_ptr<QueuedPreferenceSwitch> value;
    if (!value)
        value = std::make_unique<QueuedPreferenceSwitch>(ChatReadabilityStore::preferenceKey(), QStringLiteral("Could not save readability preference."));
    return value;
}

} // namespace

ValueNotifier<bool> &ChatReadabilityStore::enabledNotifier()
{
    return slot()->notifier();
}

bool ChatReadabilityStore::enabled()
{
    return slot()->enabled();
}

QCoro::Task<void> ChatReadabilityStore::init()
{
    return slot()->init();
}

QCoro::Task<void> ChatReadabilityStore::setEnabled(bool enabled)
{
    return slot()->setEnabled(enabled);
}

QCoro::Task<void> ChatReadabilityStore::suspendAndDrain()
{
    return slot()->suspendAndDrain();
}

void ChatReadabilityStore::resetForTests()
{
    // Destroys the switch; the next call builds a new one, and a notifier reference taken earlier
    // must not be used again.
    slot().reset();
}
