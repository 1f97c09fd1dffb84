#pragma once

#include <string>
#include <vector>

namespace WindowsText {

// UTF-8 form of a wide text; empty for null, for an empty text and for text
// that is not valid UTF-16 (an unpaired surrogate).
std::string Utf8FromWide(const wchar_t *text);

// The command-line arguments after the program name, each as UTF-8.
std::vector<std::string> CommandLineArgumentsUtf8();

// The same, from a given command-line text (as GetCommandLineW returns it).
std::vector<std::string> CommandLineArgumentsUtf8(const wchar_t *commandLine);

} // namespace WindowsText
