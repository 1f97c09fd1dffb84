#pragma once

#include <QIcon>
#include <QString>

// How the desktop knows the program: its name, the desktop entry that
// launchers, the taskbar and the launcher-entry badge refer to
// ("the_oskel.desktop", installed for the user by scripts/run.sh), its icon
// (a resource of this library) and its version.
namespace ProgramIdentity {

// "the_oskel": the application name, and the desktop entry's file name
// without ".desktop".
QString desktopFileName();
// "3.3.1+30301"
QString version();
// The program's icon; the window carries it and the unread badge is drawn
// over it.
QIcon icon();

// Sets the application's name, desktop file name, version and window icon.
// Call once the QApplication exists.
void apply();

} // namespace ProgramIdentity
