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
// The application documents directory, whose "attachments" and "profile"
// trees the program owns outright (the wipe deletes them): on Linux the
// folder "documents" in the program's storage root `storageRoot`, never the
// user's own documents; on Windows the user's Documents folder. Absent when
// the platform gives none.
std::optional<QString> applicationDocuments(const QString &storageRoot);

} // namespace StandardDirectories
