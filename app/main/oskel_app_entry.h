#pragma once

#include <QStringList>

class BinaryMessenger;
class QMainWindow;

// The application's entry point. The host program creates the main window
// (hidden), registers its channels and calls start() once with the
// command-line arguments after the program name and the messenger its
// channels are registered on (the host owns it and keeps it for the life of
// the window); the application builds its screens inside the window. The
// host shows the window afterwards.
namespace OskelApp {

void start(QMainWindow *window, QStringList arguments, BinaryMessenger &messenger);

} // namespace OskelApp
