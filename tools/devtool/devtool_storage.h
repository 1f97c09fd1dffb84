#pragma once

#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "devtool.h"
#include "main/app_context.h"

#include <QCoro/QCoroTask>

namespace Devtool {

// Sets up the context's storage root and reads the preferences file, as the
// application's start-up does before its first store loads. The context is
// built before its storage root is initialised, so its preferences take the
// file store here.
inline QCoro::Task<void> openStorage()
{
    OskelPlatformStorage &storage = context().platformStorage();
    co_await storage.initialize();
    Preferences &prefs = context().preferences();
    if (!prefs.isInstalled())
        prefs.install(storage.preferencesStore());
    co_await prefs.reload();
}

} // namespace Devtool
