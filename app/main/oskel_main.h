#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>

class BinaryMessenger;
class QMainWindow;

// The application's entry, run by the host inside its main window.
namespace OskelMain {

// Prepares the storage root, builds the application context over it and the
// host's messenger (which outlives the application), wires what must exist
// before any view, sets the window up and shows the bootstrap view. Fails
// before any view exists when the storage root is unsafe or the release
// guard refuses the build.
QCoro::Task<void> main(QMainWindow *window, QStringList arguments, BinaryMessenger &messenger);

// Runs main(); a failure is shown to the user (a message box, where there is
// a screen to show it on, and stderr) and ends the process with exit code 1.
void start(QMainWindow *window, QStringList arguments, BinaryMessenger &messenger);

// Window options of the application's main window.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kMinimumWindowWidth = 620;
inline constexpr int kMinimumWindowHeight = 560;
void applyWindowOptions(QMainWindow *window);

} // namespace OskelMain
