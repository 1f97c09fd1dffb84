/*
 * Forwards the read receipts setting to one QueuedPreferenceSwitch shared by the whole process,
 * which slot() builds on first use.
 */
#include "state/read_receipts_store.h"

#include "state/queued_preference_switch.h"

#include <memory>

namespace {

std::unique_ptr<QueuedPreferenceSwitch> &slot()
{
    static std::unique_ptr<QueuedPreferenceSwitch> value;
    if (!value)
        value = std::make_unique<QueuedPreferenceSwitch>(ReadReceiptsStore::preferenceKey(),
                                                         QStringLiteral("Could not save read receipts preference."));
    return value;
}

} // namespace

ValueNotifier<bool> &ReadReceiptsStore::sendReadReceiptsNotifier()
{
    return slot()->notifier();
}

bool ReadReceiptsStore::sendReadReceipts()
{
    return slot()->enabled();
}

QCoro::Task<void> ReadReceiptsStore::init()
{
    return slot()->init();
}

QCoro::Task<void> ReadReceiptsStore::setSendReadReceipts(bool enabled)
{
    return slot()->setEnabled(enabled);
}

// Destroys the switch, so the next call builds a new one with fresh state. References taken from
// sendReadReceiptsNotifier() before this must not be used afterwards.
void ReadReceiptsStore::resetForTests()
{
    slot().reset();
}
