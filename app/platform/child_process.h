#pragma once

class QProcess;

// Child processes of the program. One implementation per OS.
namespace ChildProcess {

// Makes `process` (not started yet) end when the program ends, however it
// ends (a crash included): on Linux the kernel kills it when its parent
// dies; on Windows it joins a job that is closed with the program.
void endWithParent(QProcess &process);

} // namespace ChildProcess
