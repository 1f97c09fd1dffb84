#include "core/channels/binary_messenger.h"
#include "linux/command_line.h"
#include "linux/host_window.h"
#include "linux/instance_activation.h"
#include "linux/program_identity.h"
#include "linux/single_instance_guard.h"
#include "platform/process_memory.h"

#include <QApplication>

// The host program: one instance per user, the main window, and the
// application started inside it. Exit code 1 when another instance of this
// user runs (its window is asked to come forward) or the user's state cannot
// be read; 0 once the window has closed.
int main(int argc, char **argv)
{
    ProcessMemory::configureAllocator();
    const QStringList arguments = HostCommandLine::argumentsUtf8(argc, argv);

    SingleInstanceGuard guard;
    const SingleInstanceGuard::Result acquired = guard.acquire();
    if (acquired == SingleInstanceGuard::Result::AlreadyRunning)
        InstanceActivation::requestActivation();
    if (acquired != SingleInstanceGuard::Result::Acquired)
        return 1;

    // The road between the host's channels and the application; it outlives
    // the application object, which owns the application's context.
    BinaryMessenger messenger;
    QApplication app(argc, argv);
    ProgramIdentity::apply();

    HostWindow window(arguments, messenger);
    window.create();
    InstanceActivation activation([&window] { window.bringForward(); });
    activation.listen();
    // 0 once the window has closed; 1 when the application could not start.
    return app.exec();
}
