/*
 * Forwards the host's start call to OskelMain, moving the argument list along.
 */
#include "main/oskel_app_entry.h"

#include "main/oskel_main.h"

namespace OskelApp {

void start(QMainWindow *window, QStringList arguments, BinaryMessenger &messenger)
{
    OskelMain::start(window, std::move(arguments), messenger);
}

} // namespace OskelApp
