#include "state/read_receipts_store.h"

#include "core/preferences/preferences.h"

#include <memory>

namespace {

std::unique_ptr<ValueNotifier<bool>> &slot()
{
    static std::unique_ptr<ValueNotifier<bool>> value;
    if (!value)
        value = std::make_unique<ValueNotifier<bool>>(false);
    return value;
}

} // namespace

ValueNotifier<bool> &ReadReceiptsStore::sendReadReceiptsNotifier()
{
    return *slot();
}

bool ReadReceiptsStore::sendReadReceipts()
{
    return slot()->value();
}

QCoro::Task<void> ReadReceiptsStore::init()
{
    slot()->setValue(Preferences::instance().getBool(preferenceKey()).value_or(false));
    co_return;
}

QCoro::Task<void> ReadReceiptsStore::setSendReadReceipts(bool enabled)
{
    slot()->setValue(enabled);
    co_await Preferences::instance().setBool(preferenceKey(), enabled);
}

void ReadReceiptsStore::resetForTests()
{
    slot().reset();
}
