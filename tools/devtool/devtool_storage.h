#pragma once

#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"

#include <QCoro/QCoroTask>

namespace Devtool {

// Sets up the storage root and reads the preferences file, as the
// application's start-up does before its first store loads.
inline QCoro::Task<void> openStorage()
{
    co_await OskelPlatformStorage::initialize();
    co_await Preferences::instance().reload();
}

} // namespace Devtool
