#pragma once

#include <QStringList>

class QMainWindow;

// The application's entry point. The host program creates the main window
// (hidden), registers its channels and calls start() once with the
// command-line arguments after the program name; the application builds its
// screens inside the window. The host shows the window afterwards.
namespace OskelApp {

void start(QMainWindow *window, QStringList arguments);

} // namespace OskelApp
