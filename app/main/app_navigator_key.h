#pragma once

#include "core/navigation/navigator_key.h"

// The one key of the application's root navigator, made once per process.
// The start-up hands it to the data lifecycle; the root view attaches its
// navigator to it and hands it to the call and push services.
NavigatorKey &appNavigatorKey();
