#pragma once

#include <QString>
#include <optional>

// The platform's standard per-user directories of this program, as the OS
// gives them (not created, links not resolved). One implementation per OS.
namespace StandardDirectories {

// The per-user local (non-roaming) application-data directory of the
// program; absent or blank when the platform gives none.
std::optional<QString> localApplicationData();
// The per-user roaming application-data directory of the program, where
// earlier versions kept their data; absent where the platform has no
// separate roaming location.
std::optional<QString> roamingApplicationData();

} // namespace StandardDirectories
