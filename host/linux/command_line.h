#pragma once

#include <QStringList>

namespace HostCommandLine {

// The arguments after the program name, in order. An argument that is not
// valid UTF-8 arrives as an empty text at its position.
QStringList argumentsUtf8(int argc, const char *const *argv);

} // namespace HostCommandLine
