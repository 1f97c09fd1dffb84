#pragma once

#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "devtool.h"
#include "main/app_context.h"

#include <QCoro/QCoroTask>

namespace Devtool {

// Sets up the storage root and reads the preferences file, as the
// application's start-up does before its first store loads. A context built
// before the storage root takes its file store here.
inline QCoro::Task<void> openStorage()
{
    co_await OskelPlatformStorage::initialize();
    Preferences &prefs = context().preferences();
    if (!prefs.isInstalled())
        prefs.install(OskelPlatformStorage::preferencesStore());
    co_await prefs.reload();
}

} // namespace Devtool
