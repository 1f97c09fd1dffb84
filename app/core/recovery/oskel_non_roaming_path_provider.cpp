/*
 * Holds one process-wide provider, null until install() and again after uninstallForTests();
 * shared pointers already handed out keep their provider alive.
 */
#include "core/recovery/oskel_non_roaming_path_provider.h"

namespace {
std::shared_ptr<OskelNonRoamingPathProvider> g_provider;
}

std::shared_ptr<OskelNonRoamingPathProvider> OskelNonRoamingPathProvider::installed()
{
    return g_provider;
}

void OskelNonRoamingPathProvider::install(std::shared_ptr<OskelNonRoamingPathProvider> provider)
{
    g_provider = std::move(provider);
}

void OskelNonRoamingPathProvider::uninstallForTests()
{
    g_provider.reset();
}
